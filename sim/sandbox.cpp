#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_do_recoverable_leak_check(void);
#endif

namespace sim {
namespace {

// The sandbox's root is a tmpfs mounted over this directory in the private
// mount namespace; the host's own directory is never written.
constexpr char kRoot[] = "/tmp";
constexpr int kSetupFailed = 125;
// Sent in place of a wait status when the sandbox could not be built.
constexpr int32_t kSetupMarker = -2;

// Turns a failed system call during set-up into an error naming the step.
void Check(bool ok, const std::string &what) {
    if (!ok) throw std::runtime_error(what + ": " + strerror(errno));
}

std::string InRoot(const std::string &path) { return std::string(kRoot) + path; }

void MakeDirs(const std::string &path, mode_t mode = 0755) {
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        partial += "/" + part;
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) Check(false, "mkdir " + partial);
    }
}

void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644,
               uid_t uid = 0, gid_t gid = 0) {
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    Check(fd >= 0, "create " + path);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            Check(false, "write " + path);
        }
        done += size_t(n);
    }
    Check(fchown(fd, uid, gid) == 0 && fchmod(fd, mode) == 0, "owner of " + path);
    close(fd);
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
    Check(mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
          "bind " + source);
    if (readOnly) {
        Check(mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC,
                    nullptr) == 0,
              "read-only " + target);
    }
}

// /usr comes from the host read-only, entry by entry, so that places such as
// "/usr/tarq" can be writable directories of the sandbox's own.
void LayOutSystem() {
    MakeDirs(InRoot("/usr"));
    DIR *usr = opendir("/usr");
    Check(usr != nullptr, "open /usr");
    while (dirent *entry = readdir(usr)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string host = "/usr/" + name;
        struct stat st;
        if (lstat(host.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) BindPath(host, InRoot(host), true);
    }
    closedir(usr);
    for (const char *top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        struct stat st;
        if (lstat(top, &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(top, target, sizeof target - 1);
            Check(n > 0, std::string("readlink ") + top);
            target[n] = '\0';
            Check(symlink(target, InRoot(top).c_str()) == 0, std::string("symlink ") + top);
        } else if (S_ISDIR(st.st_mode)) {
            BindPath(top, InRoot(top), true);
        }
    }
    for (const char *dir : {"/etc", "/etc.defaults", "/var/log", "/var/packages", "/var/run",
                            "/run", "/usr/tarq", "/proc", "/root"}) {
        MakeDirs(InRoot(dir));
    }
    MakeDirs(InRoot("/tmp"), 01777);
    Check(chmod(InRoot("/tmp").c_str(), 01777) == 0, "chmod /tmp");
}

void LayOutDev() {
    std::string dev = InRoot("/dev");
    MakeDirs(dev);
    Check(mount("tarq-dev", dev.c_str(), "tmpfs", MS_NOSUID, "mode=0755") == 0, "mount /dev");
    for (const char *node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string host = std::string("/dev/") + node;
        if (access(host.c_str(), F_OK) == 0) BindPath(host, dev + "/" + node, false);
    }
    Check(symlink("/proc/self/fd", (dev + "/fd").c_str()) == 0, "symlink /dev/fd");
    Check(symlink("/proc/self/fd/0", (dev + "/stdin").c_str()) == 0, "symlink /dev/stdin");
    Check(symlink("/proc/self/fd/1", (dev + "/stdout").c_str()) == 0, "symlink /dev/stdout");
    Check(symlink("/proc/self/fd/2", (dev + "/stderr").c_str()) == 0, "symlink /dev/stderr");
    MakeDirs(dev + "/shm", 01777);
}

// The system log: a datagram socket at /dev/log, as syslog(3) expects.
int OpenLogSocket() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Check(fd >= 0, "socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = InRoot("/dev/log");
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    Check(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0, "bind /dev/log");
    chmod(path.c_str(), 0666);
    return fd;
}

void WriteAccounts(const Scenario &s) {
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    for (const auto &u : s.users) {
        passwd += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) + "::/:/bin/sh\n";
    }
    std::string group = "root:x:0:\n";
    for (const auto &g : s.groups) {
        group += g.name + ":x:" + std::to_string(g.gid) + ":";
        for (size_t i = 0; i < g.members.size(); ++i) group += (i ? "," : "") + g.members[i];
        group += "\n";
    }
    WriteFile(InRoot("/etc/passwd"), passwd);
    WriteFile(InRoot("/etc/group"), group);
    WriteFile(InRoot("/etc/nsswitch.conf"), "passwd: files\ngroup: files\nshadow: files\n");
    // Programs started inside find their shared libraries as on the host.
    if (access("/etc/ld.so.cache", R_OK) == 0) BindPath("/etc/ld.so.cache", InRoot("/etc/ld.so.cache"), true);
}

void LayOutScenario(const Scenario &s) {
    for (const auto &v : s.volumes) {
        std::string target = InRoot(v.mountPoint);
        MakeDirs(target);
        std::string opts = "size=" + std::to_string(v.sizeBytes) + ",mode=0755";
        Check(mount("tmpfs", target.c_str(), "tmpfs", 0, opts.c_str()) == 0, "mount " + v.mountPoint);
    }
    if (!s.modelConf.empty()) {
        std::string text;
        for (const auto &[key, value] : s.modelConf) text += key + "=\"" + value + "\"\n";
        WriteFile(InRoot("/etc.defaults/tarqinfo.conf"), text);
    }
    if (s.installed) MakeDirs(InRoot("/initrd"));
    for (const auto &f : s.files) WriteFile(InRoot(f.path), f.content, f.mode, f.uid, f.gid);
    for (const auto &b : s.binds) BindPath(b.hostPath, InRoot(b.sandboxPath), b.readOnly);
    // Read-only volumes get their files first, then lose write access.
    for (const auto &v : s.volumes) {
        if (!v.readOnly) continue;
        std::string target = InRoot(v.mountPoint);
        Check(mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0,
              "read-only " + v.mountPoint);
    }
}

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

// "<PRI>Mmm dd hh:mm:ss tag: message" as glibc's syslog sends it.
LogLine ParseLogDatagram(const std::string &raw) {
    LogLine line{-1, raw};
    if (raw.size() < 3 || raw[0] != '<') return line;
    size_t close = raw.find('>');
    if (close == std::string::npos) return line;
    line.priority = atoi(raw.c_str() + 1);
    constexpr size_t kStampLength = 16;  // "Dec 12 18:00:00 "
    size_t tagStart = close + 1 + kStampLength;
    size_t colon = raw.find(": ", tagStart);
    line.message = colon == std::string::npos ? raw.substr(std::min(tagStart, raw.size()))
                                              : raw.substr(colon + 2);
    return line;
}

void DrainLog(int logFd, std::vector<std::string> &messages) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(logFd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        messages.emplace_back(buf, size_t(n));
    }
}

