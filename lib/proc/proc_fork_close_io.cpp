#include <errno.h>
#include <unistd.h>

#include "internal/report.h"
#include "proc/proc_child.h"
#include "tarqsdk/proc.h"

namespace {
constexpr char kSourceFile[] = "proc_fork_close_io";
}

// Callers run their own code in the child and flush what they need
// themselves, so nothing is flushed here.
extern "C" pid_t VORNProcForkCloseIO(void) {
    pid_t pid = fork();
    if (pid < 0) {
        VORN_LOG(LOG_ERR, "fork error, errno=%m");
        VORN_RECORD(VORN_ERR_FORK_FAILED);
        return -1;
    }
    if (pid == 0) tarq::proc::NullOnto(true, true, true);
    return pid;
}
