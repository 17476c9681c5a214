/* Unicode upper-casing and case-insensitive comparison with ICU's root locale. */
#ifndef TARQSDK_UNICODE_H
#define TARQSDK_UNICODE_H

#include <stdint.h>
#include <unicode/utypes.h>
#include <unicode/ucol.h>

#ifdef __cplusplus
extern "C" {
#endif

int VORNUnicodeUTF8StrUpper(const char *src, char *dst, int dstSize);
int VORNUnicodeUTF16StrUpper(const UChar *src, UChar **pdst, int32_t capacity);
int VORNUnicodeUTF8StrCaseCmp(const char *a, const char *b);
UCollator *VORNUnicodeOpenCollator(void);

#ifdef __cplusplus
}
#endif

#endif