// Pid 1 of the sandbox: runs the body in a child, reaps whatever else ends
// up in its care, and reports the body's wait status. When it returns, the
// kernel ends every process still left in the namespace.
[[noreturn]] void RunInit(const std::function<int()> &body, int statusFd, int logFd) {
    close(logFd);
    if (mount("proc", InRoot("/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
        chroot(kRoot) != 0 || chdir("/") != 0) {
        perror("sandbox: enter root");
        _exit(kSetupFailed);
    }
    pid_t worker = fork();
    if (worker < 0) _exit(kSetupFailed);
    if (worker == 0) {
        close(statusFd);
        umask(022);
        int result = body();
#if defined(__SANITIZE_ADDRESS__)
        if (__lsan_do_recoverable_leak_check() != 0 && result == 0) result = 1;
#endif
        fflush(nullptr);
        _exit(result);
    }
    int status = 0;
    for (;;) {
        int s;
        pid_t done = wait(&s);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) break;
        if (done == worker) {
            status = s;
            break;
        }
    }
    WriteAll(statusFd, &status, sizeof status);
    _exit(0);
}

// The sandbox's outer process: builds the root, starts its init, gathers
// the system log while the init runs, and sends everything to the caller.
[[noreturn]] void RunOuter(const Scenario &scenario, const std::function<int()> &body, int reportFd) {
    int logFd = -1;
    try {
        Check(unshare(CLONE_NEWNS | CLONE_NEWPID) == 0, "unshare");
        Check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private /");
        Check(mount("tarq-root", kRoot, "tmpfs", 0, "mode=0755") == 0, "mount root");
        LayOutSystem();
        LayOutDev();
        WriteAccounts(scenario);
        LayOutScenario(scenario);
        logFd = OpenLogSocket();
    } catch (const std::exception &e) {
        std::string text = e.what();
        int32_t marker = kSetupMarker;
        int32_t length = int32_t(text.size());
        WriteAll(reportFd, &marker, sizeof marker);
        WriteAll(reportFd, &length, sizeof length);
        WriteAll(reportFd, text.data(), text.size());
        _exit(kSetupFailed);
    }

    int statusPipe[2];
    if (pipe2(statusPipe, O_CLOEXEC) != 0) _exit(kSetupFailed);
    pid_t init = fork();
    if (init < 0) _exit(kSetupFailed);
    if (init == 0) {
        close(statusPipe[0]);
        close(reportFd);
        RunInit(body, statusPipe[1], logFd);
    }
    close(statusPipe[1]);

    std::vector<std::string> messages;
    int initStatus = 0;
    for (;;) {
        pollfd p{logFd, POLLIN, 0};
        poll(&p, 1, 20);
        DrainLog(logFd, messages);
        pid_t done = waitpid(init, &initStatus, WNOHANG);
        if (done == init || (done < 0 && errno != EINTR)) break;
    }
    DrainLog(logFd, messages);

    int32_t status = -1;
    if (!ReadAll(statusPipe[0], &status, sizeof status)) status = -1;
    WriteAll(reportFd, &status, sizeof status);
    int32_t count = int32_t(messages.size());
    WriteAll(reportFd, &count, sizeof count);
    for (const auto &m : messages) {
        int32_t length = int32_t(m.size());
        WriteAll(reportFd, &length, sizeof length);
        WriteAll(reportFd, m.data(), m.size());
    }
    _exit(0);
}

}  // namespace

