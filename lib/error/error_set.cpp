#include "error/last_error.h"

// Not locked and not per thread: the library's users are single-threaded,
// and a failure must never itself fail to be recorded.
VORN_LAST_ERROR gVornLastError = {0, nullptr, 0};

extern "C" void VORNErrorSet(int code, const char *file, int line) {
    gVornLastError.code = code;
    gVornLastError.file = file;
    gVornLastError.line = line;
}
