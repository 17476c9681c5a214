/*
 * Reads from a descriptor after checking its arguments, retrying a read that a signal interrupts
 * up to three times; errno always ends as the caller had it.
 */
#include <errno.h>
#include <unistd.h>

#include "internal/report.h"
#include "proc/proc_retry.h"
#include "tarqsdk/proc.h"

namespace {
constexpr char kSourceFile[] = "proc_read";
}

extern "C" ssize_t VORNProcRead(int fd, void *buf, size_t count) {
    int saved = errno;
    if (fd < 0 || buf == nullptr || count == 0) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        errno = saved;
        return -1;
    }
    return tarq::proc::RetryInterrupted([&] { return read(fd, buf, count); }, ssize_t{-1});
}
