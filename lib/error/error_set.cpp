#include <pthread.h>

#include "error/last_error.h"

// One per process, not per thread. The lock makes each failure go in whole:
// of two threads failing at once, the record ends with the code, file and
// line of one of them, never a mix. A failure must never itself fail to be
// recorded, and locking a plain mutex cannot fail.
tarq::LastError gVornLastError;

namespace {
pthread_mutex_t gRecordLock = PTHREAD_MUTEX_INITIALIZER;

void LockRecord() { pthread_mutex_lock(&gRecordLock); }
void UnlockRecord() { pthread_mutex_unlock(&gRecordLock); }

// A child forked while another thread records would inherit the lock held by
// a thread it does not have: fork waits until the record is whole, and both
// sides go on with it free.
__attribute__((constructor)) void RegisterRecordLockAtFork() {
    pthread_atfork(LockRecord, UnlockRecord, UnlockRecord);
}
}  // namespace

extern "C" void VORNErrorSet(int code, const char *file, int line) {
    LockRecord();
    gVornLastError.code.store(code, std::memory_order_relaxed);
    gVornLastError.file.store(file, std::memory_order_relaxed);
    gVornLastError.line.store(line, std::memory_order_relaxed);
    UnlockRecord();
}
