// Whole update runs of the real program against patches made to attack it:
// the run, and what it left on the appliance, compared with what was there
// before it started.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appliance.h"
#include "patch.h"
#include "sandbox_test.h"
#include "test_util.h"

namespace hostile {

// What one path of the sandbox is: its kind, permissions and owner, and its
// contents (a file's bytes, a link's text; nothing for a directory).
struct Node {
    char kind = '?';  // f d l b c p s
    mode_t mode = 0;
    uid_t uid = 0;
    std::string content;
    bool operator==(const Node &) const = default;
};
using Tree = std::map<std::string, Node>;

// Places whose contents are not the appliance's: the kernel's views, the
// devices, the host's programs bound in read-only, the simulator's own state.
inline bool Skipped(const std::string &path) {
    static const std::set<std::string> skipped = {"/proc", "/dev", "/sys", "/run/sim", "/bin",
                                                  "/lib", "/lib32", "/lib64", "/libx32"};
    if (skipped.count(path)) return true;
    // "/usr" is the host's, bound in piece by piece; "/usr/tarq" is the
    // appliance's own.
    return path.rfind("/usr/", 0) == 0 && path != "/usr/tarq" && path.rfind("/usr/tarq/", 0) != 0;
}

inline void Walk(const std::string &path, Tree &tree) {
    struct stat st;
    if (lstat(path.empty() ? "/" : path.c_str(), &st) != 0) return;
    Node node;
    node.mode = st.st_mode & 07777;
    node.uid = st.st_uid;
    if (S_ISREG(st.st_mode)) {
        node.kind = 'f';
        node.content = tarqtest::ReadFileText(path);
    } else if (S_ISLNK(st.st_mode)) {
        node.kind = 'l';
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        node.content.assign(target, n > 0 ? size_t(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
        node.kind = 'd';
    } else {
        node.kind = S_ISBLK(st.st_mode) ? 'b' : S_ISCHR(st.st_mode) ? 'c' : S_ISFIFO(st.st_mode) ? 'p' : 's';
    }
    tree[path.empty() ? "/" : path] = node;
    if (node.kind != 'd') return;
    DIR *dir = opendir(path.empty() ? "/" : path.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const auto &name : names) {
        std::string child = path + "/" + name;
        if (!Skipped(child)) Walk(child, tree);
    }
}

// Every path under root ("" for the whole sandbox) with what it holds.
inline Tree Snapshot(const std::string &root = "") {
    Tree tree;
    Walk(root, tree);
    return tree;
}

// The paths added, removed or changed between two snapshots.
inline std::vector<std::string> Changed(const Tree &before, const Tree &after) {
    std::vector<std::string> changed;
    for (const auto &[path, node] : after) {
        auto old = before.find(path);
        if (old == before.end() || !(old->second == node)) changed.push_back(path);
    }
    for (const auto &[path, node] : before) {
        if (!after.count(path)) changed.push_back(path);
    }
    return changed;
}

inline bool Under(const std::string &path, const std::string &dir) {
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

inline std::string BaseName(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Regular files at the top of a file system on `device`, by name, read with
// the partition mounted read-only at `at`; every path of it goes to `tree`
// as well (prefixed with `at`) when one is given.
inline std::map<std::string, std::string> DeviceFiles(const char *device, const char *type, const std::string &at,
                                                      Tree *tree = nullptr) {
    std::map<std::string, std::string> files;
    mkdir(at.c_str(), 0755);
    if (mount(device, at.c_str(), type, MS_RDONLY, nullptr) != 0) {
        ADD_FAILURE() << "mount " << device << ": " << strerror(errno);
        return files;
    }
    Tree all = Snapshot(at);
    for (const auto &[path, node] : all) {
        if (node.kind == 'f' && path.rfind('/') == at.size()) files[BaseName(path)] = node.content;
    }
    if (tree != nullptr) tree->insert(all.begin(), all.end());
    umount(at.c_str());
    rmdir(at.c_str());
    return files;
}

// The progress file's line up to its second colon; the spaces behind it are
// padding.
inline std::string ProgressLine(const std::string &progress) {
    size_t second = progress.find(':', 2);
    return second == std::string::npos ? progress : progress.substr(0, second + 1);
}

// The places a run writes outside the volume: the status files, the update
// log, the verifier's reference, the collecting files, the mount points and
// the mount tool's own record, the dual-head marker, the pre-check's answer,
// and what the simulated patch tool records.
inline bool WritableOutsideVolume(const std::string &path) {
    static const char *const named[] = {
        "/tmp/update.progress",    "/tmp/update.message",       "/var/log/tarqupdate.log",
        "/tmp/cksum.tmp",          "/tmp/checksum.tarq.tmp",    "/tmp/checksum.tarq.recover",
        "/tmp/bootmnt",            "/tmpRoot",                  "/tmp/.dualhead",
        "/tmp/.not.dualhead",      "/tmp/customized_reason",    sim::kPatchToolRecord,
        // The directory of the run's record, which a run that ended whole leaves empty.
        "/var/lib/tarqupdate",
    };
    for (const char *place : named) {
        if (path == place) return true;
    }
    // Where "/bin/mount" keeps what it mounted.
    return Under(path, "/run/mount");
}

// One update run of the real program against a patch.
struct Attack {
    sim::Appliance appliance;
    sim::Patch patch;
    std::string volume = "/volume1";
    std::vector<std::string> args;
    std::string argv0;          // empty: "<patch dir>/updater"
    std::string startDir = "/";  // the working directory the program starts in
    int reserve = ENOSYS;       // the kernel's answers to the flash-buffer call
    int release = ENOSYS;
    std::vector<sim::FileSpec> files;  // further files of the appliance
    std::function<void()> plant;       // inside the sandbox, before the "before"
    std::function<void()> ended;       // inside, as soon as the program has ended
    bool hangGuard = false;            // the run could wait on a FIFO for ever

    explicit Attack(bool emmc = true, const std::string &dir = "/volume1/upd@te") {
        appliance.emmcBoot = emmc;
        appliance.volumes = {{volume, 256ull << 20}};
        appliance.blockDevices.push_back({"/dev/sda1", 32ull << 20, sim::FsKind::Ext4});
        // The patch builder writes "VERSION" with the other files.
        appliance.hasPatchVersion = false;
        patch = sim::DefaultPatch(appliance.patch);
        patch.dir = dir;
        patch.program = UPDATER_PROGRAM;
        // The boot partition's ramdisk is checked under its own name, which
        // no image of the patch replaces: the patch lists it as it is.
        if (emmc) patch.files["rd.gz"] = sim::OldBootImages().at("rd.gz");
        // Made here, on the host, where the checksum tool lies.
        if (emmc) oldEmmc = sim::EmmcBootPartition().files;
    }

    // The files of the eMMC boot partition before the run.
    std::map<std::string, std::string> oldEmmc;

    sim::Scenario ToScenario() const {
        sim::Scenario s = appliance.ToScenario();
        for (auto &patchFile : sim::BuildPatch(patch)) s.files.push_back(patchFile);
        s.flashBufferReserve = reserve;
        s.flashBufferRelease = release;
        for (const auto &f : files) s.files.push_back(f);
        return s;
    }

    std::string Argv0() const { return argv0.empty() ? patch.dir + "/updater" : argv0; }
};

// What a run left, read inside the sandbox after the program ended.
struct Left {
    int status = -1;
    std::string progress;
    std::string message;
    std::string log;
    Tree before;  // the sandbox, after the planting
    Tree after;
    std::map<std::string, std::string> emmc;       // the eMMC boot partition's files
    std::map<std::string, std::string> migration;  // "/.tarq/patch" on the system partition
    Tree partitions;                               // every path of both, after the run
};

// Runs the program as the attack says and hands what it left to `check`,
// still inside the sandbox.
inline sim::Outcome Run(const Attack &a, const std::function<void(const Left &)> &check) {
    return tarqtest::RunSandboxed(a.ToScenario(), [&] {
        std::optional<tarqtest::HangGuard> guard;
        if (a.hangGuard) guard.emplace();
        if (a.plant) a.plant();
        Left left;
        left.before = Snapshot();
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            if (chdir(a.startDir.c_str()) != 0) _exit(126);
            tarqtest::ExecInChild(a.patch.dir + "/updater", a.Argv0(), a.args);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (a.ended) a.ended();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        left.status = WEXITSTATUS(status);
        left.after = Snapshot();
        left.progress = tarqtest::ReadFileText("/tmp/update.progress");
        left.message = tarqtest::ReadFileText("/tmp/update.message");
        left.log = tarqtest::ReadFileText("/var/log/tarqupdate.log");
        if (a.appliance.emmcBoot) left.emmc = DeviceFiles("/dev/sda4", "ext2", "/mnt-emmc", &left.partitions);
        Tree system;
        DeviceFiles("/dev/sda1", "ext4", "/mnt-system", &system);
        for (const auto &[path, node] : system) {
            if (node.kind == 'f' && path.rfind("/mnt-system/.tarq/patch/", 0) == 0) {
                left.migration[path.substr(strlen("/mnt-system/.tarq/patch/"))] = node.content;
            }
        }
        left.partitions.insert(system.begin(), system.end());
        check(left);
    });
}

// No command that a name of the patch spelt out has run: the attacks all
// create files whose names begin with "pwned", and none has appeared, on
// the appliance's places nor on its partitions.
inline void ExpectNoCommandRan(const Left &left) {
    for (const auto *tree : {&left.after, &left.partitions}) {
        for (const auto &[path, node] : *tree) {
            if (BaseName(path).rfind("pwned", 0) == 0 && !left.before.count(path)) {
                ADD_FAILURE() << "a command of the patch ran: " << path << " exists";
            }
        }
    }
}

// Nothing was written outside the volume but the run's own places.
inline void ExpectNothingWrittenOutside(const Left &left, const std::string &volume) {
    for (const auto &path : Changed(left.before, left.after)) {
        if (!Under(path, volume) && !WritableOutsideVolume(path)) ADD_FAILURE() << "written outside: " << path;
    }
}

// The volume holds what it held, but for what a failed run keeps there:
// the boot-image backups, the flash backups of a run that ended without
// the rollback, and the staging's checksum file.
inline void ExpectVolumeAsItWas(const Left &left, const std::string &volume, const std::string &patchDir) {
    for (const auto &path : Changed(left.before, left.after)) {
        if (!Under(path, volume)) continue;
        if (Under(path, volume + "/tarqb@ckup") || Under(path, patchDir + "/b@ckup") ||
            path == volume + "/checksum.tarq") {
            continue;
        }
        ADD_FAILURE() << "the volume changed at " << path;
    }
}

}  // namespace hostile
