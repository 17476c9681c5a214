#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/fixed_name.h"
#include "internal/report.h"
#include "tarqsdk/conf.h"
#include "tarqsdk/file.h"

namespace {
constexpr char kSourceFile[] = "conf_support_dual_head";

// Any kind of file counts as the marker, a dangling link too, but only one
// of root's or of this process's own user: in "/tmp" any user can make these
// names, and the answer that root's programs act on is not theirs to give.
bool MarkerPresent(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && (st.st_uid == 0 || st.st_uid == geteuid());
}

// Creates the empty marker as an entry of its own, in the place of whatever
// stands at its name by now (a marker that does not count, or a link someone
// left there), which is never followed or written through.
bool CreateMarker(const char *path) {
    std::string aside;
    int fd = tarq::FixedFileCreate(path, O_WRONLY, 0666, aside);
    if (fd < 0) return false;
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
