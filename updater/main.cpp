#include <signal.h>

#include "updater.h"

int main(int argc, char **argv) {
    // An ignored SIGCHLD survives exec and has the kernel reap every child at
    // once: no wait of this program could learn how a hook or a command
    // ended, and a failure would pass for success.
    struct sigaction act = {};
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    sigaction(SIGCHLD, &act, nullptr);
    return UPDTMain(argc, argv);
}
