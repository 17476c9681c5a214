/*
 * Returns the bytes available to unprivileged users on the file system holding path, or 0 for a
 * null path or a failed statfs.
 */
#include <sys/vfs.h>
#include <syslog.h>

#include "tarqsdk/fs.h"

namespace {
constexpr char kSourceFile[] = "fs_get_fs_avail_size";
}

extern "C" uint64_t TARQFSGetFSAvailSize(const char *path) {
    if (path == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", kSourceFile, __LINE__);
        return 0;
    }
    struct statfs st;
    if (statfs(path, &st) != 0) return 0;
    // For example, 4096-byte blocks with 1000 available give 4096000.
    return static_cast<uint64_t>(static_cast<int32_t>(st.f_bsize)) * static_cast<uint64_t>(st.f_bavail);
}
