#include <syslog.h>

#include "credentials/credentials_internal.h"
#include "tarqsdk/credentials.h"

// Effective root comes back first, so that a process that switched for a
// while can switch again; one that switched for good cannot.
extern "C" int ResetCredentialsByName(const char *name, bool temporary) {
    if (!CredentialsSetEffective(0, 0)) {
        syslog(tarq::credentials::kLogPriority, "ERROR: You shall not pass by ResetCredentialsByName!");
        return 0;
    }
    return DoResetCredentialsByName(name, temporary);
}
