#include <unicode/ucol.h>

#include <atomic>

#include "internal/report.h"
#include "tarqsdk/unicode.h"

namespace {
constexpr char kSourceFile[] = "unicode_open_collator";

// Opened once and kept for the life of the process: opening the root
// collator loads its data, which every comparison would otherwise repeat.
// Published with release order, so a thread that finds it set also sees the
// collator whole.
std::atomic<UCollator *> gRootCollator{nullptr};
}  // namespace

extern "C" UCollator *VORNUnicodeOpenCollator(void) {
    UCollator *cached = gRootCollator.load(std::memory_order_acquire);
    if (cached != nullptr) return cached;
    UErrorCode status = U_ZERO_ERROR;
    UCollator *collator = ucol_open("", &status);
    if (collator == nullptr || U_FAILURE(status)) {
        // Nothing is cached, so the next comparison tries again.
        if (collator != nullptr) ucol_close(collator);
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return nullptr;
    }
    // Threads that open it at the same time all end with the one that was
    // stored first; the others close their own instead of leaking it.
    if (!gRootCollator.compare_exchange_strong(cached, collator, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
        ucol_close(collator);
        return cached;
    }
    return collator;
}
