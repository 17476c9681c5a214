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

/* All four return 0 on success, or on failure a VORN_ERR_* code as their
 * result, without recording it: VORN_ERR_BAD_PARAMETER (a NULL argument;
 * VORN_ERR_EMPTY_PATH for a NULL or, in TARQChecksumVerify, empty
 * directory), VORN_ERR_OPEN_FAILED, VORN_ERR_READ_FAILED,
 * VORN_ERR_WRITE_FAILED, VORN_ERR_SEEK_FAILED, VORN_ERR_STAT_FAILED,
 * VORN_ERR_BAD_OFFSET, VORN_ERR_CHECKSUM_MISMATCH or VORN_ERR_SYSTEM. The
 * first failure ends a verification. */

/* The sum of four bytes of path: from the sample position *offset, or from
 * a random one when *offset is negative. Sets *offset, *sum and *size only
 * on success. */
int ChecksumSampleGet(const char *path, int32_t *offset, int32_t *sum, int32_t *size);
/* Verifies each line of directory's TARQ_CHECKSUM_FILE; with
 * trailer_required non-zero its trailer must be there and match.
 * TARQChecksumVerify is ChecksumFileVerify(directory, 0). Both leave the
 * tool's answer for the last line checked in TARQ_CHECKSUM_REFERENCE. */
int ChecksumFileVerify(const char *directory, int trailer_required);
int TARQChecksumVerify(const char *directory);
/* Compares the first two words of TARQ_CHECKSUM_REFERENCE with checksum and
 * size. */
int ChecksumTmpCompare(const char *checksum, const char *size);

#ifdef __cplusplus
}
#endif

#endif
