#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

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
