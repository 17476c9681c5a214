// What the boot lock's operations share.
//
// The system knows them all by one source path, "boot/boot_lock": their
// messages begin "%s(%d): " with that path and the line. None of them touches
// the last-error record; callers see the result and the system log.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <syslog.h>

#include "tarqsdk/boot.h"

// cppcheck 2.10 cannot expand __VA_OPT__, so it reads the caller's format and
// arguments without the prefix, which is the part worth checking.
#ifdef __CPPCHECK__
#define TARQ_BOOT_LOG(...) syslog(LOG_ERR, __VA_ARGS__)
#else
#define TARQ_BOOT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, kSourceFile, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#endif

// semctl's fourth argument, which the C library leaves to its callers.
union TarqBootSemun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

namespace tarq::boot {

// What this process holds of the boot lock. The kernel undoes a process's
// takes when it ends, but a give that was never matched by a take of the
// same process raises the semaphore above 1 and admits a second holder; so
// a give is made only for a take this process made. A forked child starts
// holding nothing: the kernel does not pass the parent's undo to it.
void NoteTaken();
// Claims one take for giving back; false when this process holds none.
bool ClaimHeld();
// Puts back a claim whose give failed: the lock is still held.
void UnclaimHeld();

// Gives a set that its creator left at 0 without ever setting it free (the
// creator ended, or failed, between creating and initialising it) its
// initial value, once the creator has had time enough to do it itself.
void SettleUninitialised(int semId);

// The mount or unmount of a boot device at a mount point under the boot lock.
int MountSet(const char *device, const char *directory, int operation);

}  // namespace tarq::boot
