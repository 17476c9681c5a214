// Converting UTF-8 text to upper-cased UTF-16, shared by the upper-casing of
// UTF-8 text and the case-insensitive comparison, which must treat their
// input exactly alike.
#pragma once

#include <stdint.h>
#include <string.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <utility>

#include "internal/guard.h"
#include "tarqsdk/error.h"
#include "tarqsdk/unicode.h"

namespace tarq::unicode {

// What went wrong, for the caller to record under its own name; kRecorded
// means the upper-casing has already recorded its own code.
enum class UpperStatus { kOk, kNoMemory, kConversion, kRecorded };

// The working buffers hold 2n + 1 units; ICU takes their capacity as int32,
// so a text whose buffer could not be described to it cannot be worked on.
inline bool DoubledFits(size_t n) { return n <= (static_cast<size_t>(INT32_MAX) - 1) / 2; }

// Converts src to UTF-16 and upper-cases it with the root locale. On kOk,
// upper owns the NUL-terminated result of upperLength units.
inline UpperStatus UpperCaseUTF8(const char *src, UniqueMalloc<UChar> &upper, int32_t &upperLength) {
    size_t n = strlen(src);
    if (!DoubledFits(n)) return UpperStatus::kNoMemory;
    // UTF-8 never needs more UTF-16 units than it has bytes.
    int32_t wideCapacity = static_cast<int32_t>(2 * n + 1);
    UniqueMalloc<UChar> wide = MallocArray<UChar>(wideCapacity);
    if (!wide) return UpperStatus::kNoMemory;
    UErrorCode status = U_ZERO_ERROR;
    int32_t wideLength = 0;
    u_strFromUTF8(wide.get(), wideCapacity, &wideLength, src, -1, &status);
    if (U_FAILURE(status)) return UpperStatus::kConversion;

    // Full case mapping may turn one unit into up to three; the buffer starts
    // at twice the size and the upper-casing grows it when that is too little.
    if (!DoubledFits(static_cast<size_t>(wideLength))) return UpperStatus::kNoMemory;
    int32_t upperCapacity = 2 * wideLength + 1;
    UniqueMalloc<UChar> buffer = MallocArray<UChar>(upperCapacity);
    if (!buffer) return UpperStatus::kNoMemory;
    UChar *raw = buffer.release();
    int length = VORNUnicodeUTF16StrUpper(wide.get(), &raw, upperCapacity);
    // The call may have replaced the buffer, and it is ours either way.
    buffer.reset(raw);
    if (length < 0) return UpperStatus::kRecorded;
    upper = std::move(buffer);
    upperLength = length;
    return UpperStatus::kOk;
}

inline int UpperStatusCode(UpperStatus status) {
    return status == UpperStatus::kNoMemory ? VORN_ERR_OUT_OF_MEMORY : VORN_ERR_UNICODE;
}

}  // namespace tarq::unicode
