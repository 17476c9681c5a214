// Actions bound to builds of the running system, run on request before an
// update (pre-hooks) or after it (post-hooks). The tables are built into the
// program; each action runs in a child process of its own.
#pragma once

#include <stdint.h>

// An action gives 0 for success; the caller sees only the low 8 bits.
typedef int (*UPDT_HOOK_ACTION)(void);

// One row of a hook table; a row whose action is null ends the table.
struct UPDT_HOOK {
    uint32_t version;         // 0: every build; else builds up to this one
    UPDT_HOOK_ACTION action;
    int32_t type;             // UPDT_HOOK_HARD, or any other value for a soft hook
};

// A failing hard pre-hook stops the pre-hooks; soft ones are passed over.
#define UPDT_HOOK_HARD 2

#define UPDT_HOOK_PRE 1
#define UPDT_HOOK_POST 0

// The running system's build: "buildnumber" of this file.
#define UPDT_HOOK_VERSION_FILE "/etc.defaults/VERSION"

// kind UPDT_HOOK_PRE runs the built-in pre-hooks, any other value the
// post-hooks, for the running build. Pre: 0, or the result of the first hard
// hook that failed. Post: 0.
int UPDTHookRun(int kind);

// UPDTHookRun over the given table, closed by its end row.
int UPDTHookRunTable(int kind, const UPDT_HOOK *table);

// 0 when the hook does not apply to build or its action succeeded, else the
// action's result; -1 for a null hook.
int UPDTHookExecute(const UPDT_HOOK *hook, unsigned build);

// Runs action in a child process with "/dev/null" on its standard
// descriptors and gives the child's exit status (0 to 255), or -1 when the
// child cannot be made, cannot be waited for or is ended by a signal.
int UPDTHookActionRun(UPDT_HOOK_ACTION action);

// Does nothing and succeeds: the action of the built-in pre-hook.
int UPDTHookNoop(void);
