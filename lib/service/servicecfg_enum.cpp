#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "internal/guard.h"
#include "internal/report.h"
#include "service/servicecfg_internal.h"
#include "tarqsdk/file.h"
#include "tarqsdk/list.h"
#include "tarqsdk/service.h"

namespace {
constexpr char kSourceFile[] = "servicecfg_enum";
constexpr char kSuffix[] = ".cfg";
constexpr size_t kSuffixLength = sizeof kSuffix - 1;

bool IsConfigName(const char *name) {
    size_t length = strlen(name);
    return length >= kSuffixLength && strcmp(name + length - kSuffixLength, kSuffix) == 0;
}

// Moves a base file that is no valid configuration out of the way of every
// later reader, keeping it for a look by hand.
void Quarantine(const char *name, const char *path) {
    if (mkdir(SERVICE_CFG_ERROR_DIR, 0755) != 0) {
        VORN_LOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", SERVICE_CFG_ERROR_DIR, errno);
    }
    char target[4096];
    int n = snprintf(target, sizeof target, SERVICE_CFG_ERROR_DIR "/%s", name);
    if (n < 0 || size_t(n) >= sizeof target) return;
    if (rename(path, target) != 0) {
        VORN_LOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", path, target, errno);
    }
}

}  // namespace

extern "C" int TARQServiceCfgEnum(VORN_LIST **list) {
    if (list == nullptr || *list == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    // Growing the list replaces it, so the guard frees whichever is current.
    VORN_LIST *names = VORNListAlloc(1024);
    if (names == nullptr) return -1;
    tarq::ScopeExit freeNames([&names] { VORNListFree(names); });
    if (VORNFileEnumDir(SERVICE_CFG_BASE_DIR, nullptr, &names, VORN_ENUM_FILES) < 0) return -1;

    for (int i = 0; i < names->count; ++i) {
        const char *name = VORNListGet(names, i);
        if (name == nullptr || !IsConfigName(name)) continue;
        char path[255];
        int n = snprintf(path, sizeof path, SERVICE_CFG_BASE_DIR "/%s", name);
        // A cut path would name another file.
        if (n < 0 || size_t(n) >= sizeof path) continue;
        switch (tarq::service::ValidateFile(path)) {
        case tarq::service::FileState::Ok:
            VORNListAppend(list, path);
            break;
        case tarq::service::FileState::Malformed:
            Quarantine(name, path);
            break;
        default:
            // Gone, unreadable for now, or no memory to judge it: it is not
            // listed, and it stays for a later enumeration to judge.
            break;
        }
    }
    return 0;
}
