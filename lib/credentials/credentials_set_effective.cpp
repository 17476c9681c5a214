#include <unistd.h>

#include "tarqsdk/credentials.h"

// The group goes first: once the effective uid is no longer root, the
// process may not be allowed to pick its group any more.
extern "C" int CredentialsSetEffective(uid_t uid, gid_t gid) {
    if (getegid() != gid && setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0) {
        return 0;
    }
    if (geteuid() != uid && setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0) {
        return 0;
    }
    return 1;
}
