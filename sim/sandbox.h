// The simulated appliance: a throw-away root file system in private
// namespaces, laid out like the appliance's, in which the library and the
// updater run with their fixed absolute paths without touching the host.
#pragma once

#include <errno.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "controller.h"
#include "flash_chip.h"

namespace sim {

struct FileSpec {
    std::string path;  // absolute, inside the sandbox; parents are created
    std::string content;
    mode_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;
};

enum class FsKind { None, Tmpfs, Ext2, Ext3, Ext4 };

struct Volume {
    std::string mountPoint;  // "/volume1"
    unsigned long long sizeBytes = 64ull << 20;
    bool readOnly = false;
    // Ext kinds live on a loop device whose node is `device` ("/dev/sdb1").
    FsKind fs = FsKind::Tmpfs;
    std::string device;
    // What the mount table shows for this mount in place of the kernel's
    // words, for states the host cannot produce: options "rw,corrupt", type
    // "fuse.glusterfs". Empty: as mounted.
    std::string shownOptions;
    std::string shownType;
};

// A block-device node of the appliance ("/dev/md0") backed by a loop device,
// optionally holding a fresh file system; not mounted.
struct BlockDevice {
    std::string path;
    unsigned long long sizeBytes = 16ull << 20;
    FsKind fs = FsKind::None;
    // What the new file system holds: path inside it -> content.
    std::map<std::string, std::string> files;
    // Of an ext kind: the file system is made holding as well files of
    // filler ("filler", "pad.<n>") that leave exactly this many bytes free
    // as statfs counts them, as an image builder fills it, ext4's reserved
    // clusters included. A whole number of the file system's blocks.
    std::optional<unsigned long long> freeBytes;
};

// One answer of the partitioning tool: the line it prints first for
// "-l -uS -N<number> <disk>".
struct Partition {
    std::string disk;  // "/dev/sda"
    int number;
    std::string line;  // "/dev/sda1  63  1000  938  fd  Linux raid autodetect"
};

// A host path made visible inside the sandbox (read-only unless asked).
struct Bind {
    std::string hostPath;
    std::string sandboxPath;
    bool readOnly = true;
};

struct User {
    std::string name;
    uid_t uid;
    gid_t gid;
};

struct Group {
    std::string name;
    gid_t gid;
    std::vector<std::string> members;
};

// One description of the appliance a test or the demo runs against.
struct Scenario {
    // Lines of "/etc.defaults/tarqinfo.conf" as key="value"; none: no file.
    std::map<std::string, std::string> modelConf;
    std::vector<FileSpec> files;
    std::vector<Volume> volumes;
    std::vector<Bind> binds;
    // Entries of the password and group databases besides root.
    std::vector<User> users;
    std::vector<Group> groups;
    bool installed = true;  // "/initrd" exists on an installed system
    std::vector<BlockDevice> blockDevices;
    std::vector<Partition> partitions;
    // Further mount-table lines ("none /volume1/@x aufs rw 0 0"). With these
    // or with a volume's shown words, the body sees a copy of the mount table
    // taken when it starts: mounts it makes later are not listed.
    std::vector<std::string> extraMountLines;
    // The boot flash at "/dev/mtd0".. ; none: no flash devices.
    std::optional<Flash> flash;
    // The kernel's call 405, which reserves (argument 1) and releases (0)
    // the flash driver's buffer: 0 succeeds, anything else is the errno it
    // fails with. ENOSYS is a kernel without it.
    int flashBufferReserve = ENOSYS;
    int flashBufferRelease = ENOSYS;
    // The hardware controller at "/dev/tarqbios" and its serial line
    // "/dev/ttyS1"; none: neither exists.
    std::optional<Controller> controller;
};

struct LogLine {
    int priority;         // facility | level, as sent
    std::string message;  // the text after the sender's tag
    bool operator==(const LogLine &) const = default;
};

struct Outcome {
    int waitStatus = -1;       // of the program or body, as waitpid gives it
    std::string setupError;    // non-empty when the sandbox itself failed
    std::vector<LogLine> syslog;
    FlashState flash;          // when the scenario has a flash
    ControllerState controller;  // when the scenario has a controller

    bool Exited() const;
    int ExitCode() const;      // -1 unless it exited
    bool HasLog(int priority, const std::string &message) const;
    std::string Describe() const;
};

// Runs body in a fresh sandbox, as root, in a process of its own; its result
// is the process's exit status. Everything the sandbox made is gone when this
// returns, also when the body crashed.
Outcome RunInSandbox(const Scenario &scenario, const std::function<int()> &body);

// Runs a program inside the sandbox with the given argument vector.
Outcome RunProgramInSandbox(const Scenario &scenario, const std::vector<std::string> &argv);

}  // namespace sim
