#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/fixed_name.h"
#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/conf.h"
#include "tarqsdk/file.h"

namespace {
constexpr char kSourceFile[] = "conf_support_dual_head";

// Of root's or of this process's own user: in "/tmp" any user can make the
// markers' names, and the answer that root's programs act on is not theirs
// to give.
bool OfOwnUser(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Any kind of file counts as the marker, a dangling link too, but only one
// of the own user's, and only under a single name: a user may link a marker
// they can write to the other marker's name, and the link is still a file of
// root's. A directory has more than one link whoever made it.
bool MarkerPresent(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && OfOwnUser(st) && (S_ISDIR(st.st_mode) || st.st_nlink == 1);
}

// A marker under a second name does not count, but would once the marker
// made below took the place of its other name: it goes first. Being the own
// user's in the sticky "/tmp", it cannot have been changed by anyone else
// since it was looked at.
void RemoveSecondName(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0 || !OfOwnUser(st) || !S_ISREG(st.st_mode) || st.st_nlink == 1) return;
    if (unlink(path) != 0 && errno != ENOENT) VORN_LOG(LOG_ERR, "Failed to remove '%s'", path);
}

// Creates the empty marker as an entry of its own, in the place of whatever
// stands at its name by now (a marker that does not count, or a link someone
// left there), which is never followed or written through. No one else may
// write it whatever the umask, so no one else may link it either (the
// kernel's protected hard links allow that only for a file one may write).
bool CreateMarker(const char *path) {
    std::string aside;
    tarq::UniqueFd fd(tarq::FixedFileCreate(path, O_WRONLY, 0644, aside));
    return fd && fchmod(fd.get(), 0644) == 0;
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
        RemoveSecondName(answer ? TARQ_NOT_DUALHEAD_MARKER : TARQ_DUALHEAD_MARKER);
        // Without the marker the next process reads the configuration again,
        // which gives the same answer; this one goes on.
        if (!CreateMarker(marker)) VORN_LOG(LOG_ERR, "Failed to touch '%s'", marker);
        return answer;
    }();
    return supportDualHead;
}
