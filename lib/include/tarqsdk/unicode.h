/* Unicode upper-casing and case-insensitive comparison with ICU's root locale. */
#ifndef TARQSDK_UNICODE_H
#define TARQSDK_UNICODE_H

#include <stdint.h>
#include <unicode/utypes.h>
#include <unicode/ucol.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Threads: all four are safe from several threads. The root collator is
 * the process's, opened once (threads that open it at the same time end
 * with the same one) and shared by every comparison; ICU lets threads
 * compare with one collator as long as none changes it, so a caller never
 * changes the collator VORNUnicodeOpenCollator hands out (no
 * ucol_setAttribute, ucol_setStrength) and never closes it. */
/* The text functions' failures record VORN_ERR_BAD_PARAMETER (a NULL text
 * or result pointer, a negative size, a capacity not above 0),
 * VORN_ERR_OUT_OF_MEMORY or VORN_ERR_UNICODE (invalid UTF-8, ICU failed). */

/* The length in bytes of src's upper-case form, stored with its NUL in dst
 * only when it is below dstSize (else dst gets ""); dst NULL with dstSize 0
 * only measures. -1 on failure. */
int VORNUnicodeUTF8StrUpper(const char *src, char *dst, int dstSize);
/* Writes src's upper-case form into the caller's heap buffer *pdst of
 * capacity units, first growing it with realloc (which changes *pdst) when
 * it is too small; the caller frees *pdst with free. The length in units,
 * or -1 on failure. */
int VORNUnicodeUTF16StrUpper(const UChar *src, UChar **pdst, int32_t capacity);
/* -1, 0 or 1 as a sorts before, equal to or after b, ignoring case; -2 on
 * failure, also recording VORN_ERR_OPEN_FAILED when the collator cannot be
 * opened. */
int VORNUnicodeUTF8StrCaseCmp(const char *a, const char *b);
/* ICU's root collator, opened on the first call and kept for the process:
 * never closed by the caller. NULL recording VORN_ERR_OPEN_FAILED. */
UCollator *VORNUnicodeOpenCollator(void);

#ifdef __cplusplus
}
#endif

#endif
