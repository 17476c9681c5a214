// What the fuzz targets share: a mount namespace of their own, in which the
// fixed paths the library uses ("/tmp/...", "/sbin/sfdisk", "/usr/bin/cksum")
// belong to the fuzzing process alone, its log lines reach no system log, and
// every file it makes is gone when it ends; and the few file helpers the
// targets need.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

// What the stand-in for "/sbin/sfdisk" prints: the target writes each input
// there, inside its private "/tmp".
inline constexpr char kSfdiskOutput[] = "/tmp/sfdisk.out";

[[noreturn]] inline void SetupFailed(const char *what, const char *detail) {
    fprintf(stderr, "fuzz target setup: %s%s%s\n", what, detail != nullptr ? ": " : "",
            detail != nullptr ? detail : "");
    exit(2);
}

inline void WriteTextFile(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) SetupFailed(path, strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) SetupFailed(path, strerror(errno));
        done += size_t(n);
    }
    close(fd);
}

inline void WriteFile(const std::string &path, std::string_view bytes) {
    WriteTextFile(path.c_str(), std::string(bytes));
}

// Root may make a mount namespace directly; anyone else through a user
// namespace of their own, where they are root.
inline void UnshareMounts() {
    if (unshare(CLONE_NEWNS) == 0) return;
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        SetupFailed("no mount namespace of our own (run as root, or allow user namespaces)", strerror(errno));
    }
    WriteTextFile("/proc/self/setgroups", "deny");
    WriteTextFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteTextFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

inline bool UnderTmp(std::string_view path) { return path == "/tmp" || path.starts_with("/tmp/"); }

inline bool Within(std::string_view path, std::string_view dir) {
    return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

// The private "/tmp" hides whatever the host keeps there. The working
// directory is carried into it (below), so a corpus or a finding under it
// stays reachable; anything else below the host's "/tmp" would vanish with
// the process.
inline void RefuseHostTmp(const char *path, const std::string &cwd) {
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr) return;
    if (UnderTmp(real) && !Within(real, cwd)) {
        SetupFailed("keep the corpus and the findings outside /tmp, or inside the working directory", real);
    }
}

// Creates dir and its missing parents (in the private "/tmp").
inline void MakeDirs(const std::string &dir) {
    for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        if (mkdir(dir.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) {
            SetupFailed(dir.c_str(), strerror(errno));
        }
    }
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) SetupFailed(dir.c_str(), strerror(errno));
}

// Enters the private mount namespace; argc and argv are libFuzzer's, whose
// paths are checked first. A working directory below the host's "/tmp" (a
// checkout there) is bound in at the same path.
inline void EnterPrivateRoot(int argc, char **argv) {
    char cwdText[PATH_MAX];
    if (getcwd(cwdText, sizeof cwdText) == nullptr) SetupFailed("working directory", strerror(errno));
    const std::string cwd(cwdText);
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (!arg.starts_with("-")) {
            RefuseHostTmp(argv[i], cwd);
        } else if (arg.starts_with("-artifact_prefix=") || arg.starts_with("-exact_artifact_path=")) {
            std::string path(arg.substr(arg.find('=') + 1));
            std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
            RefuseHostTmp(dir.empty() ? "." : dir.c_str(), cwd);
        }
    }
    UnshareMounts();
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) SetupFailed("private mounts", strerror(errno));
    const bool keepCwd = UnderTmp(cwd);
    int cwdFd = keepCwd ? open(".", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (keepCwd && cwdFd < 0) SetupFailed("working directory", strerror(errno));
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=512m") != 0) {
        SetupFailed("private /tmp", strerror(errno));
    }
    if (keepCwd) {
        MakeDirs(cwd);
        std::string source = "/proc/self/fd/" + std::to_string(cwdFd);
        if (mount(source.c_str(), cwd.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 || chdir(cwd.c_str()) != 0) {
            SetupFailed(cwd.c_str(), strerror(errno));
        }
        close(cwdFd);
    }
    // Millions of inputs would each log a line or more.
    struct stat st;
    if (stat("/dev/log", &st) == 0 && mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
        fprintf(stderr, "fuzz target setup: /dev/log stays: %s\n", strerror(errno));
    }
}

inline void CopyFile(const char *from, const char *to, mode_t mode) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) SetupFailed(from, strerror(errno));
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) SetupFailed(to, strerror(errno));
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        if (write(out, buf, size_t(n)) != n) SetupFailed(to, strerror(errno));
    }
    if (n < 0) SetupFailed(from, strerror(errno));
    close(in);
    close(out);
}

// Puts `program` at the fixed path `fixedPath` for this process and its
// children: over the file that is there, or, where there is none, in a
// private directory laid over the one that should hold it.
inline void PlaceProgram(const char *fixedPath, const char *program) {
    struct stat st;
    if (stat(fixedPath, &st) == 0 && S_ISREG(st.st_mode)) {
        if (mount(program, fixedPath, nullptr, MS_BIND, nullptr) != 0) SetupFailed(fixedPath, strerror(errno));
        return;
    }
    std::string path(fixedPath);
    std::string dir = path.substr(0, path.rfind('/'));
    std::string name = path.substr(path.rfind('/') + 1);
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) == nullptr) SetupFailed(dir.c_str(), strerror(errno));
    if (mount("tmpfs", real, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m") != 0) {
        SetupFailed(real, strerror(errno));
    }
    CopyFile(program, (std::string(real) + "/" + name).c_str(), 0755);
}

// A fresh directory in the private "/tmp".
inline std::string ScratchDir() {
    char dir[] = "/tmp/fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) SetupFailed("scratch directory", strerror(errno));
    return dir;
}

// The input up to the first `separator` and the rest after it; without a
// separator, all of it and nothing.
inline std::pair<std::string_view, std::string_view> SplitAt(std::string_view input, char separator) {
    size_t at = input.find(separator);
    if (at == std::string_view::npos) return {input, {}};
    return {input.substr(0, at), input.substr(at + 1)};
}

// A piece of the input as a C string: cut at its first NUL, as a C caller
// would pass it.
inline std::string CString(std::string_view piece) { return std::string(piece.substr(0, piece.find('\0'))); }

// Results shown when FUZZ_TRACE is set, to see which paths a seed reaches:
// FUZZ_TRACE=1 ./target -runs=0 corpus/<target>
#define FUZZ_TRACE(...)                                 \
    do {                                                \
        static const bool on = getenv("FUZZ_TRACE");    \
        if (on) fprintf(stderr, "trace: " __VA_ARGS__); \
    } while (0)

// A finding that is no crash of its own: a result that contradicts what the
// function promises. Reported and ended like a crash.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);       \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

}  // namespace fuzz
