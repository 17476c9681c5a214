// Helpers shared by the process module's tests.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tarqsdk/error.h"
#include "test_util.h"

namespace proctest {

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    chmod(path.c_str(), mode);
}

// Waits for a file that another process writes in one piece; gives up after
// about a minute, which only a hung child reaches.
inline bool WaitForContent(const std::string &path, const std::string &content) {
    for (int i = 0; i < 6000; ++i) {
        if (ReadFile(path) == content) return true;
        usleep(10000);
    }
    return false;
}

using tarqtest::HangGuard;

inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Runs fn in a forked child and hands back the text it returned.
using tarqtest::InChild;

// The process's open descriptors and what each leads to (readlink of
// /proc/self/fd), leaving out the one that reads the list; with
// inheritableOnly, only those an exec keeps.
inline std::map<int, std::string> OpenFds(bool inheritableOnly = false) {
    std::map<int, std::string> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // NOLINTNEXTLINE(cert-err34-c): the names in /proc/self/fd are descriptor numbers
        int fd = atoi(e->d_name);
        if (fd == dirfd(dir)) continue;
        if (inheritableOnly && (fcntl(fd, F_GETFD) & FD_CLOEXEC)) continue;
        char target[4096];
        ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
        fds[fd] = n < 0 ? "?" : std::string(target, size_t(n));
    }
    closedir(dir);
    return fds;
}

// "fd=target" lines in the order of the numbers.
inline std::string FdText(const std::map<int, std::string> &fds) {
    std::string text;
    for (const auto &[fd, target] : fds) text += std::to_string(fd) + "=" + target + "\n";
    return text;
}

inline std::string Hex(int code) {
    char text[16];
    snprintf(text, sizeof text, "0x%04x", code);
    return text;
}

// A value the library never records, to show that a call recorded nothing.
inline void ClearLastError() { VORNErrorSet(0x7700, "none", 0); }

}  // namespace proctest
