#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "call_watch.h"
#include "sandbox_test.h"
#include "seccomp_filter.h"
#include "tarqsdk.h"
#include "test_util.h"

namespace {

constexpr char kBootMount[] = "/tmp/bootmnt";
constexpr char kEfiMount[] = "/boot/efi";
constexpr char kKernel[] = "kernel image";
constexpr char kLoader[] = "efi loader";

// The key every program of the appliance knows the boot semaphore by: the
// value itself, not the header's name for it.
constexpr key_t kBootSemKey = 0x09335808;

// Waits on other processes are bounded by this; nothing is timed by it. An
// unmount on an emulated ARM machine whose other tests are making and
// mounting their file systems at the same time has taken over 30 s.
constexpr auto kPatience = std::chrono::seconds(180);

sim::Scenario BootDevices(sim::FsKind bootKind = sim::FsKind::Ext2) {
    sim::Scenario s;
    s.blockDevices.push_back({"/dev/tarqboot2", 8ull << 20, bootKind, {{"zImage", kKernel}}});
    s.blockDevices.push_back({"/dev/tarqboot1", 8ull << 20, sim::FsKind::Ext2, {{"bootx64.efi", kLoader}}});
    return s;
}

// The boot semaphore's value, or -1 when the set does not exist.
int SemValue() {
    int id = semget(kBootSemKey, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// Processes blocked waiting for the boot semaphore to rise.
int SemWaiters() {
    int id = semget(kBootSemKey, 1, 0);
    return id < 0 ? 0 : semctl(id, 0, GETNCNT);
}

// The devices mounted at a mount point, in mount-table order.
std::vector<std::string> MountedAt(const std::string &mountPoint) {
    std::vector<std::string> devices;
    std::istringstream table(tarqtest::ReadFileText("/proc/self/mounts"));
    std::string device, point, rest;
    while (table >> device >> point && std::getline(table, rest)) {
        if (point == mountPoint) devices.push_back(device);
    }
    return devices;
}

bool WaitUntil(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The options of what is mounted at a mount point (the last mount there).
std::string MountOptionsAt(const std::string &mountPoint) {
    std::istringstream table(tarqtest::ReadFileText("/proc/self/mounts"));
    std::string device, point, type, options, rest, found;
    while (table >> device >> point >> type >> options && std::getline(table, rest)) {
        if (point == mountPoint) found = options;
    }
    return found;
}

// Log lines with the source line replaced by "#".
std::vector<std::string> BootLog(const sim::Outcome &out) {
    static const std::regex lineNumber(R"(^boot/boot_lock\(\d+\))");
    std::vector<std::string> lines;
    for (const auto &line : out.syslog) {
        if (line.priority == tarqtest::kLogErr) lines.push_back(std::regex_replace(line.message, lineNumber, "boot/boot_lock(#)"));
    }
    return lines;
}

// Another process of the sandbox. It reports each step it reaches as one
// character on a pipe and, where its body asks, waits for the parent's go.
class Peer {
public:
    using Body = std::function<void(Peer &)>;

    explicit Peer(const Body &body) {
        if (pipe2(up_, O_CLOEXEC) != 0 || pipe2(down_, O_CLOEXEC) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(up_[0]);
            close(down_[1]);
            body(*this);
            _exit(0);
        }
        close(up_[1]);
        close(down_[0]);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(up_[0]);
        close(down_[1]);
    }

    // In the peer.
    void Report(char step) {
        if (write(up_[1], &step, 1) != 1) _exit(3);
    }
    void AwaitGo() {
        char c;
        if (read(down_[0], &c, 1) != 1) _exit(4);
    }

    // In the parent: the next step reported, or 0 when none came in time
    // or the peer ended first.
    char Next() {
        pollfd p{up_[0], POLLIN, 0};
        if (poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())) != 1) return 0;
        char c = 0;
        return read(up_[0], &c, 1) == 1 ? c : '\0';
    }
    // Whether the peer has reported nothing further so far.
    bool Silent() {
        pollfd p{up_[0], POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    void Go() {
        char c = 'g';
        if (write(down_[1], &c, 1) != 1) ADD_FAILURE() << "peer gone";
    }
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void Signal(int sig) { kill(pid_, sig); }
    // The peer's exit code, or -1 when it did not end normally in time.
    int Join() {
        int status = 0;
        bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
    pid_t pid_ = -1;
};

char MountStep(int result) { return result == 0 ? 'm' : 'f'; }

// ---- mount and unmount ----

TEST(BootMountTest, MountsTheBootPartitionAndHoldsTheLockUntilTheUnmount) {
    auto out = tarqtest::RunSandboxed(BootDevices(), [] {
        EXPECT_EQ(TARQBootInstallFlagEnabled(), 0);
        ASSERT_EQ(SemValue(), -1);  // nobody made the set yet

        ASSERT_EQ(TARQBootPartitionMount(), 0);
        EXPECT_EQ(MountedAt(kBootMount), std::vector<std::string>{"/dev/tarqboot2"});
        EXPECT_EQ(tarqtest::ReadFileText(std::string(kBootMount) + "/zImage"), kKernel);
        EXPECT_EQ(SemValue(), 0);  // created free and taken at once
        struct semid_ds set {};
        ASSERT_EQ(semctl(semget(kBootSemKey, 1, 0), 0, IPC_STAT, &set), 0);
        EXPECT_EQ(set.sem_perm.mode & 0777, 0666u);
        // Mounted to replace boot images: writable.
        EXPECT_EQ(MountOptionsAt(kBootMount).substr(0, 3), "rw,");
        EXPECT_EQ(close(open((std::string(kBootMount) + "/new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)), 0)
            << strerror(errno);

        EXPECT_EQ(TARQBootPartitionUmount(), 0);
        EXPECT_TRUE(MountedAt(kBootMount).empty());
        EXPECT_EQ(SemValue(), 1);

        // The same again with the set already there.
        ASSERT_EQ(TARQBootPartitionMount(), 0);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(TARQBootPartitionUmount(), 0);
        EXPECT_EQ(SemValue(), 1);
    });
    EXPECT_TRUE(BootLog(out).empty()) << out.Describe();
}

TEST(BootMountTest, EfiPartitionMountsAtItsOwnPlaceUnderTheSameLock) {
    auto out = tarqtest::RunSandboxed(BootDevices(), [] {
        ASSERT_EQ(TARQBootEfiMountSet(1), 0);
        EXPECT_EQ(MountedAt(kEfiMount), std::vector<std::string>{"/dev/tarqboot1"});
        EXPECT_EQ(tarqtest::ReadFileText(std::string(kEfiMount) + "/bootx64.efi"), kLoader);
        EXPECT_TRUE(MountedAt(kBootMount).empty());
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(TARQBootEfiMountSet(0), 0);
        EXPECT_TRUE(MountedAt(kEfiMount).empty());
        EXPECT_EQ(SemValue(), 1);
    });
    EXPECT_TRUE(BootLog(out).empty()) << out.Describe();
}

// Only operation 1 mounts; NULL names the boot partition, another name is
// mounted at the boot partition's place.
TEST(BootMountTest, MountSetTakesTheNamedDeviceAndUnmountsOnAnyOtherOperation) {
    struct Case {
        const char *device;
        const char *mounted;
        int unmountOperation;
    };
    const Case cases[] = {
        {nullptr, "/dev/tarqboot2", 0},
        {"/dev/tarqboot2", "/dev/tarqboot2", 2},
        {"/dev/tarqboot1", "/dev/tarqboot1", -1},
    };
    auto out = tarqtest::RunSandboxed(BootDevices(), [&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.unmountOperation);
            ASSERT_EQ(TARQBootPartitionMountSet(c.device, 1), 0);
            EXPECT_EQ(MountedAt(kBootMount), std::vector<std::string>{c.mounted});
            EXPECT_EQ(SemValue(), 0);
            EXPECT_EQ(TARQBootPartitionMountSet(c.device, c.unmountOperation), 0);
            EXPECT_TRUE(MountedAt(kBootMount).empty());
            EXPECT_EQ(SemValue(), 1);
        }
    });
    EXPECT_TRUE(BootLog(out).empty()) << out.Describe();
}

TEST(BootMountTest, FailedMountLogsTheDeviceAndGivesTheLockBack) {
    struct Case {
        const char *device;
        sim::FsKind bootKind;
        const char *message;
    };
    const Case cases[] = {
        // ext4 features refuse the "ext2" mount, and it is no vfat either.
        // The errno is the "vfat" mount's: ENODEV where the kernel has no vfat.
        {"/dev/tarqboot2", sim::FsKind::Ext4,
         R"(boot/boot_lock\(#\): failed to mount boot device /dev/tarqboot2 /tmp/bootmnt \(errno:(22|19)\))"},
        {"/dev/tarqboot9", sim::FsKind::Ext2,
         R"(boot/boot_lock\(#\): failed to mount boot device /dev/tarqboot9 /tmp/bootmnt \(errno:(2|19)\))"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        auto out = tarqtest::RunSandboxed(BootDevices(c.bootKind), [&] {
            EXPECT_EQ(TARQBootPartitionMountSet(c.device, 1), -1);
            EXPECT_TRUE(MountedAt(kBootMount).empty());
            EXPECT_EQ(SemValue(), 1);
            // The mount point was made all the same.
            struct stat st {};
            EXPECT_EQ(lstat(kBootMount, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        });
        const auto log = BootLog(out);
        ASSERT_EQ(log.size(), 1u) << out.Describe();
        EXPECT_TRUE(std::regex_match(log[0], std::regex(c.message))) << log[0];
    }
}

// One mount call as the watcher saw it.
struct MountCall {
    std::string source;
    std::string type;
    unsigned long flags;
    bool withData;
};

// Sees the mount calls of the thread that makes it (and of what that thread
// starts later): records each and answers it by its file-system type as
// `answers` says (an errno, or 0 for a mount that succeeds without
// happening); other types go on to the kernel. The filter stays with the
// thread: one watch per body.
class MountWatch {
public:
    explicit MountWatch(std::map<std::string, int> answers)
        : answers_(std::move(answers)), watch_({__NR_mount}, [this](const seccomp_notif &req) { return Answer(req); }) {}

    bool Ready() const { return watch_.Ready(); }
    std::vector<MountCall> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::optional<int> Answer(const seccomp_notif &req) {
        using tarqtest::CallWatch;
        MountCall call{CallWatch::ReadString(req, 0), CallWatch::ReadString(req, 2),
                       static_cast<unsigned long>(req.data.args[3]), req.data.args[4] != 0};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call);
        }
        auto answer = answers_.find(call.type);
        if (answer == answers_.end()) return std::nullopt;
        return answer->second;
    }

    std::map<std::string, int> answers_;
    std::mutex mutex_;
    std::vector<MountCall> calls_;
    tarqtest::CallWatch watch_;  // last: gone before what it records into
};

// The boot device is mounted read-write with no other flag and no options,
// first as "ext2" and, only when that fails for another reason than being
// busy, as "vfat". This kernel knows no vfat: the watch answers for it.
TEST(BootMountTest, TriesExt2ThenVfatReadWrite) {
    struct Case {
        const char *name;
        std::map<std::string, int> answers;
        int result;
        std::vector<std::string> types;
        int semValue;
        size_t messages;
    };
    const Case cases[] = {
        {"ext2 mounts", {}, 0, {"ext2"}, 0, 0},
        {"vfat after ext2 failed", {{"ext2", EINVAL}, {"vfat", 0}}, 0, {"ext2", "vfat"}, 0, 0},
        {"both fail", {{"ext2", EINVAL}, {"vfat", ENODEV}}, -1, {"ext2", "vfat"}, 1, 1},
        {"ext2 busy: no vfat", {{"ext2", EBUSY}, {"vfat", 0}}, -1, {"ext2"}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto out = tarqtest::RunSandboxed(BootDevices(), [&] {
            MountWatch watch(c.answers);
            ASSERT_TRUE(watch.Ready());
            EXPECT_EQ(TARQBootPartitionMount(), c.result);
            EXPECT_EQ(SemValue(), c.semValue);
            std::vector<std::string> types;
            for (const MountCall &call : watch.Calls()) {
                types.push_back(call.type);
                EXPECT_EQ(call.source, "/dev/tarqboot2");
                EXPECT_EQ(call.flags, static_cast<unsigned long>(MS_SILENT));
                EXPECT_FALSE(call.withData);
            }
            EXPECT_EQ(types, c.types);
        });
        EXPECT_EQ(BootLog(out).size(), c.messages) << out.Describe();
    }
}

TEST(BootMountTest, BusyDeviceFailsAtOnceWithoutAMessage) {
    auto out = tarqtest::RunSandboxed(BootDevices(), [] {
        // Held by a file system of another type: the "ext2" mount is busy.
        ASSERT_EQ(mkdir("/mnt", 0755) == 0 || errno == EEXIST, true);
        ASSERT_EQ(mkdir("/mnt/other", 0755), 0);
        ASSERT_EQ(mount("/dev/tarqboot2", "/mnt/other", "ext4", MS_SILENT, nullptr), 0) << strerror(errno);
        EXPECT_EQ(TARQBootPartitionMount(), -1);
        EXPECT_TRUE(MountedAt(kBootMount).empty());
        EXPECT_EQ(SemValue(), 1);
    });
    EXPECT_TRUE(BootLog(out).empty()) << out.Describe();
}

// ---- the lock between processes ----

// How the holder lets go: by unmounting, or by ending while it holds.
enum class Release { Unmount, Death };

TEST(BootLockTest, WaiterMountsOnlyOnceTheHolderLetsGo) {
    for (Release release : {Release::Unmount, Release::Death}) {
        SCOPED_TRACE(release == Release::Unmount ? "unmount" : "death");
        auto out = tarqtest::RunSandboxed(BootDevices(), [&] {
            Peer holder([](Peer &self) {
                self.Report(MountStep(TARQBootPartitionMount()));
                self.AwaitGo();
                TARQBootPartitionUmount();
                self.Report('u');
                self.AwaitGo();
            });
            ASSERT_EQ(holder.Next(), 'm');
            ASSERT_EQ(SemValue(), 0);

            Peer waiter([](Peer &self) {
                self.Report(MountStep(TARQBootPartitionMount()));
                self.AwaitGo();
                TARQBootPartitionUmount();
            });
            ASSERT_TRUE(WaitUntil([] { return SemWaiters() == 1; }));
            EXPECT_TRUE(waiter.Silent());

            if (release == Release::Unmount) {
                holder.Go();
                ASSERT_EQ(holder.Next(), 'u');
            } else {
                // Its mount outlives it; the same file system cannot be
                // mounted on top of itself.
                ASSERT_EQ(umount(kBootMount), 0);
                EXPECT_TRUE(waiter.Silent());
                holder.Kill();
            }
            ASSERT_EQ(waiter.Next(), 'm');
            EXPECT_EQ(SemValue(), 0);
            EXPECT_EQ(MountedAt(kBootMount).back(), "/dev/tarqboot2");
            waiter.Go();
            EXPECT_EQ(waiter.Join(), 0);
            EXPECT_EQ(SemValue(), 1);
        });
        EXPECT_TRUE(BootLog(out).empty()) << out.Describe();
    }
}

// An unmount by a process that holds nothing gives nothing back: a process
// that never mounted, a child forked from the holder (the kernel does not
// pass the parent's hold on to it), and the holder after its own unmount.
TEST(BootLockTest, UnmountWithoutAHoldAdmitsNoSecondHolder) {
    enum class Stray { Unrelated, ForkedFromHolder, HolderAgain };
    for (Stray stray : {Stray::Unrelated, Stray::ForkedFromHolder, Stray::HolderAgain}) {
        SCOPED_TRACE(int(stray));
        auto out = tarqtest::RunSandboxed(BootDevices(), [&] {
            Peer holder([stray](Peer &self) {
                if (stray == Stray::HolderAgain) {
                    TARQBootPartitionMount();
                    TARQBootPartitionUmount();
                }
                self.Report(MountStep(TARQBootPartitionMount()));
                self.AwaitGo();
                if (stray == Stray::ForkedFromHolder) {
                    Peer child([](Peer &inner) {
                        TARQBootPartitionUmount();
                        inner.Report('s');
                        inner.AwaitGo();
                    });
                    self.Report(child.Next());
                    self.AwaitGo();
                    return;
                }
                if (stray == Stray::HolderAgain) {
                    TARQBootPartitionUmount();
                    self.Report('u');
                    TARQBootPartitionUmount();  // one more than it mounted
                    self.Report('s');
                    self.AwaitGo();
                    return;
                }
                self.AwaitGo();
                TARQBootPartitionUmount();
                self.Report('u');
                self.AwaitGo();
            });
            ASSERT_EQ(holder.Next(), 'm');

            // The stray process stays alive while the lock is contended: its
            // end would take back whatever it gave.
            std::optional<Peer> unrelated;
            if (stray == Stray::Unrelated) {
                unrelated.emplace([](Peer &self) {
                    TARQBootPartitionUmount();
                    self.Report('s');
                    self.AwaitGo();
                });
                ASSERT_EQ(unrelated->Next(), 's');
            } else if (stray == Stray::ForkedFromHolder) {
                holder.Go();
                ASSERT_EQ(holder.Next(), 's');
            } else {
                holder.Go();
                ASSERT_EQ(holder.Next(), 'u');
                ASSERT_EQ(holder.Next(), 's');
                // The only hold is gone: the value is free, not doubly free.
                EXPECT_EQ(SemValue(), 1);
                return;
            }
            EXPECT_EQ(SemValue(), 0);

            Peer waiter([](Peer &self) { self.Report(MountStep(TARQBootPartitionMount())); });
            ASSERT_TRUE(WaitUntil([] { return SemWaiters() == 1; }));
            EXPECT_TRUE(waiter.Silent());
            EXPECT_EQ(SemValue(), 0);
        });
        EXPECT_TRUE(BootLog(out).empty()) << out.Describe();
    }
}

// A wait cut short by a signal: the take fails and the mount goes on without
// the lock (here busy: the holder's mount is in place), and the give that
// follows the failed mount has nothing to give back.
TEST(BootLockTest, InterruptedWaitLogsAndItsUnmountGivesNothing) {
    auto out = tarqtest::RunSandboxed(BootDevices(), [] {
        ASSERT_EQ(TARQBootPartitionMount(), 0);
        Peer waiter([](Peer &self) {
            struct sigaction act {};
            act.sa_handler = [](int) {};
            sigaction(SIGUSR1, &act, nullptr);
            self.Report(MountStep(TARQBootPartitionMount()));
            TARQBootPartitionUmount();
            self.Report('u');
            self.AwaitGo();
        });
        ASSERT_TRUE(WaitUntil([] { return SemWaiters() == 1; }));
        waiter.Signal(SIGUSR1);
        EXPECT_EQ(waiter.Next(), 'f');
        EXPECT_EQ(waiter.Next(), 'u');
        EXPECT_EQ(SemValue(), 0);  // still this process's
        EXPECT_EQ(TARQBootPartitionUmount(), 0);
        EXPECT_EQ(SemValue(), 1);
    });
    const auto log = BootLog(out);
    ASSERT_EQ(log.size(), 2u) << out.Describe();
    EXPECT_TRUE(std::regex_match(log[0], std::regex("semop fail semid \\d+ errno 4\n?"))) << log[0];
    EXPECT_EQ(log[1], "Wait fail");
}

// A set whose creator never gave it its first value is set free, not waited
// on for ever; it stays the same set.
TEST(BootLockTest, SetLeftUninitialisedByItsCreatorIsSetFree) {
    auto out = tarqtest::RunSandboxed(BootDevices(), [] {
        int id = semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | 0666);
        ASSERT_GE(id, 0);
        ASSERT_EQ(semctl(id, 0, GETVAL), 0);
        Peer locker([](Peer &self) {
            self.Report(TARQBootLock() == 1 ? 'l' : 'f');
            self.AwaitGo();
            self.Report(TARQBootUnlock() == 1 ? 'u' : 'f');
        });
        ASSERT_EQ(locker.Next(), 'l');
        EXPECT_EQ(semctl(id, 0, GETVAL), 0);
        locker.Go();
        ASSERT_EQ(locker.Next(), 'u');
        EXPECT_EQ(locker.Join(), 0);
        EXPECT_EQ(semctl(id, 0, GETVAL), 1);
        EXPECT_EQ(semget(kBootSemKey, 1, 0), id);
    });
    const auto log = BootLog(out);
    ASSERT_EQ(log.size(), 1u) << out.Describe();
    EXPECT_TRUE(std::regex_match(log[0], std::regex("boot/boot_lock\\(#\\): boot semaphore \\d+ was left "
                                                    "uninitialised; set it free")))
        << log[0];
}

TEST(BootLockTest, SemGetRefusesANullPointer) {
    tarqtest::RunSandboxed({}, [] {
        EXPECT_EQ(TARQBootSemGet(nullptr), 0);
        int id = -1;
        ASSERT_EQ(TARQBootSemGet(&id), 1);
        EXPECT_EQ(semctl(id, 0, GETVAL), 1);
        int again = -1;
        ASSERT_EQ(TARQBootSemGet(&again), 1);
        EXPECT_EQ(again, id);
    });
}

// ---- the mount point ----

// Anyone may write to "/tmp": whatever stands at the mount point that is not
// a directory of root's that no one else may change gives way to a new one,
// and the boot partition is mounted there, never where a link leads. A link
// goes; a file or a directory, which may hold somebody's data, is set aside.
TEST(BootMountPointTest, OnlyADirectoryOfRootsOwnIsMountedOn) {
    struct Case {
        const char *name;
        std::function<void()> plant;
        bool setAside;
    };
    const Case cases[] = {
        {"link to a directory",
         [] {
             ASSERT_EQ(mkdir("/tmp/target", 0755), 0);
             ASSERT_EQ(symlink("/tmp/target", kBootMount), 0);
         },
         false},
        {"dangling link", [] { ASSERT_EQ(symlink("/tmp/target", kBootMount), 0); }, false},
        {"regular file", [] { ASSERT_EQ(close(open(kBootMount, O_CREAT | O_WRONLY, 0644)), 0); }, true},
        {"another user's directory",
         [] {
             ASSERT_EQ(mkdir(kBootMount, 0755), 0);
             ASSERT_EQ(chown(kBootMount, 1000, 1000), 0);
         },
         true},
        {"root's directory that its group may write",
         [] {
             ASSERT_EQ(mkdir(kBootMount, 0755), 0);
             ASSERT_EQ(chmod(kBootMount, 0775), 0);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto out = tarqtest::RunSandboxed(BootDevices(), [&] {
            c.plant();
            struct stat before {};
            ASSERT_EQ(lstat(kBootMount, &before), 0);
            const bool hadTarget = access("/tmp/target", F_OK) == 0;

            EXPECT_EQ(TARQBootPartitionMount(), 0);
            EXPECT_EQ(MountedAt(kBootMount), std::vector<std::string>{"/dev/tarqboot2"});
            EXPECT_TRUE(MountedAt("/tmp/target").empty());
            EXPECT_EQ(access("/tmp/target", F_OK) == 0, hadTarget);
            EXPECT_EQ(TARQBootPartitionUmount(), 0);
            struct stat after {};
            ASSERT_EQ(lstat(kBootMount, &after), 0);
            EXPECT_TRUE(S_ISDIR(after.st_mode) && after.st_uid == 0 && (after.st_mode & 07777) == 0755);
            EXPECT_NE(after.st_ino, before.st_ino);
            const std::vector<std::string> aside = tarqtest::AsideNames("/tmp", "bootmnt");
            ASSERT_EQ(aside.size(), c.setAside ? 1u : 0u);
            if (c.setAside) {
                struct stat kept {};
                ASSERT_EQ(lstat(("/tmp/" + aside[0]).c_str(), &kept), 0);
                EXPECT_EQ(kept.st_ino, before.st_ino);
            }
        });
        EXPECT_EQ(BootLog(out).size(), c.setAside ? 1u : 0u) << out.Describe();
    }
}

}  // namespace