bool Outcome::Exited() const { return setupError.empty() && waitStatus >= 0 && WIFEXITED(waitStatus); }

int Outcome::ExitCode() const { return Exited() ? WEXITSTATUS(waitStatus) : -1; }

bool Outcome::HasLog(int priority, const std::string &message) const {
    for (const auto &line : syslog) {
        if (line.priority == priority && line.message == message) return true;
    }
    return false;
}

std::string Outcome::Describe() const {
    std::ostringstream out;
    if (!setupError.empty()) {
        out << "sandbox set-up failed: " << setupError;
    } else if (waitStatus < 0) {
        out << "no status";
    } else if (WIFEXITED(waitStatus)) {
        out << "exit status " << WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        out << "killed by signal " << WTERMSIG(waitStatus);
    }
    out << "; system log:";
    for (const auto &line : syslog) out << "\n  <" << line.priority << "> " << line.message;
    return out.str();
}

Outcome RunInSandbox(const Scenario &scenario, const std::function<int()> &body) {
    Outcome outcome;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        outcome.setupError = std::string("pipe: ") + strerror(errno);
        return outcome;
    }
    fflush(nullptr);  // the children must not repeat the caller's buffered output
    pid_t outer = fork();
    if (outer < 0) {
        outcome.setupError = std::string("fork: ") + strerror(errno);
        close(report[0]);
        close(report[1]);
        return outcome;
    }
    if (outer == 0) {
        close(report[0]);
        RunOuter(scenario, body, report[1]);
    }
    close(report[1]);

    int32_t status;
    if (!ReadAll(report[0], &status, sizeof status)) {
        outcome.setupError = "the sandbox ended without a report";
    } else if (status == kSetupMarker) {
        int32_t length = 0;
        ReadAll(report[0], &length, sizeof length);
        std::string text(size_t(length > 0 ? length : 0), '\0');
        ReadAll(report[0], text.data(), text.size());
        outcome.setupError = text.empty() ? "unknown failure" : text;
    } else {
        outcome.waitStatus = status;
        int32_t count = 0;
        ReadAll(report[0], &count, sizeof count);
        for (int32_t i = 0; i < count; ++i) {
            int32_t length = 0;
            if (!ReadAll(report[0], &length, sizeof length)) break;
            std::string raw(size_t(length), '\0');
            if (!ReadAll(report[0], raw.data(), raw.size())) break;
            outcome.syslog.push_back(ParseLogDatagram(raw));
        }
    }
    close(report[0]);
    int ignored;
    while (waitpid(outer, &ignored, 0) < 0 && errno == EINTR) {
    }
    return outcome;
}

Outcome RunProgramInSandbox(const Scenario &scenario, const std::vector<std::string> &argv) {
    return RunInSandbox(scenario, [&argv]() -> int {
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        perror(args[0]);
        return 127;
    });
}

}  // namespace sim
