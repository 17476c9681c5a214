/* Switching a root process to a user's identity, for good or for a while. */
#ifndef TARQSDK_CREDENTIALS_H
#define TARQSDK_CREDENTIALS_H

#include <pwd.h>
#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int ResetCredentials(struct passwd pw, bool temporary);
int ResetCredentialsByName(const char *name, bool temporary);
int ResetCredentialsByExecutable(const char *path, int followLinks);
int DoResetCredentials(struct passwd pw, bool temporary);
int DoResetCredentialsByName(const char *name, bool temporary);
int DoResetCredentialsByExecutable(const char *path, int followLinks);
int CredentialsInitGroups(const char *user, gid_t gid);
int CredentialsSetEffective(uid_t uid, gid_t gid);
int CredentialsIsTemporaryGroup(uid_t uid, gid_t gid);

#ifdef __cplusplus
}

#include <string>

int DoResetCredentialsByNameStr(const std::string &name, bool temporary);
int ResetCredentialsByNameStr(const std::string &name, bool temporary);
int DoResetCredentialsByExecutableStr(const std::string &path, int followLinks);
int ResetCredentialsByExecutableStr(const std::string &path, int followLinks);
#endif

#endif
