// Small file-system and descriptor helpers for building the sandbox. They
// throw std::runtime_error naming the failed step; the sandbox turns that
// into the outcome's set-up error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sim {

void Check(bool ok, const std::string &what);
void MakeDirs(const std::string &path, mode_t mode = 0755);
void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644, uid_t uid = 0,
               gid_t gid = 0);
std::string ReadFile(const std::string &path);
void BindPath(const std::string &source, const std::string &target, bool readOnly);
// Runs a program and waits for it; a non-zero end is a failure.
void RunProgram(const std::vector<std::string> &argv);
// The same in the directory `cwd`, handing back what it wrote to its output.
std::string RunCapture(const std::vector<std::string> &argv, const std::string &cwd);

bool WriteAll(int fd, const void *data, size_t size);
bool ReadAll(int fd, void *data, size_t size);

// A descriptor handed to another process over a Unix socket (SCM_RIGHTS).
// The one received is close-on-exec; -1 when none came.
bool SendFd(int socket, int fd);
int ReceiveFd(int socket);

}  // namespace sim
