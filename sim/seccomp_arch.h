// The start every seccomp filter of the simulator and the tests shares. A
// filter speaks of calls by their numbers, and the numbers are those of one
// architecture: the same number is another call elsewhere (405 is no call on
// x86-64 and clock_adjtime64 on 32-bit ARM). So a call made by an
// architecture other than the one this program is built for (or, on x86-64,
// an x32 call) kills the process instead of passing the filter's checks by.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace sim {

#if defined(__x86_64__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEB__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_ARMEB;
#elif defined(__arm__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_ARM;
#else
inline constexpr uint32_t kAuditArch = 0;
#endif
static_assert(kAuditArch != 0, "no seccomp architecture known for this build");

// The prologue; it leaves the call's number loaded for what follows.
inline std::vector<sock_filter> SeccompPrologue() {
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
#if defined(__x86_64__)
    constexpr uint32_t kX32CallBit = 0x40000000;
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32CallBit, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    return filter;
}

// The prologue followed by `rest`, as seccomp(2) and prctl(2) take it. The
// vector holds the instructions the program points at, so it must outlive
// the call that installs it.
inline std::vector<sock_filter> SeccompFilter(const std::vector<sock_filter> &rest) {
    std::vector<sock_filter> filter = SeccompPrologue();
    filter.insert(filter.end(), rest.begin(), rest.end());
    return filter;
}

}  // namespace sim
