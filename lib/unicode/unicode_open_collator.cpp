#include <unicode/ucol.h>

#include "internal/report.h"
#include "tarqsdk/unicode.h"

namespace {
constexpr char kSourceFile[] = "unicode_open_collator";

// Opened once and kept for the life of the process: opening the root
// collator loads its data, which every comparison would otherwise repeat.
UCollator *gRootCollator = nullptr;
}  // namespace

extern "C" UCollator *VORNUnicodeOpenCollator(void) {
    if (gRootCollator != nullptr) return gRootCollator;
    UErrorCode status = U_ZERO_ERROR;
    UCollator *collator = ucol_open("", &status);
    if (collator == nullptr || U_FAILURE(status)) {
        // Nothing is cached, so the next comparison tries again.
        if (collator != nullptr) ucol_close(collator);
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return nullptr;
    }
    gRootCollator = collator;
    return gRootCollator;
}
