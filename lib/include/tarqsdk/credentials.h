/* Switching a root process to a user's identity, for good or for a while. */
#ifndef TARQSDK_CREDENTIALS_H
#define TARQSDK_CREDENTIALS_H

#include <pwd.h>
#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Threads: the user and group ids, and the supplementary groups, are the
 * whole process's (the C library changes them in every thread), so these
 * functions change what every thread of the process may do; a program
 * calls them while no other thread depends on its ids, never from two
 * threads at once. The look-ups of users they make are safe from several
 * threads. CredentialsIsTemporaryGroup keeps no state and is safe. */
/* Each returns 1 on success and 0 on failure, which is logged to syslog
 * (LOG_AUTH) and records nothing. temporary: set only the effective ids
 * (the process can switch back); otherwise the real, effective and saved
 * ids. A failure may leave the supplementary groups, or the group ids, of
 * the new user in place.
 *
 * Reset*: regain effective root first, then as the Do* function. */
int ResetCredentials(struct passwd pw, bool temporary);
int ResetCredentialsByName(const char *name, bool temporary);
int ResetCredentialsByExecutable(const char *path, int followLinks);
/* Become the user pw, the user named name, or the owner of the program
 * file path (temporarily when the file's group id is 1; followLinks 0 looks
 * at a link itself). */
int DoResetCredentials(struct passwd pw, bool temporary);
int DoResetCredentialsByName(const char *name, bool temporary);
int DoResetCredentialsByExecutable(const char *path, int followLinks);
/* initgroups(user, gid). */
int CredentialsInitGroups(const char *user, gid_t gid);
/* Sets the effective group id, then the effective user id. */
int CredentialsSetEffective(uid_t uid, gid_t gid);
/* 1 when gid is 1, else 0; uid is not looked at. */
int CredentialsIsTemporaryGroup(uid_t uid, gid_t gid);

#ifdef __cplusplus
}

#include <string>

/* The same, given the name or path as a standard string (up to its first
 * NUL). */
int DoResetCredentialsByNameStr(const std::string &name, bool temporary);
int ResetCredentialsByNameStr(const std::string &name, bool temporary);
int DoResetCredentialsByExecutableStr(const std::string &path, int followLinks);
int ResetCredentialsByExecutableStr(const std::string &path, int followLinks);
#endif

#endif
