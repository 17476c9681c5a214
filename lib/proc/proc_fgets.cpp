#include <errno.h>
#include <stdio.h>

#include "internal/report.h"
#include "proc/proc_retry.h"
#include "tarqsdk/proc.h"

namespace {
constexpr char kSourceFile[] = "proc_fgets";
}

extern "C" char *VORNProcFgets(char *buf, int size, FILE *stream) {
    int saved = errno;
    if (buf == nullptr || size <= 0 || stream == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        errno = saved;
        return nullptr;
    }
    return tarq::proc::RetryInterrupted([&] { return fgets(buf, size, stream); }, static_cast<char *>(nullptr));
}
