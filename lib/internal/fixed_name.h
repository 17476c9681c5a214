// Fixed names in directories that others may write to, such as the sticky
// "/tmp": any user may take such a name first, put a link, a file or a
// directory there, and take it again the moment it is free. What the
// process makes at such a name it makes under a fresh name of its own and
// then moves into place in one step with whatever stands there, so the name
// is never free for someone else to take, and nothing there is followed or
// written through. Once the entry at the name is the process's own, no one
// else can rename or remove it in a sticky directory.
//
// Shared by the library and the update program; not part of the library's
// interface. Each function keeps errno of the step that failed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace tarq {

// A directory of this process's user that no one else may change.
bool IsOwnDirectory(const struct stat &st);

// An entry of this process's user that it may use in place, and a regular
// file only under no other name: a second link may be another user's, who
// can make one to a file they may read and write, and keeps reaching the
// file through it, or keeps it in place when the name is replaced.
bool IsOwnEntry(const struct stat &st);

// Whether users other than this process's may add, remove or rename entries
// in the directory described by `dir`.
bool OthersMayWrite(const struct stat &dir);

// The directory part of `path` ("." when it has none), opened to look up
// names in (close-on-exec), and where the last part begins in `*name`. -1
// when it cannot be opened or the path ends in "/".
int ParentOpen(const char *path, const char **name);

// Whether others may write the directory `path` lies in; false when it
// cannot be looked at.
bool InSharedDirectory(const char *path);

// Moves the entry `from` in `dirFd` to a fresh random name beside `name`
// ("<name>.aside.<16 hex digits>"), never over anything that stands there: it
// may hold somebody's data. True when `from` is no longer there; `aside` then
// holds the name it was moved to, or is empty when it had gone meanwhile.
bool NameSetAside(int dirFd, const char *from, const char *name, std::string &aside);

// Clears `name` in `dirFd` without following it: a link or a special file
// holds nothing and is removed, and so is a regular file with `removeFiles`;
// anything else is set aside as above. True when the name is free.
bool NameClear(int dirFd, const char *name, bool removeFiles, std::string &aside);

// Moves the entry `fresh` in `dirFd`, which only this process knows, to
// `name`, exchanging it with whatever stands there; what was there is then
// cleared as NameClear does (`aside` names it when set aside). On a kernel
// or file system that cannot exchange, the name is cleared and the move
// retried. 0, or -1 with `fresh` left where it was.
int NamePlace(int dirFd, const char *fresh, const char *name, bool removeFiles, std::string &aside);

// A new empty file at `name` in `dirFd`: made under a fresh name with `mode`
// (the umask applies, as for open) and moved into place as above; a regular
// file found there is removed. Returns a
// descriptor opened with `flags` and O_CLOEXEC, or -1.
int FixedFileCreate(int dirFd, const char *name, int flags, mode_t mode, std::string &aside);
// The same for a path: its directory is looked up as the path says.
int FixedFileCreate(const char *path, int flags, mode_t mode, std::string &aside);

// A file under a fresh name beside `name` in `dirFd`, made exclusively with
// `flags` (O_CLOEXEC added) and `mode`, for the caller to fill and then move
// into place with NamePlace. The descriptor, or -1.
int FreshFileOpen(int dirFd, const char *name, int flags, mode_t mode, std::string &fresh);

// The directory `name` in `dirFd` (close-on-exec), only as one of this
// process's user that no one else may change: the one that stands there when
// it is such, else a new one, 0755 whatever the umask, moved into place as
// above; a regular file found there is set aside. The descriptor, or -1.
int OwnDirectoryOpen(int dirFd, const char *name, std::string &aside);

}  // namespace tarq
