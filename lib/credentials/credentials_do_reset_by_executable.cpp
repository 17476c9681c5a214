/*
 * Switches the process to the identity of a file's owner, found in the password database. It
 * returns 1 on success and 0, logged, on any failure. The file's group decides whether only the
 * effective ids change.
 */
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>

#include "credentials/credentials_internal.h"
#include "internal/guard.h"
#include "tarqsdk/credentials.h"

using tarq::credentials::ErrorText;
using tarq::credentials::kLogPriority;

extern "C" int DoResetCredentialsByExecutable(const char *path, int followLinks) {
    if (path == nullptr) {
        syslog(kLogPriority, "ERROR: path shall NOT be NULL");
        return 0;
    }
    struct stat st;
    // With followLinks, a link's target is examined; without it, the link itself.
    if ((followLinks ? stat(path, &st) : lstat(path, &st)) != 0) {
        ErrorText error(errno);
        syslog(kLogPriority, "ERROR: stat(%s) [%s]", path, error.c_str());
        return 0;
    }
    long size = tarq::credentials::LookupBufferSize();
    tarq::UniqueMalloc<char> buffer(tarq::credentials::AllocLookupBuffer(size));
    if (!buffer) return 0;
    struct passwd owner;
    struct passwd *found = nullptr;
    int rc = getpwuid_r(st.st_uid, &owner, buffer.get(), static_cast<size_t>(size), &found);
    // With rc 0, no entry has that uid. Otherwise rc holds the error number, ERANGE among them
    // when the entry does not fit the one buffer.
    if (found == nullptr) {
        ErrorText error(rc);
        syslog(kLogPriority, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
               rc == 0 ? "UID not found" : error.c_str());
        return 0;
    }
    // The file's group only chooses how long the switch lasts; the groups
    // taken are the owner's own.
    return DoResetCredentials(owner, CredentialsIsTemporaryGroup(st.st_uid, st.st_gid) != 0);
}
