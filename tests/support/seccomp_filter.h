// Seccomp filters of the tests. Each begins with the simulator's prologue
// (sim/seccomp_arch.h): a call of an architecture other than the one this
// test program is built for (or, on x86-64, an x32 call) kills the process,
// so that no call reaches the kernel by a numbering the filter's own checks
// do not speak of.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "seccomp_arch.h"

namespace tarqtest {

// What follows the prologue in a filter that answers the calls numbered
// `numbers` with `action` and allows every other.
inline std::vector<sock_filter> AnswerCalls(const std::vector<long> &numbers, uint32_t action) {
    std::vector<sock_filter> rest;
    for (long number : numbers) {
        rest.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
        rest.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
    rest.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return rest;
}

// Installs the prologue followed by `rest` for this thread and everything it
// starts later. flags as seccomp(2) takes them: with
// SECCOMP_FILTER_FLAG_NEW_LISTENER the result is the listener's descriptor.
// -1 on failure.
inline int InstallFilter(const std::vector<sock_filter> &rest, unsigned flags = 0) {
    std::vector<sock_filter> filter = sim::SeccompFilter(rest);
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

}  // namespace tarqtest
