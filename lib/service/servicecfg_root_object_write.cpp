#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/guard.h"
#include "internal/report.h"
#include "service/servicecfg_internal.h"
#include "tarqsdk/error.h"
#include "tarqsdk/fs.h"
#include "tarqsdk/service.h"

namespace {
constexpr char kSourceFile[] = "servicecfg_root_object_set";

// The directory that holds path, into dir; false when there is none to give.
bool DirectoryOf(const char *path, char *dir, size_t size) {
    size_t length = strlen(path);
    if (length == 0 || length >= size) return false;
    memcpy(dir, path, length + 1);
    const char *parent = dirname(dir);  // may point at a static "." or "/"
    if (parent != dir) memmove(dir, parent, strlen(parent) + 1);
    return true;
}

bool IsDirectory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int TARQServiceCfgRootObjectWrite(const char *szPath, json_object *pObj) {
    // NOLINTNEXTLINE(modernize-use-nullptr): the condition's text is the logged message
    if (!VORN_CHECK_ARG(((void *)0) != szPath) || !VORN_CHECK_ARG(NULL != pObj)) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    char dir[4096];
    if (!DirectoryOf(szPath, dir, sizeof dir)) {
        VORN_LOG(LOG_ERR, "faild to get dir path [%s]", szPath);
        return -1;
    }
    // Something other than a directory in the way is replaced; a directory
    // made meanwhile by another writer is as good as our own.
    if (!IsDirectory(dir) && TARQFSMkdirP(dir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        const char *file = VORNErrorFileGet();
        VORN_LOG(LOG_ERR, "TARQFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", dir, VORNErrorCodeGet(),
                 file != nullptr ? file : "(null)", VORNErrorLineGet());
        return -1;
    }

    // The new content is written to a file of its own beside the target,
    // made exclusively so that nothing planted there is followed, and put in
    // place by a rename: readers see the old file or the new one, never a
    // part, and a failure leaves the old file as it was.
    char temp[4096];
    int n = snprintf(temp, sizeof temp, "%s.XXXXXX", szPath);
    if (n < 0 || size_t(n) >= sizeof temp) {
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }
    tarq::UniqueFd fd(mkstemp(temp));
    if (!fd) {
        VORN_RECORD(VORN_ERR_OPEN_FAILED);
        return -1;
    }
    tarq::ScopeExit removeTemp([&temp] { unlink(temp); });
    if (json_object_to_fd(fd.get(), pObj, JSON_C_TO_STRING_PRETTY) != 0) {
        VORN_RECORD(VORN_ERR_WRITE_FAILED);
        return -1;
    }
    // The mode is set on the descriptor, so the file appears with it and no
    // link put at the path afterwards is followed.
    if (fchmod(fd.get(), 0644) != 0) {
        VORN_LOG(LOG_ERR, "Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    // On disk before it replaces the old file: a power cut must not leave
    // an empty configuration in its place.
    if (fsync(fd.get()) != 0 || fd.close() != 0) {
        VORN_RECORD(VORN_ERR_WRITE_FAILED);
        return -1;
    }
    if (rename(temp, szPath) != 0) {
        VORN_RECORD(VORN_ERR_RENAME_FAILED);
        return -1;
    }
    removeTemp.dismiss();
    return 0;
}
