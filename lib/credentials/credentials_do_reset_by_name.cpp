/*
 * Looks up a user by name and switches to that user's identity: only the effective ids when
 * temporary, otherwise for good. It returns 1 on success and 0, logged, on any failure.
 */
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <syslog.h>

#include "credentials/credentials_internal.h"
#include "internal/guard.h"
#include "tarqsdk/credentials.h"

using tarq::credentials::ErrorText;
using tarq::credentials::kLogPriority;

extern "C" int DoResetCredentialsByName(const char *name, bool temporary) {
    // A null name is logged as the lookup would fail, with EINVAL.
    if (name == nullptr) {
        ErrorText error(EINVAL);
        syslog(kLogPriority, "ERROR: getpwnam(%s) [%s]", "(null)", error.c_str());
        return 0;
    }
    long size = tarq::credentials::LookupBufferSize();
    tarq::UniqueMalloc<char> buffer(tarq::credentials::AllocLookupBuffer(size));
    if (!buffer) return 0;
    struct passwd entry;
    struct passwd *found = nullptr;
    int rc = getpwnam_r(name, &entry, buffer.get(), static_cast<size_t>(size), &found);
    // With rc 0 the name is unknown; otherwise rc is the lookup's error.
    if (found == nullptr) {
        ErrorText error(rc);
        syslog(kLogPriority, "ERROR: getpwnam(%s) [%s]", name, rc == 0 ? "Name not found" : error.c_str());
        return 0;
    }
    // The entry's strings live in the buffer, which outlives the switch.
    return DoResetCredentials(entry, temporary);
}
