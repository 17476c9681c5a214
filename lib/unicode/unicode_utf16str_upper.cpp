#include <stdint.h>
#include <stdlib.h>
#include <unicode/ustring.h>

#include "internal/report.h"
#include "tarqsdk/unicode.h"

namespace {
constexpr char kSourceFile[] = "unicode_utf16str_upper";
}

extern "C" int VORNUnicodeUTF16StrUpper(const UChar *src, UChar **pdst, int32_t capacity) {
    // A NULL buffer behind pdst cannot take the capacity it claims.
    if (src == nullptr || pdst == nullptr || *pdst == nullptr || capacity <= 0) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToUpper(*pdst, capacity, src, -1, "", &status);
    if (U_SUCCESS(status) && length < capacity) return length;

    // Too small: ICU reports an overflow, or a result that filled the buffer
    // without room for its NUL. Grow once to exactly what it asked for.
    bool tooSmall = status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
                    (U_SUCCESS(status) && length >= capacity);
    if (!tooSmall || length < capacity) {
        VORN_RECORD(VORN_ERR_UNICODE);
        return -1;
    }
    if (length == INT32_MAX || static_cast<size_t>(length) + 1 > SIZE_MAX / sizeof(UChar)) {
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return -1;
    }
    auto *grown = static_cast<UChar *>(realloc(*pdst, (static_cast<size_t>(length) + 1) * sizeof(UChar)));
    if (grown == nullptr) {
        // realloc kept the old buffer; it stays the caller's to free.
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *pdst = grown;
    status = U_ZERO_ERROR;
    int32_t again = u_strToUpper(*pdst, length + 1, src, -1, "", &status);
    if (U_FAILURE(status) || again > length) {
        VORN_RECORD(VORN_ERR_UNICODE);
        return -1;
    }
    return again;
}
