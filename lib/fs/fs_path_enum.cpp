/*
 * Appends the mount points listed in /proc/mounts to the caller's list, skipping aufs mounts and
 * any entry the optional filter rejects. TARQFSPathEnum reads each entry with getmntent_r into its
 * own line buffer, asks Selected about it and appends the entry's directory.
 */
#include <mntent.h>
#include <string.h>

#include <memory>

#include "internal/report.h"
#include "tarqsdk/fs.h"

namespace {
constexpr char kSourceFile[] = "fs_path_enum";

struct MountTableCloser {
    void operator()(FILE *f) const noexcept { endmntent(f); }
};

bool Selected(const FS_PATH_FILTER *filter, const mntent &entry) {
    if (filter == nullptr) return true;
    // The prefix is compared as plain text, so "/vol" also selects "/volume1".
    if (filter->szPrefix != nullptr && strncmp(entry.mnt_dir, filter->szPrefix, strlen(filter->szPrefix)) != 0)
        return false;
    if (filter->flags == 0) return true;
    // Only the first option counts here: a file system the kernel marked
    // "corrupt" further on is still listed as read-write.
    const char *options = entry.mnt_opts;
    // With flags set, options starting with neither "ro" nor "rw" are never selected.
    return ((filter->flags & FS_PATH_FILTER_RO) && strncmp(options, "ro", 2) == 0) ||
           ((filter->flags & FS_PATH_FILTER_RW) && strncmp(options, "rw", 2) == 0);
}

}  // namespace

extern "C" int TARQFSPathEnum(const FS_PATH_FILTER *filter, VORN_LIST **list) {
    // *list must already exist, since the append may replace it with a bigger block.
    if (list == nullptr || *list == nullptr) {
        VORN_LOG(LOG_DEBUG, "bad parameter");
        return -1;
    }
    std::unique_ptr<FILE, MountTableCloser> table(setmntent("/proc/mounts", "r"));
    if (!table) {
        VORN_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    mntent entry;
    char line[4096];
    while (getmntent_r(table.get(), &entry, line, sizeof line) != nullptr) {
        if (strcmp(entry.mnt_type, "aufs") == 0) continue;
        if (!Selected(filter, entry)) continue;
        VORNListAppend(list, entry.mnt_dir);
    }
    // 0 even when no entry matched.
    return 0;
}
