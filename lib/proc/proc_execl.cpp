#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/report.h"
#include "proc/proc_child.h"
#include "tarqsdk/credentials.h"
#include "tarqsdk/proc.h"

namespace {
constexpr char kSourceFile[] = "proc_execl";

// A caller with SA_NOCLDWAIT would have its child reaped by the kernel and
// never learn the exit code; the flag is lifted for the call only.
bool LiftNoChildWait() {
    struct sigaction act;
    if (sigaction(SIGCHLD, nullptr, &act) != 0 || !(act.sa_flags & SA_NOCLDWAIT)) return false;
    act.sa_flags &= ~SA_NOCLDWAIT;
    return sigaction(SIGCHLD, &act, nullptr) == 0;
}

// Read again: the action may have been changed meanwhile, and that change
// is kept.
void RestoreNoChildWait() {
    struct sigaction act;
    if (sigaction(SIGCHLD, nullptr, &act) != 0) return;
    act.sa_flags |= SA_NOCLDWAIT;
    sigaction(SIGCHLD, &act, nullptr);
}

// The exit code, 0 when someone else reaped the child, -1 when the wait
// failed or a signal ended the program.
int WaitForProgram(pid_t pid) {
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done < 0) return errno == ECHILD ? 0 : -1;
    if (WIFSIGNALED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

extern "C" int VORNProcExecl(const char *path, int flags, const char *arg, ...) {
    bool lifted = LiftNoChildWait();
    pid_t pid = VORNProcFork(flags);
    if (pid == 0) {
        va_list ap;
        va_start(ap, arg);
        char **argv = tarq::proc::BuildArgv(path, arg, ap);
        va_end(ap);
        bool allowed = true;
        if (argv != nullptr && (flags & VORN_FORK_RUN_AS_OWNER)) allowed = DoResetCredentialsByExecutable(path, 1) != 0;
        if (argv != nullptr && allowed) execv(path, argv);
        free(argv);
        _exit(255);
    }

    int result = pid < 0 ? -1 : WaitForProgram(pid);
    if (lifted) RestoreNoChildWait();
    if (result < 0) {
        VORN_RECORD(VORN_ERR_CHILD_FAILED);
        return -1;
    }
    return result;
}

extern "C" int VORNExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4) {
    return VORNProcExecl(path, VORN_FORK_EXEC_FLAGS, a1, a2, a3, a4, static_cast<const char *>(nullptr));
}
