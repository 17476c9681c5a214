/*
 * Creates an empty file at path when nothing exists there and returns 0, also when it already
 * exists; a failed open returns -1 and is logged with errno but records no error code.
 */
#include <stdio.h>

#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/file.h"

namespace {
constexpr char kSourceFile[] = "file_touch";
}

extern "C" int VORNFileTouch(const char *path) {
    if (path == nullptr) {
        VORN_LOG(LOG_ERR, "Bad parameters");
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    // An existing file keeps its content and its times.
    if (VORNFileExist(path)) return 0;
    tarq::UniqueFile file(fopen(path, "w"));
    if (!file) {
        VORN_LOG(LOG_ERR, "file exist: %s, errno=%m", path);
        return -1;
    }
    return 0;
}
