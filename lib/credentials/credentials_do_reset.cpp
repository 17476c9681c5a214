#include <unistd.h>

#include "tarqsdk/credentials.h"

extern "C" int DoResetCredentials(struct passwd pw, bool temporary) {
    if (!CredentialsInitGroups(pw.pw_name, pw.pw_gid)) return 0;
    if (temporary) return CredentialsSetEffective(pw.pw_uid, pw.pw_gid);
    // Real, effective and saved ids together, groups first: after the uids
    // change there is no way back to root to set them.
    if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0) return 0;
    if (setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) != 0) return 0;
    return 1;
}
