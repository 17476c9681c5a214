#include <errno.h>
#include <grp.h>
#include <syslog.h>

#include "credentials/credentials_internal.h"
#include "tarqsdk/credentials.h"

using tarq::credentials::ErrorText;
using tarq::credentials::kLogPriority;

extern "C" int CredentialsInitGroups(const char *user, gid_t gid) {
    // initgroups would read through a NULL name; refuse it as the call would.
    if (user == nullptr) errno = EINVAL;
    if (user == nullptr || initgroups(user, gid) != 0) {
        ErrorText error(errno);
        syslog(kLogPriority, "ERROR: initgroups(%s, %d) [%s]", user ? user : "(null)",
               static_cast<int>(gid), error.c_str());
        return 0;
    }
    return 1;
}
