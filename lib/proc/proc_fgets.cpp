#include <errno.h>
#include <stdio.h>

#include "internal/report.h"
#include "tarqsdk/proc.h"

namespace {
constexpr char kSourceFile[] = "proc_fgets";
constexpr int kAttempts = 3;
}  // namespace

// errno is left as the caller had it, whatever happens, as for the other
// retrying calls.
extern "C" char *VORNProcFgets(char *buf, int size, FILE *stream) {
    int saved = errno;
    if (buf == nullptr || size <= 0 || stream == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char *result = nullptr;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        errno = 0;
        result = fgets(buf, size, stream);
        if (result != nullptr || errno != EINTR) break;
    }
    errno = saved;
    return result;
}
