/* The files of an unpacked update patch that its system-migration copy
 * takes. */
#ifndef TARQSDK_SYSTEM_H
#define TARQSDK_SYSTEM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Every regular file of `directory` but the staged archives, the checksum
 * file and the bootloader image, one name per 64-byte slot: 0, -1 (bad
 * arguments), -5 (the directory cannot be opened), -7 (more names than
 * slots). */
int TARQSystemPatchFileGet(const char *directory, char slots[][64], int slots_size_in_bytes, int *count);

#ifdef __cplusplus
}
#endif

#endif
