/* The platform support library: include this one header and link libtarqsdk.
 *
 * How the declarations' comments read:
 * - Each function's comment gives its results on success and on failure;
 *   they differ between modules (0 and -1, 1 and 0, a count, a length, a
 *   pointer or NULL).
 * - "recording VORN_ERR_X" means the failure writes that code into the
 *   process's last-error record (error.h), read with VORNErrorCodeGet right
 *   after the call. A failure that names no code records none of its own;
 *   the record then still holds an older failure, or whatever a function
 *   called underneath recorded. The checksum functions return their codes
 *   instead of recording them.
 * - What the caller must release is said where it is handed out: a VORN_LIST
 *   with VORNListFree, an FS_INFO with FSInfoFree and the array holding them
 *   with free, a json-c object with json_object_put, a stream of
 *   VORNProcPopen with VORNProcPclose, a descriptor with close. Texts handed
 *   out as const char * belong to the library or to the list they were read
 *   from, never to the caller.
 * - A function taking a VORN_LIST ** may replace the caller's list by a
 *   bigger block (list.h).
 * - Threads: each header says which of its functions may be called from
 *   several threads at once and what state the whole process shares.
 *   "Safe from several threads" means that calls at the same time on
 *   different objects (lists, buffers, streams, files) act as they would
 *   one after another; one object, such as a VORN_LIST, is never handed to
 *   two threads at once while either changes it. State shared by the whole
 *   process: the last-error record (error.h), the model flags' answers
 *   (conf.h), the root collator (unicode.h), the list of popen streams and
 *   the SIGCHLD action VORNProcExecl changes for a while (proc.h), the
 *   umask TARQFSMkdirP changes for a while (fs.h), the boot lock (boot.h),
 *   the checksum verifier's reference file, which the whole system shares,
 *   and the C library's random() generator (checksum.h), and the process's
 *   user and group ids (credentials.h). No function is safe to call from
 *   a signal handler.
 */
#ifndef TARQSDK_H
#define TARQSDK_H

#include "tarqsdk/error.h"
#include "tarqsdk/list.h"
#include "tarqsdk/unicode.h"
#include "tarqsdk/file.h"
#include "tarqsdk/conf.h"
#include "tarqsdk/lock.h"
#include "tarqsdk/credentials.h"
#include "tarqsdk/proc.h"
#include "tarqsdk/fs.h"
#include "tarqsdk/volume.h"
#include "tarqsdk/mtd.h"
#include "tarqsdk/boot.h"
#include "tarqsdk/checksum.h"
#include "tarqsdk/system.h"
#include "tarqsdk/service.h"
#include "tarqsdk/external.h"

#endif
