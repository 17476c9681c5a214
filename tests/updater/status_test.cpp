#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "sandbox_test.h"
#include "test_util.h"
#include "updater.h"

namespace {

using tarqtest::HasLogMatching;

using tarqtest::ReadFileText;

bool Mounted(const std::string &mountPoint, const std::string &device) {
    return ReadFileText("/proc/mounts").find(device + " " + mountPoint + " ") != std::string::npos;
}

bool Exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// Puts a shell script over one of the system's programs for the rest of the
// sandbox body; the script is written beside it in "/tmp".
void PutStandIn(const std::string &program, const std::string &script) {
    const std::string file = "/tmp/stand-in-" + program.substr(program.rfind('/') + 1);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, script.data(), script.size()), ssize_t(script.size()));
    close(fd);
    ASSERT_EQ(mount(file.c_str(), program.c_str(), nullptr, MS_BIND, nullptr), 0) << program;
}

TEST(ProgressTest, WritesTheLineInPlace) {
    tarqtest::RunSandboxed({}, [] {
        ASSERT_EQ(UPDTProgressSet('P', 150), 0);  // the missing file is created
        EXPECT_EQ(ReadFileText(UPDT_PROGRESS_PATH), "P:100:      ");
        ASSERT_EQ(UPDTProgressSet('R', 0), 0);
        // Never truncated: the longer line's surplus stays behind as spaces.
        EXPECT_EQ(ReadFileText(UPDT_PROGRESS_PATH), "R:0:        ");
        ASSERT_EQ(UPDTProgressSet('A', -21), 0);
        EXPECT_EQ(ReadFileText(UPDT_PROGRESS_PATH), "A:-21:      ");
    });
}

TEST(ProgressTest, GivesUpWhenAnotherProcessHoldsTheLock) {
    sim::Scenario s;
    s.files.push_back({UPDT_PROGRESS_PATH, "C:50:      "});
    tarqtest::RunSandboxed(s, [] {
        int fd = open(UPDT_PROGRESS_PATH, O_RDONLY);
        ASSERT_GE(fd, 0);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = fork();
        if (holder == 0) {
            flock(fd, LOCK_EX);
            (void)!write(ready[1], "x", 1);
            pause();
            _exit(0);
        }
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(fd);  // the lock belongs to the open file the holder shares
        EXPECT_EQ(UPDTProgressSet('P', 10), -2);
        EXPECT_EQ(UPDTStatusFileWrite(UPDT_PROGRESS_PATH, "P:10:      ", 0), -2);
        EXPECT_EQ(ReadFileText(UPDT_PROGRESS_PATH), "C:50:      ");
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        EXPECT_EQ(UPDTProgressSet('P', 10), 0);
        EXPECT_EQ(ReadFileText(UPDT_PROGRESS_PATH), "P:10:      ");
    });
}

