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

/* The checksum file, as the verifier reads it.
 *
 * Text, one record per line, each ended by a line feed, read with a 512-byte
 * buffer: a line of more than 511 characters reads as two. Words are
 * separated by any number of spaces and tabs.
 *
 * A data line holds five words, optionally led by blanks; anything after the
 * fifth is ignored:
 *   1 checksum  the first word "/usr/bin/cksum" "-o" "3" prints for the file,
 *               compared as text; "0" for a symbolic link, a device or a FIFO
 *   2 size      the file's size in bytes, decimal, compared as text with the
 *               tool's second word (no leading zeros) and as a number with
 *               the file; for a symbolic link the length of its text, "0"
 *               for a device or a FIFO
 *   3 name      the file's path relative to the directory, without blanks;
 *               directory "/" name must fit 255 characters
 *   4 position  the sample position: size + sample offset, decimal
 *   5 sum       the sample sum (ChecksumSampleGet), decimal
 * Words 1, 2, 4 and 5 are at most 15 characters and the name at most 255: a
 * longer word is cut there and its rest read as the next word. Numbers are
 * signed 32-bit decimals (a sign and the leading digits of the word).
 *
 * The trailer, optional unless required: "#" as the line's first
 * character, optional blanks, the word "Tarqcksum" (case counts) and three
 * decimal totals over the data lines before it, as 32-bit sums: of the
 * sizes (word 2), of the positions (word 4 as written) and of the sums
 * (word 5). The verifier stops at the trailer; lines after it are not read.
 *
 * Anything else is malformed and fails the verification with
 * VORN_ERR_CHECKSUM_MISMATCH, as a mismatch does: an empty line, a line
 * starting with "#" that is not a matching trailer, a data line of fewer
 * than five words, a negative size, and a file without any data line (also
 * one with only a trailer).
 *
 * Example: a directory holding "zImage" (the 10 bytes "0123456789") and
 * "rd.gz" (the 2 bytes "AB") verifies with this checksum file:
 *     2793719750 10 zImage 13 210
 *     812207111 2 rd.gz 2 131
 *     #Tarqcksum 12 15 341
 * zImage's window lies at offset 3 ("3456", 51 + 52 + 53 + 54), its
 * position is 10 + 3; rd.gz is shorter than the window, so its two bytes
 * are summed from offset 0 (65 + 66). A line is best made as the updater
 * makes one: the tool's output line for the name as it is to appear in word
 * 3, then the position and the sum of ChecksumSampleGet with *offset -1,
 * written as "%s %ld %ld\n" with size + offset and sum.
 *
 * Threads and processes: a verification writes the reference file
 * TARQ_CHECKSUM_REFERENCE, whose name is fixed, for every data line and
 * compares it afterwards, so only one verification at a time may run on the
 * whole system, whatever process or thread runs it; nothing locks it.
 * ChecksumSampleGet may be called from several threads; its random window
 * comes from the C library's shared generator random(), which the library
 * never seeds (a program that wants other windows than the same sequence
 * each run calls srandom itself), and it changes that generator's state. */

/* All four return 0 on success, or on failure a VORN_ERR_* code as their
 * result, without recording it: VORN_ERR_BAD_PARAMETER (a NULL argument;
 * VORN_ERR_EMPTY_PATH for a NULL or, in TARQChecksumVerify, empty
 * directory), VORN_ERR_OPEN_FAILED, VORN_ERR_READ_FAILED,
 * VORN_ERR_WRITE_FAILED, VORN_ERR_SEEK_FAILED, VORN_ERR_STAT_FAILED,
 * VORN_ERR_BAD_OFFSET, VORN_ERR_CHECKSUM_MISMATCH or VORN_ERR_SYSTEM. The
 * first failure ends a verification. */

/* The sum of four bytes of path (each taken 0..255), path not followed when
 * it is a symbolic link. On entry *offset is a sample position as word 4
 * holds it, size + offset (VORN_ERR_BAD_OFFSET when below the size), or
 * negative for a random window. On success it stores *size, *sum and in
 * *offset the window's offset in the file, not size + offset: a caller that
 * writes a line writes *size + *offset as word 4. A window that would reach
 * past the end is moved back (by 4 bytes, or to size - 4, or to 0), and the
 * offset handed back is the moved one, which the same position finds again.
 * An offset above the file's size (above 4 for a file shorter than 4 bytes),
 * a window that would end more than 4 bytes past the end, still reaches
 * past it when moved back and gives VORN_ERR_READ_FAILED. Devices, FIFOs
 * and empty files get fixed values, whatever the position; a symbolic link
 * gets the offset as its sum, however large. Sets *offset, *sum and *size
 * only on success. Safe from several threads (see above for the
 * generator). */
int ChecksumSampleGet(const char *path, int32_t *offset, int32_t *sum, int32_t *size);
/* Verifies each line of directory's TARQ_CHECKSUM_FILE; with
 * trailer_required non-zero its trailer must be there and match.
 * TARQChecksumVerify is ChecksumFileVerify(directory, 0). Both leave the
 * tool's answer for the last line checked in TARQ_CHECKSUM_REFERENCE. One
 * at a time on the whole system (see above). */
int ChecksumFileVerify(const char *directory, int trailer_required);
int TARQChecksumVerify(const char *directory);
/* Compares the first two words of TARQ_CHECKSUM_REFERENCE with checksum and
 * size. Reads the file the verifier writes: not while a verification runs. */
int ChecksumTmpCompare(const char *checksum, const char *size);

#ifdef __cplusplus
}
#endif

#endif
