// Pre- and post-hooks of the update program.
#include "hooks.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"
#include "tarqsdk/file.h"
#include "tarqsdk/proc.h"

namespace {

constexpr char kSourceFile[] = "updater_hook";
constexpr int kBuildBufferSize = 16;

UPDT_HOOK gPreHooks[] = {
    {0, UPDTHookNoop, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

UPDT_HOOK gPostHooks[] = {
    {0, nullptr, 0},
};

// An unreadable build counts as 0, so that every hook applies.
unsigned RunningBuild() {
    char buffer[kBuildBufferSize] = "";
    if (VORNFileGetKeyValue(UPDT_HOOK_VERSION_FILE, "buildnumber", buffer, sizeof buffer, 0) < 0) {
        UPDT_LOG("Failed to get buildnum from %s", UPDT_HOOK_VERSION_FILE);
    }
    return static_cast<unsigned>(strtol(buffer, nullptr, 10));
}

}  // namespace

int UPDTHookNoop(void) { return 0; }

int UPDTHookActionRun(UPDT_HOOK_ACTION action) {
    if (action == nullptr) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    pid_t child = VORNProcForkCloseIO();
    if (child == 0) {
        // No exit handlers and no flushing of buffers copied from the parent.
        _exit(action());
    }
    if (child < 0) {
        UPDT_LOG("fork failed");
        return -1;
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Reaped elsewhere, or never ours: nothing tells that the action did its
    // work, so it has not.
    if (waited < 0) {
        UPDT_LOG("failed to wait for hook action, err=%m");
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A killed action did not finish its work; letting it pass would let an
    // update go on over a hook that never ran to its end.
    return -1;
}

int UPDTHookExecute(const UPDT_HOOK *hook, unsigned build) {
    if (hook == nullptr) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    if (hook->version != 0) {
        if (hook->version < build) return 0;
        UPDT_LOG("execute hook action for version: %d", static_cast<int>(hook->version));
    }
    int result = UPDTHookActionRun(hook->action);
    if (result != 0) UPDT_LOG("failed to execute action: %d", static_cast<int>(hook->version));
    return result;
}

int UPDTHookRunTable(int kind, const UPDT_HOOK *table) {
    unsigned build = RunningBuild();
    if (table == nullptr) return 0;
    if (kind == UPDT_HOOK_PRE) {
        for (const UPDT_HOOK *hook = table; hook->action != nullptr; ++hook) {
            int result = UPDTHookExecute(hook, build);
            if (result != 0 && hook->type == UPDT_HOOK_HARD) {
                UPDT_LOG("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
                return result;
            }
        }
        return 0;
    }
    for (const UPDT_HOOK *hook = table; hook->action != nullptr; ++hook) {
        int result = UPDTHookExecute(hook, build);
        if (result != 0) {
            UPDT_LOG("post-hook of version %d failed, err=%d", static_cast<int>(hook->version), result);
        }
    }
    return 0;
}

int UPDTHookRun(int kind) { return UPDTHookRunTable(kind, kind == UPDT_HOOK_PRE ? gPreHooks : gPostHooks); }