// Anyone may leave a symbolic link, a file or a directory under a status
// file's name in "/tmp": the writer running as root neither writes through a
// link nor creates its target, and puts a file of its own in the place of
// whatever it finds there.
TEST(StatusFileTest, NeverFollowsALinkPlantedUnderItsName) {
    struct Case {
        const char *name;
        const char *path;
        std::function<int()> write;
    };
    const Case cases[] = {
        {"progress", UPDT_PROGRESS_PATH, [] { return UPDTProgressSet('A', -21); }},
        {"progress, no wait", UPDT_PROGRESS_PATH,
         [] { return UPDTStatusFileWrite(UPDT_PROGRESS_PATH, "P:10:      ", 0); }},
        {"message", UPDT_MESSAGE_PATH, [] { return UPDTMessageSet("extramsg", "hello"); }},
    };
    const std::string precious = "root:x:0:0:root:/root:/bin/sh\nkeep this line\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario s;
        s.files.push_back({"/etc.defaults/precious", precious});
        tarqtest::RunSandboxed(s, [&] {
            auto writtenInPlace = [&] {
                struct stat st;
                ASSERT_EQ(lstat(c.path, &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_nlink, 1u);
                EXPECT_NE(ReadFileText(c.path), "");
                EXPECT_EQ(ReadFileText(c.path).find("a user's"), std::string::npos);
            };
            // A link to a file that holds something.
            ASSERT_EQ(symlink("/etc.defaults/precious", c.path), 0);
            EXPECT_EQ(c.write(), 0);
            EXPECT_EQ(ReadFileText("/etc.defaults/precious"), precious);
            writtenInPlace();

            // A dangling link: its target must not come into being.
            ASSERT_EQ(unlink(c.path), 0);
            ASSERT_EQ(symlink("/etc.defaults/made-by-root", c.path), 0);
            EXPECT_EQ(c.write(), 0);
            EXPECT_FALSE(Exists("/etc.defaults/made-by-root"));
            writtenInPlace();

            // Another user's file, which its owner could change at will.
            ASSERT_EQ(unlink(c.path), 0);
            sim::WriteFile(c.path, "a user's line", 0666, 1000, 1000);
            EXPECT_EQ(c.write(), 0);
            writtenInPlace();

            // A second name of a file of root's that others may write, made
            // by another user: the file is root's, but not the status file,
            // and keeps what it holds.
            ASSERT_EQ(unlink(c.path), 0);
            sim::WriteFile("/tmp/roots.log", "root's own line", 0666);
            ASSERT_EQ(tarqtest::LinkAsNobody("/tmp/roots.log", c.path), "");
            EXPECT_EQ(c.write(), 0);
            writtenInPlace();
            EXPECT_EQ(ReadFileText("/tmp/roots.log"), "root's own line");

            // A directory, set aside with what it holds.
            ASSERT_EQ(unlink(c.path), 0);
            ASSERT_EQ(mkdir(c.path, 0777), 0);
            EXPECT_EQ(c.write(), 0);
            writtenInPlace();
            EXPECT_EQ(tarqtest::AsideNames("/tmp", c.path + 5).size(), 1u);
        });
    }
}

TEST(StatusFileTest, ReportsWhichStepFailed) {
    tarqtest::RunSandboxed({}, [] {
        // Opened and locked, but the device takes no bytes.
        EXPECT_EQ(UPDTStatusFileWrite("/dev/full", "A:0:      ", 0), -3);
        EXPECT_EQ(UPDTStatusFileWrite("/dev/full", "A:0:      ", 1), -3);
        // Neither opened nor created.
        EXPECT_EQ(UPDTStatusFileWrite("/tmp/no-such-dir/update.progress", "A:0:      ", 1), -1);
        EXPECT_FALSE(Exists("/tmp/no-such-dir"));
        EXPECT_EQ(UPDTStatusFileWrite("/tmp", "A:0:      ", 1), -1);
    });
}

TEST(MessageSetTest, WritesTheQuotedPairFromTheFirstByte) {
    tarqtest::RunSandboxed({}, [] {
        ASSERT_EQ(UPDTMessageSet("extramsg", "Please reboot."), 0);
        EXPECT_EQ(ReadFileText(UPDT_MESSAGE_PATH), "extramsg=\"Please reboot.\"");
    });
}

TEST(UpdateLogTest, AppendsDatedLines) {
    tarqtest::RunSandboxed({}, [] {
        UPDTLog("Start of the update...");
        UPDTLog(nullptr);
        UPDTLog("second");
        std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\tStart of the update\.\.\.\n)"
                        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\tsecond\n)");
        std::string log = ReadFileText(UPDT_LOG_PATH);
        EXPECT_TRUE(std::regex_match(log, line)) << log;
    });
}

TEST(ExecuteTest, SucceedsOnlyOnExitStatusZero) {
    auto out = tarqtest::RunSandboxed({}, [] {
        EXPECT_EQ(UPDTExecute("exit 0"), 0);
        EXPECT_EQ(UPDTExecute("exit 1"), -1);
        EXPECT_EQ(UPDTExecute("kill -9 $$"), -1);
        EXPECT_EQ(UPDTExecute(nullptr), -1);
    });
    EXPECT_TRUE(HasLogMatching(out, R"(updater_util:\d+ UPDTExecute\(\d+\): failed to execute cmd=\[exit 1\], ret = 1)"))
        << out.Describe();
    EXPECT_TRUE(HasLogMatching(out, R"(updater_util:\d+ UPDTExecute\(\d+\): failed to execute cmd=\[kill -9 \$\$\], ret = 137)"))
        << out.Describe();
}

