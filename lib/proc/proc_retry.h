// The retry shared by VORNProcRead, VORNProcWrite and VORNProcFgets.
#pragma once

#include <errno.h>

namespace tarq::proc {

// How often a call is made while a signal keeps interrupting it.
constexpr int kAttempts = 3;

// Makes the call up to kAttempts times while a signal interrupts it (it
// failed with `failed` and errno EINTR) and returns the last result. errno is
// left as the caller had it, whatever happens: callers test the result, and a
// signal they handle must not leave EINTR behind.
template <typename Result, typename Call>
Result RetryInterrupted(Call call, Result failed) {
    int saved = errno;
    Result result = failed;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        errno = 0;
        result = call();
        if (result != failed || errno != EINTR) break;
    }
    errno = saved;
    return result;
}

}  // namespace tarq::proc
