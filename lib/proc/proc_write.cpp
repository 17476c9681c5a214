#include <errno.h>
#include <unistd.h>

#include "internal/report.h"
#include "tarqsdk/proc.h"

namespace {
constexpr char kSourceFile[] = "proc_write";
constexpr int kAttempts = 3;
}  // namespace

// errno is left as the caller had it, whatever happens: callers test the
// result, and a signal they handle must not leave EINTR behind.
extern "C" ssize_t VORNProcWrite(int fd, const void *buf, size_t count) {
    int saved = errno;
    if (fd < 0 || buf == nullptr || count == 0) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    ssize_t result = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        errno = 0;
        result = write(fd, buf, count);
        if (result != -1 || errno != EINTR) break;
    }
    errno = saved;
    return result;
}