// What a caller sees of system()'s result: the exit status, 128 plus the
// signal, and 255 when system itself failed, so that no failure reads as 0.
TEST(ShellStatusTest, NoFailureReadsAsSuccess) {
    const std::pair<int, int> cases[] = {{0, 0}, {1 << 8, 1}, {255 << 8, 255}, {SIGKILL, 128 + SIGKILL}, {-1, 255}};
    for (auto [waitStatus, status] : cases) EXPECT_EQ(UPDTShellStatus(waitStatus), status) << waitStatus;
}

// With SIGCHLD ignored the kernel reaps the shell before system() can wait
// for it, and system() returns -1 although the command itself exited with 0:
// the helpers report that as the failure it is.
TEST(ShellStatusTest, ASystemCallThatFailedIsAFailure) {
    tarqtest::RunSandboxed({}, [] {
        PutStandIn("/bin/umount", "#!/bin/sh\nexit 0\n");
        ASSERT_EQ(UPDTUnmount(UPDT_ROOT_MOUNT), 0);
        ASSERT_NE(signal(SIGCHLD, SIG_IGN), SIG_ERR);
        // NOLINTNEXTLINE(cert-env33-c): the failure of system itself is what is tested
        ASSERT_EQ(system("exit 0"), -1);
        EXPECT_EQ(UPDTUnmount(UPDT_ROOT_MOUNT), 255);
        EXPECT_EQ(UPDTExecute("exit 0"), -1);
    });
}

TEST(ChecksumGetTest, ReadsTheToolsFirstTwoWords) {
    sim::Scenario s;
    s.files.push_back({"/volume1/upd@te/it's a file", "hello\n"});
    auto out = tarqtest::RunSandboxed(s, [] {
        char checksum[16] = "", size[16] = "";
        ASSERT_EQ(UPDTChecksumGet("/volume1/upd@te/it's a file", checksum, size), 0);
        EXPECT_STREQ(checksum, "3015617425");  // POSIX cksum of "hello\n"
        EXPECT_STREQ(size, "6");
        EXPECT_EQ(UPDTChecksumGet("/volume1/missing", checksum, size), -1);
    });
    // The tool prints nothing for a file it cannot read: both reads fail.
    EXPECT_TRUE(HasLogMatching(out, R"(updater_util:\d+ Fail to get checksum, err=.*)")) << out.Describe();
    EXPECT_TRUE(HasLogMatching(out, R"(updater_util:\d+ Fail to get file size, err=.*)")) << out.Describe();
}

TEST(ChecksumGetTest, FailsWhenTheToolPrintsOneWord) {
    sim::Scenario s;
    s.files.push_back({"/volume1/file", "hello\n"});
    auto out = tarqtest::RunSandboxed(s, [] {
        PutStandIn("/usr/bin/cksum", "#!/bin/sh\necho 3015617425\n");
        char checksum[16] = "", size[16] = "";
        EXPECT_EQ(UPDTChecksumGet("/volume1/file", checksum, size), -1);
        EXPECT_STREQ(checksum, "3015617425");
        EXPECT_STREQ(size, "");
    });
    EXPECT_TRUE(HasLogMatching(out, R"(updater_util:\d+ Fail to get file size, err=.*)")) << out.Describe();
    EXPECT_FALSE(HasLogMatching(out, R"(.*Fail to get checksum.*)")) << out.Describe();
}

