#include <stdio.h>
#include <string.h>

#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/list.h"
#include "tarqsdk/service.h"

namespace {
constexpr char kSourceFile[] = "service_enum";
constexpr size_t kSuffixLength = 4;  // ".cfg"
}  // namespace

extern "C" int TARQServiceEnum(VORN_LIST **list) {
    if (list == nullptr || *list == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    VORN_LIST *paths = VORNListAlloc(512);
    if (paths == nullptr) return -1;
    // Growing the list replaces it, so the guard frees whichever is current.
    tarq::ScopeExit freePaths([&paths] { VORNListFree(paths); });
    if (TARQServiceCfgEnum(&paths) != 0) return -1;

    for (int i = 0; i < paths->count; ++i) {
        const char *path = VORNListGet(paths, i);
        if (path == nullptr) continue;
        const char *slash = strrchr(path, '/');
        char name[255];
        snprintf(name, sizeof name, "%s", slash != nullptr ? slash + 1 : path);
        size_t length = strlen(name);
        name[length >= kSuffixLength ? length - kSuffixLength : 0] = '\0';
        // A name that cannot be added is left out; the others still are.
        VORNListAppend(list, name);
    }
    return 0;
}
