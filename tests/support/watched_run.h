// Runs a program as a user would, inside the sandbox, with chosen calls of
// it and of the commands it starts held for the test: to see them, to act
// just before they reach the kernel (a kill, to cut a run short at that
// call), or to answer them in the kernel's place.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "call_watch.h"
#include "sandbox_util.h"
#include "seccomp_filter.h"
#include "test_util.h"

namespace tarqtest {

// Given the program's process and a held call: std::nullopt lets the call
// go on, a value makes it return that errno without happening.
using WatchedDecide = std::function<std::optional<int>(pid_t program, const seccomp_notif &call)>;

// Runs `program` (argv[0] `argv0`, then `args`) in a child that leads a
// process group of its own, so that a kill of the group ends the commands
// it started with it; its output is discarded. The child installs a filter
// that hands the calls numbered in `calls` to a listener, which it passes to
// this process before it starts the program: every call of the program and
// its commands is held, the program's first included. The wait status.
inline int RunWatchedProgram(const std::string &program, const std::string &argv0,
                             const std::vector<std::string> &args, const std::vector<long> &calls,
                             const WatchedDecide &decide) {
    int sockets[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        int listener = InstallFilter(AnswerCalls(calls, SECCOMP_RET_USER_NOTIF), SECCOMP_FILTER_FLAG_NEW_LISTENER);
        if (listener < 0 || !sim::SendFd(sockets[1], listener)) _exit(126);
        close(listener);
        ExecInChild(program, argv0, args);
    }
    close(sockets[1]);
    int status = -1;
    {
        CallWatch watch(CallWatch::Listener{sim::ReceiveFd(sockets[0])},
                        [child, &decide](const seccomp_notif &call) { return decide(child, call); });
        EXPECT_TRUE(watch.Ready());
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(sockets[0]);
    return status;
}

}  // namespace tarqtest
