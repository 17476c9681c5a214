/* Last-error record of the platform support library and the log appender. */
#ifndef TARQSDK_ERROR_H
#define TARQSDK_ERROR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One per process, shared by all its threads: not per thread. Written only
 * on failure and never cleared, so read it right after a call reported
 * failure; a failure that records nothing leaves an older one in place.
 *
 * Threads: every function here is safe from several threads. Each failure
 * goes in whole (code, file and line together), so of two threads failing
 * at once the record holds one of the two failures, never a mix. But a
 * thread reads its own failure only when no other thread's library call
 * fails between its failure and its reading: the three accessors are
 * separate calls, and another failure in between replaces the record. A
 * program whose threads call the library at the same time reports a
 * failure from the record only where its threads' failures cannot
 * overlap. */
typedef struct _VORN_LAST_ERROR {
    int32_t code;
    const char *file;
    int32_t line;
} VORN_LAST_ERROR;

/* Codes keep a zero low byte; the high byte names the condition. */
#define VORN_ERR_BUFFER_TOO_SMALL   0x0100
#define VORN_ERR_OUT_OF_MEMORY      0x0200
#define VORN_ERR_NO_SUCH_FILE       0x0700
#define VORN_ERR_EXISTS             0x0800
#define VORN_ERR_OPEN_FAILED        0x0900
#define VORN_ERR_READ_FAILED        0x0a00
#define VORN_ERR_WRITE_FAILED       0x0b00
#define VORN_ERR_BAD_PARAMETER      0x0d00
#define VORN_ERR_KEY_NOT_FOUND      0x2000
#define VORN_ERR_SEEK_FAILED        0x2600
#define VORN_ERR_STAT_FAILED        0x2700
#define VORN_ERR_RENAME_FAILED      0x2800
#define VORN_ERR_CHILD_FAILED       0x2a00
#define VORN_ERR_EMPTY_PATH         0x3100
#define VORN_ERR_BAD_OFFSET         0x3200
#define VORN_ERR_CHECKSUM_MISMATCH  0x3800
#define VORN_ERR_MKDIR_FAILED       0x3c00
#define VORN_ERR_BAD_FORMAT         0x4000
#define VORN_ERR_UNICODE            0x8000
#define VORN_ERR_SYSTEM             0x8100
#define VORN_ERR_FORK_FAILED        0x9700
#define VORN_ERR_NOT_DIRECTORY      0xa100
#define VORN_ERR_STRING_TOO_LONG    0xbf00
#define VORN_ERR_PCLOSE_FAILED      0xe300

/* Writes all three fields; file is kept as given, so it must outlive the
 * record (a string literal). */
void VORNErrorSet(int code, const char *file, int line);
/* The recorded code (0 before the first failure), the source file's name
 * and the line (0 before the first failure). None of them can fail.
 * The name is the library's static string, never freed, NULL before the
 * first failure: the source file's name as the system knows it, without
 * directory or extension ("file_set_key_value"); the hardware controller's
 * is led by its module's directory
 * ("external/external_auto_power_on_hw_set"). After VORNErrorSet, whatever
 * its caller passed. Printed as "[0x%04X %s:%d]" with the three values in
 * this order. */
int VORNErrorCodeGet(void);
const char *VORNErrorFileGet(void);
int VORNErrorLineGet(void);

/* Appends text and a newline to path (created 0666 less the umask when
 * missing) and syncs it, without a lock: two writers at once, in threads
 * or processes, rely on the file's append mode. 0, or -1 recording VORN_ERR_BAD_PARAMETER (a NULL
 * argument), VORN_ERR_OPEN_FAILED or VORN_ERR_WRITE_FAILED (a write or the
 * flush failed; part of the line may be in the file). */
int VORNErrorLogSet(const char *path, const char *text);

#ifdef __cplusplus
}
#endif

#endif
