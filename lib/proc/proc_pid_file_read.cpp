#include <stdio.h>

#include "internal/guard.h"
#include "tarqsdk/proc.h"

extern "C" int VORNProcPidFileRead(const char *path) {
    if (path == nullptr) return -1;
    tarq::UniqueFile file(fopen(path, "r"));
    if (!file) return -1;
    unsigned int pid = 0;
    // NOLINTNEXTLINE(cert-err34-c): the system reads its pid files with this very format
    if (fscanf(file.get(), "%u\n", &pid) != 1) return 0;
    return static_cast<int>(pid);
}
