/* The files of an unpacked update patch that its system-migration copy
 * takes. */
#ifndef TARQSDK_SYSTEM_H
#define TARQSDK_SYSTEM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Safe from several threads on different slot arrays; keeps no state. */
/* Every regular file of `directory` but the staged archives, the checksum
 * file and the bootloader image, one name per 64-byte slot of the
 * slots_size_in_bytes bytes at slots, their number in *count. 0; -1 for a
 * NULL argument or a size not above 0 (*count untouched) or a name of 64
 * bytes or more; -5 when the directory cannot be opened (*count untouched)
 * or read; -7 when there are more names than slots, the slots then holding
 * the first names found and *count their number. Failures are logged;
 * nothing is recorded. */
int TARQSystemPatchFileGet(const char *directory, char slots[][64], int slots_size_in_bytes, int *count);

#ifdef __cplusplus
}
#endif

#endif
