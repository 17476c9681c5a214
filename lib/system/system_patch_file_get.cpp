#include <dirent.h>
#include <errno.h>
#include <string.h>

#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/system.h"

namespace {
constexpr char kSourceFile[] = "system_patch_file_get";

constexpr size_t kSlotSize = 64;

// Files of the patch that the migration copy leaves out: the archives staged
// on the data volume, the checksum file and the bootloader image.
constexpr char kExcluded[][kSlotSize] = {
    "hda1.tgz",
    "indexdb.txz",
    "tarqhdpack_img.txz",
    "checksum.tarq",
    "RedBoot.msys",
};

bool IsExcluded(const char *name) {
    for (const auto &excluded : kExcluded) {
        if (strcmp(name, excluded) == 0) return true;
    }
    return false;
}
}  // namespace

extern "C" int TARQSystemPatchFileGet(const char *directory, char slots[][64], int slots_size_in_bytes,
                                      int *count) {
    // A negative size holds no slot either.
    if (directory == nullptr || slots == nullptr || count == nullptr || slots_size_in_bytes <= 0) {
        VORN_LOG(LOG_ERR, "parameter cannot be NULL");
        return -1;
    }
    tarq::UniqueDir dir(opendir(directory));
    if (!dir) {
        VORN_LOG(LOG_ERR, "failed to open %s directory", directory);
        return -5;
    }
    const int slotCount = slots_size_in_bytes / int(kSlotSize);
    *count = 0;

    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir.get());
        if (entry == nullptr) break;
        // Only what the directory itself reports as a regular file: links,
        // even to regular files, and entries of unknown type stay out.
        if (entry->d_type != DT_REG || IsExcluded(entry->d_name)) continue;
        if (*count >= slotCount) {
            VORN_LOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
            return -7;
        }
        // A cut name would name another file, or none, in the copy.
        size_t length = strlen(entry->d_name);
        if (length >= kSlotSize) {
            VORN_LOG(LOG_ERR, "name too long for a slot: %s", entry->d_name);
            return -1;
        }
        memcpy(slots[*count], entry->d_name, length + 1);
        ++*count;
    }
    // A directory that could not be read to its end would give a copy that
    // silently lacks files.
    if (errno != 0) {
        VORN_LOG(LOG_ERR, "failed to read %s directory", directory);
        return -5;
    }
    return 0;
}