// The unmount command differs by environment: the installer's forced
// unmount, or the recursive one of an installed system. Its exit status is
// handed back as it is.
TEST(UnmountTest, RunsTheCommandOfItsEnvironment) {
    struct Case {
        int netInstall;
        const char *command;
    };
    const Case cases[] = {
        {0, "/bin/umount -R /tmpRoot\n"},
        {1, "/bin/umount -f /tmpRoot\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.netInstall);
        tarqtest::RunSandboxed({}, [&] {
            PutStandIn("/bin/umount", "#!/bin/sh\necho \"$0 $*\" >> /tmp/umount.calls\nexit 3\n");
            gIsNetInstall = c.netInstall;
            EXPECT_EQ(UPDTUnmount(UPDT_ROOT_MOUNT), 3);
            EXPECT_EQ(ReadFileText("/tmp/umount.calls"), c.command);
        });
    }
}

TEST(RootPartitionMountTest, MountsTheDeviceOnce) {
    sim::Scenario s;
    s.blockDevices.push_back({"/dev/sda1", 16 << 20, sim::FsKind::Ext4});
    s.blockDevices.push_back({"/dev/md0", 16 << 20, sim::FsKind::Ext4});
    auto out = tarqtest::RunSandboxed(s, [] {
        ASSERT_EQ(UPDTRootPartitionMount("/dev/sda1"), 0);
        EXPECT_TRUE(Mounted(UPDT_ROOT_MOUNT, "/dev/sda1"));
        EXPECT_EQ(UPDTRootPartitionMount("/dev/sda1"), 0);
        // Another device there is not the system partition: mount over it.
        EXPECT_EQ(UPDTRootPartitionMount("/dev/md0"), 0);
        EXPECT_TRUE(Mounted(UPDT_ROOT_MOUNT, "/dev/md0"));
        EXPECT_NE(UPDTRootPartitionMount("/dev/missing"), 0);
        for (int netInstall : {0, 1}) {  // "-R" and "-f" each take one of the two
            gIsNetInstall = netInstall;
            EXPECT_EQ(UPDTUnmount(UPDT_ROOT_MOUNT), 0);
        }
        EXPECT_EQ(ReadFileText("/proc/mounts").find(" /tmpRoot "), std::string::npos);
    });
    EXPECT_TRUE(HasLogMatching(out, R"(updater_util:\d+ already mounted\. dev=/dev/sda1, path=/tmpRoot)")) << out.Describe();
    EXPECT_TRUE(HasLogMatching(out, R"(updater_util:\d+ mount root partition failed\. devPath=/dev/missing, path=/tmpRoot)"))
        << out.Describe();
}

// Only the same device counts as already mounted, not one whose name merely
// begins or ends alike.
TEST(RootPartitionMountTest, ComparesTheWholeDeviceName) {
    sim::Scenario s;
    for (const char *device : {"/dev/sda1", "/dev/sda", "/dev/sda10"}) {
        s.blockDevices.push_back({device, 16 << 20, sim::FsKind::Ext4});
    }
    auto out = tarqtest::RunSandboxed(s, [] {
        for (const char *asked : {"/dev/sda", "/dev/sda10"}) {
            SCOPED_TRACE(asked);
            ASSERT_EQ(mkdir(UPDT_ROOT_MOUNT, 0755) == 0 || errno == EEXIST, true);
            ASSERT_EQ(mount("/dev/sda1", UPDT_ROOT_MOUNT, "ext4", 0, nullptr), 0);
            EXPECT_EQ(UPDTRootPartitionMount(asked), 0);
            EXPECT_TRUE(Mounted(UPDT_ROOT_MOUNT, asked)) << ReadFileText("/proc/mounts");
            while (umount(UPDT_ROOT_MOUNT) == 0) {
            }
        }
    });
    EXPECT_FALSE(HasLogMatching(out, R"(.*already mounted.*)")) << out.Describe();
}

TEST(RootPartitionMountTest, StopsWhenTheMountPointCannotBeMade) {
    sim::Scenario s;
    s.blockDevices.push_back({"/dev/sda1", 16 << 20, sim::FsKind::Ext4});
    s.files.push_back({UPDT_ROOT_MOUNT, "not a directory"});
    auto out = tarqtest::RunSandboxed(s, [] {
        EXPECT_EQ(UPDTRootPartitionMount("/dev/sda1"), 1);  // mkdir's exit status
        EXPECT_FALSE(Mounted(UPDT_ROOT_MOUNT, "/dev/sda1"));
    });
    EXPECT_TRUE(HasLogMatching(out, R"(updater_util:\d+ fail to make directory :/tmpRoot)")) << out.Describe();
    EXPECT_FALSE(HasLogMatching(out, R"(.*mount root partition failed.*)")) << out.Describe();
}

}  // namespace
