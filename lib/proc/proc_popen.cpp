#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/guard.h"
#include "internal/report.h"
#include "proc/proc_child.h"
#include "tarqsdk/credentials.h"
#include "tarqsdk/proc.h"

namespace {
constexpr char kSourceFile[] = "proc_popen";

// The streams handed out and not yet closed, newest first; guarded by the
// spin lock, which is all the module ever locks.
int32_t gPopenListLock = 0;
VORN_POPEN_NODE *gPopenListHead = nullptr;

constexpr int kSpinsBeforeYield = 0x10000;

struct PopenMode {
    bool read = false;
    bool write = false;
    char errRouting = 0;  // 'B', 'E' or none; the later letter wins
    bool keepCloexec = false;
    bool runAsOwner = false;
};

bool ParseMode(const char *mode, PopenMode &out) {
    for (const char *c = mode; *c != '\0'; ++c) {
        switch (*c) {
            case 'r': out.read = true; break;
            case 'w': out.write = true; break;
            case 'B':
            case 'E': out.errRouting = *c; break;
            case 'e': out.keepCloexec = true; break;
            case 'p': out.runAsOwner = true; break;
            default: return false;
        }
    }
    return out.read != out.write;
}

// Clears close-on-exec where the pipe end already sits on its target, else
// duplicates it there (a duplicate is inheritable).
void PipeOnto(int fd, int target) {
    if (fd == target) {
        if (fcntl(fd, F_SETFD, 0) != 0) VORN_LOG(LOG_ERR, "fcntl failed, %m");
    } else {
        dup2(fd, target);
    }
}

[[noreturn]] void RunChild(const char *path, char *const argv[], const PopenMode &mode, int childEnd) {
    bool pipeOut = mode.read && mode.errRouting != 'E';
    bool pipeErr = mode.read && mode.errRouting != 0;
    if (mode.write) PipeOnto(childEnd, STDIN_FILENO);
    if (pipeOut) PipeOnto(childEnd, STDOUT_FILENO);
    if (pipeErr) PipeOnto(childEnd, STDERR_FILENO);
    tarq::proc::NullOnto(mode.read, !pipeOut, !pipeErr);

    // Earlier streams may have been made inheritable; the new program must
    // not hold their pipes, or their children would never see end of file.
    // Only the descriptors: closing the streams would flush the caller's
    // buffered data from this child as well. Single-threaded here, so the
    // list is walked without the lock.
    for (VORN_POPEN_NODE *node = gPopenListHead; node != nullptr; node = node->next) {
        int fd = fileno(node->stream);
        if (fd > STDERR_FILENO) close(fd);
    }

    if (!mode.runAsOwner || DoResetCredentialsByExecutable(path, 1) != 0) execv(path, argv);
    _exit(127);
}

// Nobody will ever read from or wait for a child whose stream could not be
// made; end it now so it neither blocks the caller nor stays a zombie.
void DiscardChild(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

extern "C" {

void VORNProcPopenListLock(void) {
    for (;;) {
        for (int i = 0; i < kSpinsBeforeYield; ++i) {
            int32_t old = __atomic_exchange_n(&gPopenListLock, 1, __ATOMIC_SEQ_CST);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            if (old == 0) return;
        }
        sched_yield();
    }
}

// The store that frees the lock has release order itself: the fence before
// it orders the list's changes as well, but a race detector such as
// ThreadSanitizer sees the lock handed over only in the store.
void VORNProcPopenListUnlock(void) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&gPopenListLock, 0, __ATOMIC_RELEASE);
}

// A child forked while another thread held the lock would otherwise find it
// held for ever.
__attribute__((constructor)) void VORNProcPopenInit(void) {
    pthread_atfork(nullptr, nullptr, VORNProcPopenListUnlock);
}

FILE *VORNProcPopenV(const char *path, const char *mode, char *const argv[]) {
    PopenMode parsed;
    if (path == nullptr || mode == nullptr || argv == nullptr || !ParseMode(mode, parsed)) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return nullptr;
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VORN_RECORD(VORN_ERR_SYSTEM);
        return nullptr;
    }
    tarq::UniqueFd parentEnd(parsed.read ? fds[0] : fds[1]);
    tarq::UniqueFd childEnd(parsed.read ? fds[1] : fds[0]);

    tarq::UniqueMalloc<VORN_POPEN_NODE> node(static_cast<VORN_POPEN_NODE *>(malloc(sizeof(VORN_POPEN_NODE))));
    if (!node) {
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    // Held across the fork so the child's copy of the list is never caught
    // in the middle of a change.
    VORNProcPopenListLock();
    pid_t pid = fork();
    node->pid = pid;
    VORNProcPopenListUnlock();
    if (pid == 0) RunChild(path, argv, parsed, childEnd.get());

    childEnd.reset();
    if (pid < 0) {
        VORN_RECORD(VORN_ERR_FORK_FAILED);
        return nullptr;
    }

    if (!parsed.keepCloexec && fcntl(parentEnd.get(), F_SETFD, 0) != 0) VORN_LOG(LOG_ERR, "fcntl failed, %m");

    FILE *stream = fdopen(parentEnd.get(), parsed.read ? "r" : "w");
    if (stream == nullptr) {
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        parentEnd.reset();
        DiscardChild(pid);
        return nullptr;
    }
    parentEnd.release();
    node->stream = stream;

    VORNProcPopenListLock();
    node->next = gPopenListHead;
    gPopenListHead = node.release();
    VORNProcPopenListUnlock();
    return stream;
}

FILE *VORNProcPopen(const char *path, const char *mode, const char *arg, ...) {
    if (path == nullptr || mode == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return nullptr;
    }
    va_list ap;
    va_start(ap, arg);
    tarq::UniqueMalloc<char *> argv(tarq::proc::BuildArgv(path, arg, ap));
    va_end(ap);
    if (!argv) {
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return VORNProcPopenV(path, mode, argv.get());
}

int VORNProcPclose(FILE *stream) {
    if (stream == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }

    pid_t pid = -1;
    VORNProcPopenListLock();
    for (VORN_POPEN_NODE **link = &gPopenListHead; *link != nullptr; link = &(*link)->next) {
        VORN_POPEN_NODE *node = *link;
        if (node->stream != stream) continue;
        fclose(stream);
        *link = node->next;
        pid = node->pid;
        free(node);
        break;
    }
    VORNProcPopenListUnlock();
    if (pid < 0) {
        // Not ours: the caller keeps the stream.
        VORN_RECORD(VORN_ERR_PCLOSE_FAILED);
        return -1;
    }

    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done >= 0) return status;
    if (errno == ECHILD) return 0;
    VORN_RECORD(VORN_ERR_PCLOSE_FAILED);
    return -1;
}

}  // extern "C"
