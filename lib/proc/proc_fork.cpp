#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/report.h"
#include "proc/proc_child.h"
#include "tarqsdk/lock.h"
#include "tarqsdk/proc.h"

namespace {
constexpr char kSourceFile[] = "proc_fork";

// Keeps PATH so the program can still find its helpers, and nothing else
// of the caller's environment.
void KeepOnlyPath() {
    const char *path = getenv("PATH");
    char *saved = path != nullptr ? strdup(path) : nullptr;
    clearenv();
    if (saved != nullptr) {
        setenv("PATH", saved, 1);
        free(saved);
    }
}

void CloseAboveStdio() {
    long max = sysconf(_SC_OPEN_MAX);
    if (max <= 3) return;
#ifdef SYS_close_range
    // One call instead of one per possible descriptor; older kernels lack it.
    if (syscall(SYS_close_range, 3u, static_cast<unsigned>(max - 1), 0u) == 0) return;
#endif
    for (long fd = 3; fd < max; ++fd) close(static_cast<int>(fd));
}

// Runs in the child, in the documented order. The steps' own results do not
// stop the child: a program started with less preparation is still wanted.
void PrepareChild(int flags) {
    if (flags & VORN_FORK_RESET_PRIORITY) setpriority(PRIO_PROCESS, 0, 0);
    if (flags & VORN_FORK_PATH_ENV) KeepOnlyPath();
    if (flags & (VORN_FORK_CLOSE_LOCKS | VORN_FORK_CLOSE_FDS)) VORNFileLockTableCloseAll();
    if (flags & VORN_FORK_NULL_STDIO) tarq::proc::NullOnto(true, true, true);
    if (flags & VORN_FORK_CLOSE_FDS) CloseAboveStdio();
    if (flags & VORN_FORK_DETACH) {
        pid_t second = fork();
        if (second < 0) {
            VORN_LOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (second > 0) _exit(0);
        usleep(1);
    }
    if (flags & VORN_FORK_SETSID) setsid();
    if (flags & VORN_FORK_CHDIR_ROOT) (void)!chdir("/");
}

// With VORN_FORK_DETACH the caller only learns whether the intermediate
// child managed to start the grandchild.
pid_t WaitForIntermediate(pid_t pid) {
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done < 0) return errno == ECHILD ? 1 : -1;
    // An intermediate child killed by a signal did not report success.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

}  // namespace

extern "C" pid_t VORNProcFork(int flags) {
    // The child must not write the caller's buffered output a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        VORN_RECORD(VORN_ERR_FORK_FAILED);
        return -1;
    }
    if (pid > 0) return (flags & VORN_FORK_DETACH) ? WaitForIntermediate(pid) : pid;
    PrepareChild(flags);
    return 0;
}
