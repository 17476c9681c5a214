/* Checksum files ("checksum.tarq"): the four-byte sample of a file, and the
 * verification of a directory against the checksum file it holds. The
 * checksums themselves come from "/usr/bin/cksum" "-o" "3". */
#ifndef TARQSDK_CHECKSUM_H
#define TARQSDK_CHECKSUM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARQ_CHECKSUM_FILE "checksum.tarq"
/* Where the verifier puts the tool's answer for the line it checks. */
#define TARQ_CHECKSUM_REFERENCE "/tmp/cksum.tmp"

/* All four return 0 or a code of the error table, without recording it. */
int ChecksumSampleGet(const char *path, int32_t *offset, int32_t *sum, int32_t *size);
int ChecksumFileVerify(const char *directory, int trailer_required);
int TARQChecksumVerify(const char *directory);
int ChecksumTmpCompare(const char *checksum, const char *size);

#ifdef __cplusplus
}
#endif

#endif
