#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/file.h"

namespace {
constexpr char kSourceFile[] = "file_enum_dir";
}

extern "C" int VORNFileEnumDir(const char *dir, const char *pattern, VORN_LIST **plist, int flags) {
    if (dir == nullptr || plist == nullptr || *plist == nullptr || flags < 0) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    tarq::UniqueDir handle(opendir(dir));
    if (!handle) {
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }
    if (!(flags & (VORN_ENUM_DIRS | VORN_ENUM_FILES))) flags |= VORN_ENUM_DIRS | VORN_ENUM_FILES;

    while (const dirent *entry = readdir(handle.get())) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        char path[4096];
        int n = snprintf(path, sizeof path, "%s/%s", dir, name);
        // A cut path would name another file; such an entry is left out
        // like one that cannot be looked at.
        if (n < 0 || size_t(n) >= sizeof path) continue;
        struct stat st;
        if (stat(path, &st) != 0) continue;
        bool wanted = ((flags & VORN_ENUM_DIRS) && S_ISDIR(st.st_mode)) ||
                      ((flags & VORN_ENUM_FILES) && S_ISREG(st.st_mode));
        if (!wanted) continue;
        if (pattern != nullptr && VORNFileLineMatch(name, pattern, flags) != 1) continue;
        // A name that cannot be added is left out; the others still count.
        VORNListAppend(plist, name);
    }
    return (*plist)->count;
}
