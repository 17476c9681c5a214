#include <stdio.h>
#include <unistd.h>

#include "internal/guard.h"
#include "internal/report.h"

namespace {
constexpr char kSourceFile[] = "error_log_set";
}

extern "C" int VORNErrorLogSet(const char *path, const char *text) {
    if (path == nullptr || text == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    tarq::UniqueFile log(fopen(path, "a+"));
    if (!log) {
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }
    // The stream buffers the line, so a full disk only shows when it is
    // flushed: that must fail the call, or a lost line reads as written.
    if (fputs(text, log.get()) == EOF || fputc('\n', log.get()) == EOF ||
        fflush(log.get()) == EOF) {
        VORN_RECORD(VORN_ERR_WRITE_FAILED);
        return -1;
    }
    // The line has reached the file; sync is best effort, since a log on a
    // file that cannot be synced (a pipe, /dev/null) still took the line.
    fsync(fileno(log.get()));
    return 0;
}
