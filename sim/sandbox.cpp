#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "controller.h"
#include "flash_device.h"
#include "loop_device.h"
#include "msys_supervisor.h"
#include "sandbox_util.h"
#include "seccomp_arch.h"
#include "sim_paths.h"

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
// Where the copy of the mount table lies when the scenario edits it.
constexpr char kShownMounts[] = "/run/sim/mounts";
// Where the flash's file system is mounted before its files are bound at
// "/dev/mtd<n>".
constexpr char kFlashMount[] = "/run/sim/flash";

std::string InRoot(const std::string &path) { return std::string(kRoot) + path; }

// Host paths that the sandbox binds may lie under the directory its root
// covers (a build tree in /tmp): each is held open before the root is
// mounted and bound through its descriptor.
std::string Pin(const std::string &hostPath) {
    int fd = open(hostPath.c_str(), O_PATH | O_CLOEXEC);
    Check(fd >= 0, "open " + hostPath);
    return "/proc/self/fd/" + std::to_string(fd);
}

struct PinnedSources {
    std::vector<std::string> standIns;  // in the order of kStandIns
    std::vector<std::string> binds;     // in the order of the scenario's binds
};

// Programs of the appliance that the simulation supplies itself, by the
// path the system runs them from.
struct StandIn {
    const char *path;
    const char *program;
};

constexpr StandIn kStandIns[] = {
    {"/sbin/sfdisk", TARQSIM_SFDISK},
#ifdef TARQSIM_CKSUM
    {"/usr/bin/cksum", TARQSIM_CKSUM},
#endif
};

bool HasStandIn(const std::string &path) {
    for (const auto &s : kStandIns) {
        if (path == s.path) return true;
    }
    return false;
}

