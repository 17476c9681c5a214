/*
 * Helpers that build the sandbox: directories, files, bind mounts, child programs, full reads and
 * writes, and passing a descriptor over a Unix socket. Failures go through Check, which throws
 * std::runtime_error naming the step and strerror(errno), so errno must still hold the failing
 * call's value when Check runs. WriteFile makes missing parents with MakeDirs and writes through
 * WriteAll; BindPath makes its mount point with one of them first. SendFd and ReceiveFd share
 * FdMessage: one data byte plus room for one descriptor.
 */
#include "sandbox_util.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {

void Check(bool ok, const std::string &what) {
    if (!ok) throw std::runtime_error(what + ": " + strerror(errno));
}

// Empty parts are skipped and each step starts from "/", so "a//b/" builds "/a" then "/a/b"; an
// existing level is accepted and keeps its own mode.
void MakeDirs(const std::string &path, mode_t mode) {
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        partial += "/" + part;
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) Check(false, "mkdir " + partial);
    }
}

void WriteFile(const std::string &path, const std::string &content, mode_t mode, uid_t uid, gid_t gid) {
    auto slash = path.rfind('/');
    // A path with no slash, or directly under "/" ("/x"), has no parent to make.
    if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    Check(fd >= 0, "create " + path);
    bool ok = WriteAll(fd, content.data(), content.size());
    // open's mode is cut by the umask and ignored for an existing file, so fchmod sets it exactly;
    // it comes after fchown, which can clear set-id bits.
    ok = ok && fchown(fd, uid, gid) == 0 && fchmod(fd, mode) == 0;
    // close may overwrite errno, which Check reports.
    int saved = errno;
    close(fd);
    errno = saved;
    Check(ok, "write " + path);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Check(false, "read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void BindPath(const std::string &source, const std::string &target, bool readOnly) {
    struct stat st;
    Check(stat(source.c_str(), &st) == 0, "stat " + source);
    // The mount point may already exist, even on a read-only place: binding
    // over "/usr/bin/cksum" puts a stand-in where the program is looked for.
    if (S_ISDIR(st.st_mode)) {
        MakeDirs(target);
    } else if (access(target.c_str(), F_OK) != 0) {
        WriteFile(target, "");
    }
    // MS_REC carries mounts below the source along; the first bind ignores MS_RDONLY, so read-only
    // takes a second, remounting call.
    Check(mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind " + source);
    if (readOnly) {
        Check(mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr) == 0,
              "read-only " + target);
    }
}

void RunProgram(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    Check(pid >= 0, "fork " + argv[0]);
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // argv[0] must be a path: execv does no PATH search. 127 tells a failed exec apart from
        // the program's own codes.
        execv(args[0], args.data());
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) Check(false, "wait " + argv[0]);
    }
    // Death by a signal fails too; EIO gives the message a reason, since errno says nothing here.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = EIO;
        Check(false, argv[0] + " failed");
    }
}

std::string RunCapture(const std::vector<std::string> &argv, const std::string &cwd) {
    int out[2];
    // Close-on-exec drops the original ends in the child, leaving only the dup2 copy on its
    // output.
    Check(pipe2(out, O_CLOEXEC) == 0, "pipe for " + argv[0]);
    pid_t pid = fork();
    Check(pid >= 0, "fork " + argv[0]);
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) dup2(null, 2);
        dup2(out[1], 1);
        // 126 marks a failed chdir, distinct from 127 for a failed exec.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // Without closing the parent's write end, read would never see end of file.
    close(out[1]);
    std::string text;
    char buf[65536];
    // The output is drained before waitpid, so a child filling the pipe cannot block while the
    // parent waits for it.
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    close(out[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) Check(false, "wait " + argv[0]);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = EIO;
        Check(false, argv[0] + " failed with status " + std::to_string(status));
    }
    return text;
}

// Loops over short writes; a zero-byte write counts as failure, and size 0 succeeds at once.
bool WriteAll(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool ReadAll(int fd, void *data, size_t size) {
    char *p = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

namespace {

// One byte that carries a descriptor, as SCM_RIGHTS sends it.
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    // Aligned so the CMSG macros can lay a cmsghdr over it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};

    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    // msg points into this object's own fields, so a copy would still point at the original.
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;
    ~FdMessage() = default;
};

}  // namespace

bool SendFd(int socket, int fd) {
    FdMessage m;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
        n = sendmsg(socket, &m.msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

int ReceiveFd(int socket) {
    FdMessage m;
    ssize_t n;
    do {
        n = recvmsg(socket, &m.msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    cmsghdr *c = n == 1 ? CMSG_FIRSTHDR(&m.msg) : nullptr;
    // Only exactly one byte with exactly one SCM_RIGHTS descriptor is accepted; anything else
    // returns -1.
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

}  // namespace sim
