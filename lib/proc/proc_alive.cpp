#include <errno.h>
#include <signal.h>

#include "tarqsdk/proc.h"

extern "C" int VORNProcAlive(pid_t pid) {
    // kill() reads 0 and negative numbers as process groups, or as every
    // process; none of them is a process that could be alive.
    if (pid <= 0) return 0;
    if (kill(pid, 0) == 0) return 1;
    // The process exists but belongs to someone else.
    return errno == EPERM ? 1 : 0;
}
