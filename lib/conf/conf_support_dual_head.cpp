#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/report.h"
#include "tarqsdk/conf.h"
#include "tarqsdk/file.h"

namespace {
constexpr char kSourceFile[] = "conf_support_dual_head";

// Any kind of file counts as the marker. A dangling link counts too, so the
// marker is never created through a link that someone left in "/tmp".
bool MarkerPresent(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// Creates the empty marker. A link may have been planted under its name
// since it was looked for; the marker is made only as a new entry of its
// own, and whatever now stands there counts as the marker, as it would
// have when looked for.
bool CreateMarker(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST;
    close(fd);
    return true;
}
}  // namespace

// The answer also outlives the process in a marker file, so that every
// program since boot sees the same one. Within the process it is found once;
// threads that ask meanwhile wait for it.
extern "C" int TARQConfSupportDualHead(void) {
    static const int supportDualHead = [] {
        if (MarkerPresent(TARQ_DUALHEAD_MARKER)) return 1;
        if (MarkerPresent(TARQ_NOT_DUALHEAD_MARKER)) return 0;
        int answer = VORNFileCheckKeyValue(TARQ_MODEL_CONF_PATH, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
        const char *marker = answer ? TARQ_DUALHEAD_MARKER : TARQ_NOT_DUALHEAD_MARKER;
        // Without the marker the next process reads the configuration again,
        // which gives the same answer; this one goes on.
        if (!CreateMarker(marker)) VORN_LOG(LOG_ERR, "Failed to touch '%s'", marker);
        return answer;
    }();
    return supportDualHead;
}