// /usr comes from the host read-only, entry by entry, so that places such as
// "/usr/tarq" can be writable directories of the sandbox's own. "/sbin" is a
// directory of links into the host's, so stand-ins can take single names.
void LayOutSystem() {
    MakeDirs(InRoot("/usr"));
    DIR *usr = opendir("/usr");
    Check(usr != nullptr, "open /usr");
    while (dirent *entry = readdir(usr)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string host = "/usr/" + name;
        struct stat st;
        if (lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) BindPath(host, InRoot(host), true);
    }
    closedir(usr);
    for (const char *top : {"/bin", "/lib", "/lib32", "/lib64", "/libx32"}) {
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
    MakeDirs(InRoot("/sbin"));
    for (const char *dir : {"/sbin", "/usr/sbin"}) {
        DIR *sbin = opendir(dir);
        if (sbin == nullptr) continue;
        while (dirent *entry = readdir(sbin)) {
            std::string name = entry->d_name;
            std::string link = InRoot("/sbin/" + name);
            if (name == "." || name == ".." || HasStandIn("/sbin/" + name) || access(link.c_str(), F_OK) == 0) {
                continue;
            }
            // With /sbin a link to /usr/sbin both list the same names; a host
            // entry whose own link dangles passes the test above twice.
            Check(symlink((std::string(dir) + "/" + name).c_str(), link.c_str()) == 0 || errno == EEXIST,
                  "symlink " + link);
        }
        closedir(sbin);
    }
    for (const char *dir : {"/etc", "/etc.defaults", "/var/lib", "/var/log", "/var/packages", "/var/run", "/run/sim",
                            "/usr/tarq", "/proc", "/root"}) {
        MakeDirs(InRoot(dir));
    }
    MakeDirs(InRoot("/tmp"), 01777);
    Check(chmod(InRoot("/tmp").c_str(), 01777) == 0, "chmod /tmp");
}

void LayOutDev() {
    std::string dev = InRoot("/dev");
    MakeDirs(dev);
    Check(mount("tarq-dev", dev.c_str(), "tmpfs", MS_NOSUID, "mode=0755") == 0, "mount /dev");
    for (const char *node : {"null", "zero", "full", "random", "urandom", "tty", "fuse"}) {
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

// The part of the scenario that needs the host's view: tmpfs volumes, loop
// devices and their nodes, binds of host paths. The loop devices stay
// attached as long as the returned objects live.
std::vector<std::unique_ptr<LoopDevice>> LayOutOuterScenario(const Scenario &s, const PinnedSources &pinned) {
    std::vector<std::unique_ptr<LoopDevice>> loops;
    auto makeNode = [&](const std::string &path, unsigned long long size, FsKind fs,
                        const std::string &contents = "", std::optional<unsigned long long> freeBytes = {}) {
        loops.push_back(std::make_unique<LoopDevice>(size, fs, contents, freeBytes));
        std::string node = InRoot(path);
        MakeDirs(node.substr(0, node.rfind('/')));
        Check(mknod(node.c_str(), S_IFBLK | 0660, loops.back()->Rdev()) == 0, "mknod " + path);
    };
    for (const auto &v : s.volumes) {
        std::string target = InRoot(v.mountPoint);
        MakeDirs(target);
        if (v.fs == FsKind::Tmpfs) {
            std::string opts = "size=" + std::to_string(v.sizeBytes) + ",mode=0755";
            Check(mount("tmpfs", target.c_str(), "tmpfs", 0, opts.c_str()) == 0, "mount " + v.mountPoint);
        } else {
            if (v.device.empty()) {
                errno = EINVAL;
                Check(false, "volume " + v.mountPoint + " on a disk needs a device");
            }
            makeNode(v.device, v.sizeBytes, v.fs);
        }
    }
    for (const auto &d : s.blockDevices) {
        if (d.files.empty() && !d.freeBytes) {
            makeNode(d.path, d.sizeBytes, d.fs);
            continue;
        }
        // The file system is made from a directory of its contents, laid
        // out in the sandbox's root and gone again before anything runs.
        std::string contents = InRoot("/run/sim/disk");
        MakeDirs(contents);
        for (const auto &[name, content] : d.files) WriteFile(contents + "/" + name, content);
        makeNode(d.path, d.sizeBytes, d.fs, contents, d.freeBytes);
        RunProgram({"/bin/rm", "-rf", contents});
    }
    for (size_t i = 0; i < std::size(kStandIns); ++i) BindPath(pinned.standIns[i], InRoot(kStandIns[i].path), true);
    for (size_t i = 0; i < s.binds.size(); ++i) {
        BindPath(pinned.binds[i], InRoot(s.binds[i].sandboxPath), s.binds[i].readOnly);
    }
    return loops;
}

// The flash devices stand where the appliance has them, as plain names.
void StartFlash(FlashDevice &flash) {
    flash.Start(kFlashMount);
    for (int n = 0; n < flash.DeviceCount(); ++n) {
        std::string name = "/mtd" + std::to_string(n);
        WriteFile("/dev" + name, "", 0600);
        BindPath(kFlashMount + name, "/dev" + name, false);
    }
}

// The part that is done from inside the new root, so that mounts name their
// devices by the appliance's paths: disk volumes, files, read-only volumes.
void LayOutInnerScenario(const Scenario &s) {
    for (const auto &v : s.volumes) {
        if (v.fs == FsKind::Tmpfs) continue;
        Check(mount(v.device.c_str(), v.mountPoint.c_str(), ExtTypeName(v.fs), 0, nullptr) == 0,
              "mount " + v.device);
    }
    if (!s.modelConf.empty()) {
        std::string text;
        for (const auto &[key, value] : s.modelConf) text += key + "=\"" + value + "\"\n";
        WriteFile("/etc.defaults/tarqinfo.conf", text);
    }
    if (s.installed) MakeDirs("/initrd");
    std::string table;
    for (const auto &p : s.partitions) table += p.disk + " " + std::to_string(p.number) + " " + p.line + "\n";
    WriteFile(kPartitionTable, table);
    for (const auto &f : s.files) WriteFile(f.path, f.content, f.mode, f.uid, f.gid);
    // Read-only volumes get their files first, then lose write access.
    for (const auto &v : s.volumes) {
        if (!v.readOnly) continue;
        Check(mount(nullptr, v.mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0,
              "read-only " + v.mountPoint);
    }
}

bool EditsMountTable(const Scenario &s) {
    if (!s.extraMountLines.empty()) return true;
    for (const auto &v : s.volumes) {
        if (!v.shownOptions.empty() || !v.shownType.empty()) return true;
    }
    return false;
}

// Gives the calling process a mount table with the scenario's edits: a copy
// of its own, bound over its /proc/<pid>/mounts (which "/proc/mounts" and
// "/proc/self/mounts" lead to). Programs it execs keep the pid and the copy.
void ShowEditedMountTable(const Scenario &s) {
    std::istringstream current(ReadFile("/proc/self/mounts"));
    std::string shown, line;
    while (std::getline(current, line)) {
        std::istringstream words(line);
        std::string device, mountPoint, type, options, rest;
        words >> device >> mountPoint >> type >> options;
        std::getline(words, rest);
        for (const auto &v : s.volumes) {
            if (v.mountPoint != mountPoint) continue;
            if (!v.shownType.empty()) type = v.shownType;
            if (!v.shownOptions.empty()) options = v.shownOptions;
        }
        shown += device + " " + mountPoint + " " + type + " " + options + rest + "\n";
    }
    for (const auto &extra : s.extraMountLines) shown += extra + "\n";
    WriteFile(kShownMounts, shown, 0444);
    std::string own = "/proc/" + std::to_string(getpid()) + "/mounts";
    Check(mount(kShownMounts, own.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind " + own);
}

// The kernel's call 405 answers as the scenario says, for the body and every
// program it starts: always by this filter, ENOSYS included, because the
// number is the appliance kernel's own call and another kernel may have a
// call of its own there (on 32-bit ARM, clock_adjtime64).
bool FilterFlashBufferCall(const Scenario &s) {
    constexpr uint32_t kFlashBufferCall = 405;
    auto answer = [](int error) { return SECCOMP_RET_ERRNO | (uint32_t(error) & SECCOMP_RET_DATA); };
    // A kernel without the call refuses it whatever its argument.
    bool absent = s.flashBufferReserve == ENOSYS && s.flashBufferRelease == ENOSYS;
    std::vector<sock_filter> filter = SeccompFilter({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFlashBufferCall, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, answer(s.flashBufferReserve)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, answer(s.flashBufferRelease)),
        BPF_STMT(BPF_RET | BPF_K, answer(absent ? ENOSYS : EINVAL)),
    });
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

void SendSetupError(int fd, const std::string &text) {
    int32_t marker = kSetupMarker;
    int32_t length = int32_t(text.size());
    WriteAll(fd, &marker, sizeof marker);
    WriteAll(fd, &length, sizeof length);
    WriteAll(fd, text.data(), text.size());
}

// The text that follows a set-up marker.
std::string ReadSetupError(int fd) {
    int32_t length = 0;
    ReadAll(fd, &length, sizeof length);
    std::string text(size_t(length > 0 ? length : 0), '\0');
    if (!ReadAll(fd, text.data(), text.size())) text.clear();
    return text;
}

// "<PRI>Mmm dd hh:mm:ss tag: message" as glibc's syslog sends it.
LogLine ParseLogDatagram(const std::string &raw) {
    LogLine line{-1, raw};
    if (raw.size() < 3 || raw[0] != '<') return line;
    size_t close = raw.find('>');
    if (close == std::string::npos) return line;
    // NOLINTNEXTLINE(cert-err34-c): the number syslog itself wrote between "<" and ">"
    line.priority = atoi(raw.c_str() + 1);
    constexpr size_t kStampLength = 16;  // "Dec 12 18:00:00 "
    size_t tagStart = close + 1 + kStampLength;
    size_t colon = raw.find(": ", tagStart);
    line.message = colon == std::string::npos ? raw.substr(std::min(tagStart, raw.size())) : raw.substr(colon + 2);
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

// Pid 1 of the sandbox: enters the root, finishes the scenario, runs the body
// in a child, reaps whatever else ends up in its care, and reports the body's
// wait status. When it ends, the kernel ends every process left in the
// namespace.
[[noreturn]] void RunInit(const Scenario &scenario, FlashDevice *flash, ControllerDevice *controller,
                          const std::function<int()> &body, int statusFd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int msysSupervisor = -1;
    try {
        Check(mount("proc", InRoot("/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0,
              "mount /proc");
        Check(chroot(kRoot) == 0 && chdir("/") == 0, "enter the root");
        LayOutInnerScenario(scenario);
        if (flash != nullptr) StartFlash(*flash);
        if (flash != nullptr && flash->IsMSys()) msysSupervisor = StartMSysSupervisor(*flash);
        if (controller != nullptr) controller->Start();
    } catch (const std::exception &e) {
        SendSetupError(statusFd, e.what());
        _exit(kSetupFailed);
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) _exit(kSetupFailed);
    pid_t worker = fork();
    if (worker < 0) _exit(kSetupFailed);
    if (worker == 0) {
        close(ready[0]);
        umask(022);
        try {
            if (EditsMountTable(scenario)) ShowEditedMountTable(scenario);
        } catch (const std::exception &e) {
            SendSetupError(ready[1], e.what());
            _exit(kSetupFailed);
        }
        close(ready[1]);
        close(statusFd);
        if (!FilterFlashBufferCall(scenario)) _exit(kSetupFailed);
        if (msysSupervisor >= 0 && !InstallMSysFilter(msysSupervisor)) _exit(kSetupFailed);
        int result = body();
#if defined(__SANITIZE_ADDRESS__)
        if (__lsan_do_recoverable_leak_check() != 0 && result == 0) result = 1;
#endif
        fflush(nullptr);
        _exit(result);
    }
    close(ready[1]);
    if (msysSupervisor >= 0) close(msysSupervisor);
    // The worker's own set-up failing is the sandbox's failure, not the body's.
    int32_t marker;
    if (ReadAll(ready[0], &marker, sizeof marker)) {
        SendSetupError(statusFd, ReadSetupError(ready[0]));
        _exit(kSetupFailed);
    }
    close(ready[0]);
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
    if (controller != nullptr) controller->Stop();
    WriteAll(statusFd, &status, sizeof status);
    _exit(0);
}

// The sandbox's outer process: builds the root, starts its init, gathers the
// system log while the init runs, and sends everything to the caller.
[[noreturn]] void RunOuter(const Scenario &scenario, FlashDevice *flash, ControllerDevice *controller,
                           const std::function<int()> &body, int reportFd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int logFd = -1;
    std::vector<std::unique_ptr<LoopDevice>> loops;
    try {
        // Its own System V objects too: a test's semaphores are never the host's.
        Check(unshare(CLONE_NEWNS | CLONE_NEWIPC) == 0, "unshare the mount and IPC namespaces");
        Check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private /");
        PinnedSources pinned;
        for (const auto &standIn : kStandIns) pinned.standIns.push_back(Pin(standIn.program));
        for (const auto &b : scenario.binds) pinned.binds.push_back(Pin(b.hostPath));
        Check(mount("tarq-root", kRoot, "tmpfs", 0, "mode=0755") == 0, "mount root");
        LayOutSystem();
        LayOutDev();
        WriteAccounts(scenario);
        loops = LayOutOuterScenario(scenario, pinned);
        logFd = OpenLogSocket();
        // Only now: the first child forked after this becomes the init of the
        // new pid namespace, and the set-up above runs programs of its own.
        Check(unshare(CLONE_NEWPID) == 0, "unshare the pid namespace");
    } catch (const std::exception &e) {
        SendSetupError(reportFd, e.what());
        _exit(kSetupFailed);
    }

    int statusPipe[2];
    if (pipe2(statusPipe, O_CLOEXEC) != 0) _exit(kSetupFailed);
    pid_t init = fork();
    if (init < 0) _exit(kSetupFailed);
    if (init == 0) {
        close(statusPipe[0]);
        close(reportFd);
        close(logFd);
        RunInit(scenario, flash, controller, body, statusPipe[1]);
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
    if (status == kSetupMarker) {
        SendSetupError(reportFd, ReadSetupError(statusPipe[0]));
        _exit(kSetupFailed);
    }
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
    // Made here, before the sandbox's processes, so that its memory outlives
    // them and the flash can be read back at the end.
    std::unique_ptr<FlashDevice> flash;
    if (scenario.flash) {
        try {
            flash = std::make_unique<FlashDevice>(*scenario.flash);
        } catch (const std::exception &e) {
            outcome.setupError = e.what();
            return outcome;
        }
    }
    std::unique_ptr<ControllerDevice> controller;
    if (scenario.controller) {
        try {
            controller = std::make_unique<ControllerDevice>(*scenario.controller);
        } catch (const std::exception &e) {
            outcome.setupError = e.what();
            return outcome;
        }
    }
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
        RunOuter(scenario, flash.get(), controller.get(), body, report[1]);
    }
    close(report[1]);

    int32_t status;
    if (!ReadAll(report[0], &status, sizeof status)) {
        outcome.setupError = "the sandbox ended without a report";
    } else if (status == kSetupMarker) {
        std::string text = ReadSetupError(report[0]);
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
    if (flash) outcome.flash = flash->State();
    if (controller) outcome.controller = controller->State();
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
