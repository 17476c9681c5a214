#include <strings.h>

#include "internal/report.h"
#include "tarqsdk/file.h"

namespace {
constexpr char kSourceFile[] = "file_check_key_value";
}

extern "C" int VORNFileCheckKeyValue(const char *path, const char *key, const char *expected, int dflt) {
    if (path == nullptr || key == nullptr || expected == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return 0;
    }
    char value[512] = {};
    int result = VORNFileGetKeyValue(path, key, value, sizeof value, 0);
    if (result < 0) {
        // An unreadable file or an oversized value is an expected miss for
        // the callers, who take the answer as "no".
        VORN_LOG(LOG_DEBUG, "VORNFileGetKeyValue(%s) failed [0x%04X %s:%d]", key, VORNErrorCodeGet(),
                 VORNErrorFileGet(), VORNErrorLineGet());
        return 0;
    }
    if (result == 0) return dflt;
    return strcasecmp(value, expected) == 0 ? 1 : 0;
}
