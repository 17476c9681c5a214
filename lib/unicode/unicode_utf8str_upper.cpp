/*
 * Upper-cases UTF-8 text with the root locale. It goes through UTF-16 via UpperCaseUTF8, converts
 * back to UTF-8 in a scratch buffer, and copies into dst only if the whole result fits. It returns
 * the result's UTF-8 length, or -1 with a recorded code.
 */
#include <stdint.h>
#include <string.h>
#include <unicode/ustring.h>

#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/unicode.h"
#include "unicode/unicode_upper_utf8.h"

namespace {
constexpr char kSourceFile[] = "unicode_utf8str_upper";
}

extern "C" int VORNUnicodeUTF8StrUpper(const char *src, char *dst, int dstSize) {
    // dst may be null only with dstSize 0, which asks just for the needed length.
    if (src == nullptr || dstSize < 0 || (dst == nullptr && dstSize > 0)) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    // Empty input skips all conversion: it returns 0 and leaves "" in dst when there is room.
    if (*src == '\0') {
        if (dstSize > 0) *dst = '\0';
        return 0;
    }

    tarq::UniqueMalloc<UChar> upper;
    int32_t upperLength = 0;
    tarq::unicode::UpperStatus status = tarq::unicode::UpperCaseUTF8(src, upper, upperLength);
    if (status == tarq::unicode::UpperStatus::kRecorded) return -1;
    if (status != tarq::unicode::UpperStatus::kOk) {
        VORN_RECORD(tarq::unicode::UpperStatusCode(status));
        return -1;
    }

    // Six bytes per unit is more than UTF-8 ever needs for UTF-16 text.
    if (static_cast<size_t>(upperLength) > (static_cast<size_t>(INT32_MAX) - 1) / 6) {
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // For example, 10 units get a 61-byte buffer.
    int32_t narrowCapacity = 6 * upperLength + 1;
    tarq::UniqueMalloc<char> narrow = tarq::MallocArray<char>(narrowCapacity);
    if (!narrow) {
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode icuStatus = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(narrow.get(), narrowCapacity, &length, upper.get(), -1, &icuStatus);
    if (U_FAILURE(icuStatus)) {
        VORN_RECORD(VORN_ERR_UNICODE);
        return -1;
    }

    // A result that does not fit is not cut short: the caller gets "" and
    // the length it needs.
    if (dstSize > 0) {
        // The result needs length + 1 bytes. With dstSize 5, a 5-byte result leaves "" in dst and
        // returns 5.
        if (length < dstSize) {
            memcpy(dst, narrow.get(), static_cast<size_t>(length) + 1);
        } else {
            *dst = '\0';
        }
    }
    return length;
}
