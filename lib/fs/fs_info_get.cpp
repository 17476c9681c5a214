#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>

#include <memory>
#include <string_view>

#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/fs.h"

namespace {
constexpr char kSourceFile[] = "fs_info_get";

struct MountTableCloser {
    void operator()(FILE *f) const noexcept { endmntent(f); }
};

struct MagicType {
    uint32_t magic;
    int32_t type;
};

constexpr MagicType kMagicTypes[] = {
    {0x4d44, FS_TYPE_FAT},         {0xef53, FS_TYPE_EXT3},       {0x01021994, FS_TYPE_EXT3},
    {0x9123683e, FS_TYPE_BTRFS},   {0x2fc12fc1, FS_TYPE_ZFS},    {0x5346544e, FS_TYPE_NTFS},
    {0x65735546, FS_TYPE_NTFS},    {0xff534d42, FS_TYPE_CIFS},   {0x482b, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},     {0x15013346, FS_TYPE_UDF},    {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS},    {0x6969, FS_TYPE_NFS},        {0x2011bab0, FS_TYPE_EXFAT},
};

// The mount type names what the magic number cannot tell apart (ext4 shares
// ext2's magic, GlusterFS is one of many FUSE file systems).
bool TypeOf(std::string_view mountType, uint32_t magic, int32_t *type) {
    if (mountType == "ext4") {
        *type = FS_TYPE_EXT4;
        return true;
    }
    if (mountType == "fuse.glusterfs") {
        *type = FS_TYPE_GLUSTERFS;
        return true;
    }
    for (const MagicType &row : kMagicTypes) {
        if (row.magic == magic) {
            *type = row.type;
            return true;
        }
    }
    return false;
}

// A file system the kernel found damaged stays mounted "rw" but must not be
// written to.
int32_t AccessOf(const char *options) {
    if (strncmp(options, "ro", 2) == 0 || strstr(options, "corrupt") != nullptr) return FS_ACCESS_RO;
    return FS_ACCESS_RW;
}

// Looks for the mount point among the list's items, starting where the last
// one was found: the table usually lists them in the caller's order.
int FindSlot(const VORN_LIST *list, const char *mountPoint, int from) {
    for (int tried = 0; tried < list->count; ++tried) {
        int i = (from + tried) % list->count;
        if (strcmp(list->items[i], mountPoint) == 0) return i;
    }
    return -1;
}

}  // namespace

extern "C" void FSInfoFree(FS_INFO *info) { free(info); }

extern "C" int FSInfoGetAll(const VORN_LIST *mountPoints, FS_INFO ***array) {
    if (mountPoints == nullptr || array == nullptr) {
        VORN_LOG(LOG_ERR, "null input found in FSInfoGetAll()");
        if (array != nullptr) *array = nullptr;
        return -1;
    }
    *array = nullptr;
    std::unique_ptr<FILE, MountTableCloser> table(setmntent("/proc/mounts", "r"));
    if (!table) {
        VORN_LOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int slots = mountPoints->count;
    // At least one slot, so that an empty list still gets an array to free.
    auto records = static_cast<FS_INFO **>(calloc(slots > 0 ? slots : 1, sizeof(FS_INFO *)));
    if (records == nullptr) {
        VORN_LOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return -1;
    }
    auto freeAll = [&] {
        for (int i = 0; i < slots; ++i) FSInfoFree(records[i]);
        free(records);
    };

    int count = 0;
    int slot = 0;
    mntent entry;
    char line[4096];
    while (getmntent_r(table.get(), &entry, line, sizeof line) != nullptr) {
        if (strcmp(entry.mnt_type, "aufs") == 0) continue;
        int found = slots > 0 ? FindSlot(mountPoints, entry.mnt_dir, slot) : -1;
        if (found < 0) continue;
        slot = found;
        // Mounted again on top: the later entry is the file system a path
        // under the mount point reaches, so its record replaces the earlier.
        if (records[slot] != nullptr) {
            FSInfoFree(records[slot]);
            records[slot] = nullptr;
            --count;
        }
        auto info = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
        if (info == nullptr) {
            VORN_LOG(LOG_ERR, "Failed to calloc for %s", entry.mnt_dir);
            VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
            freeAll();
            return -1;
        }
        snprintf(info->szMountPoint, sizeof info->szMountPoint, "%s", mountPoints->items[slot]);
        snprintf(info->szDevice, sizeof info->szDevice, "%s", entry.mnt_fsname);
        info->accessMode = AccessOf(entry.mnt_opts);

        // The full name, not the record's cut copy, which could name
        // another directory.
        struct statfs st;
        if (statfs(entry.mnt_dir, &st) != 0) {
            VORN_LOG(LOG_ERR, "Failed to statfs %s", info->szMountPoint);
            FSInfoFree(info);
            continue;
        }
        const uint64_t blockSize = static_cast<uint64_t>(static_cast<int32_t>(st.f_bsize));
        info->cbAvail = blockSize * static_cast<uint64_t>(st.f_bavail);
        info->cbTotal = blockSize * static_cast<uint64_t>(st.f_blocks);
        info->cInodesFree = st.f_ffree;
        info->cInodesTotal = st.f_files;
        if (!TypeOf(entry.mnt_type, static_cast<uint32_t>(st.f_type), &info->fsType)) {
            FSInfoFree(info);
            continue;
        }
        records[slot] = info;
        ++count;
    }
    *array = records;
    return count;
}

extern "C" int FSInfoGet(const char *mountPoint, FS_INFO **info) {
    if (mountPoint == nullptr || info == nullptr) {
        VORN_LOG(LOG_ERR, "bad parameter");
        return -1;
    }
    VORN_LIST *list = VORNListAlloc(0);
    if (list == nullptr) return -1;
    tarq::ScopeExit freeList([&list] { VORNListFree(list); });
    if (VORNListAppend(&list, mountPoint) < 0) return -1;

    FS_INFO **records = nullptr;
    int result = FSInfoGetAll(list, &records);
    if (records == nullptr) {
        VORN_LOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
        return result;
    }
    *info = records[0];
    free(records);
    return result;
}
