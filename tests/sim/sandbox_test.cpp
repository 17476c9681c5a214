#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sandbox_test.h"
#include "test_util.h"

namespace {

bool Exists(const char *path) { return access(path, F_OK) == 0; }

TEST(SandboxTest, LaysOutTheApplianceAndLeavesTheHostAlone) {
    sim::Scenario s;
    s.modelConf = {{"unique", "tarq_x86"}};
    s.files.push_back({"/etc.defaults/VERSION", "buildnumber=\"1\"\n", 0600});
    s.volumes.push_back({"/volume1", 1 << 20});
    s.volumes.push_back({"/volume2", 1 << 20, true});
    bool hostHadMarker = Exists("/etc.defaults");
    auto out = tarqtest::RunSandboxed(s, [] {
        std::ifstream conf("/etc.defaults/tarqinfo.conf");
        std::string line;
        std::getline(conf, line);
        EXPECT_EQ(line, "unique=\"tarq_x86\"");
        struct stat st;
        ASSERT_EQ(stat("/etc.defaults/VERSION", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(Exists("/initrd"));
        EXPECT_TRUE(Exists("/usr/bin/env"));
        EXPECT_TRUE(Exists("/proc/self/mounts"));
        EXPECT_EQ(getpid(), 2);  // the sandbox's init is 1
        for (const char *dir : {"/tmp", "/var/log", "/var/packages", "/run", "/usr/tarq"}) {
            EXPECT_EQ(access(dir, W_OK), 0) << dir;
        }
        struct statvfs v;
        ASSERT_EQ(statvfs("/volume1", &v), 0);
        EXPECT_EQ(v.f_blocks * v.f_frsize, 1u << 20);
        ASSERT_EQ(statvfs("/volume2", &v), 0);
        EXPECT_TRUE(v.f_flag & ST_RDONLY);
        EXPECT_NE(access("/usr/bin", W_OK), 0);
        syslog(LOG_ERR, "%s:%d hello", "probe", 1);
        syslog(LOG_AUTH | LOG_ERR, "second");
    });
    EXPECT_TRUE(out.HasLog(tarqtest::kLogErr, "probe:1 hello")) << out.Describe();
    EXPECT_TRUE(out.HasLog(LOG_AUTH | LOG_ERR, "second")) << out.Describe();
    EXPECT_EQ(Exists("/etc.defaults"), hostHadMarker);
}

TEST(SandboxTest, KeepsEveryLogLineOfALongRun) {
    auto out = tarqtest::RunSandboxed({}, [] {
        for (int i = 0; i < 500; ++i) syslog(LOG_DEBUG, "line %d", i);
    });
    ASSERT_EQ(out.syslog.size(), 500u);
    EXPECT_EQ(out.syslog.back(), (sim::LogLine{tarqtest::kLogDebug, "line 499"}));
}

TEST(SandboxTest, ReportsHowTheBodyEnded) {
    sim::Scenario s;
    s.installed = false;
    auto exited = sim::RunInSandbox(s, [] { return Exists("/initrd") ? 1 : 7; });
    EXPECT_EQ(exited.ExitCode(), 7) << exited.Describe();
    auto killed = sim::RunInSandbox({}, [] {
        raise(SIGKILL);
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(killed.waitStatus)) << killed.Describe();
    EXPECT_EQ(WTERMSIG(killed.waitStatus), SIGKILL);
}

TEST(SandboxTest, EndsWhatTheBodyLeftRunning) {
    int alive[2];
    ASSERT_EQ(pipe(alive), 0);
    auto out = sim::RunInSandbox({}, [&] {
        if (fork() == 0) {
            close(alive[0]);
            pause();  // holds the pipe's write end until killed
            _exit(0);
        }
        return 0;
    });
    close(alive[1]);
    EXPECT_EQ(out.ExitCode(), 0) << out.Describe();
    char c;
    EXPECT_EQ(read(alive[0], &c, 1), 0);  // every writer is gone
    close(alive[0]);
}

TEST(SandboxTest, RunsProgramsWithTheHostsBinaries) {
    auto out = sim::RunProgramInSandbox({}, {"/bin/sh", "-c", "test -d /etc.defaults && exit 3"});
    EXPECT_EQ(out.ExitCode(), 3) << out.Describe();
}

TEST(SandboxTest, NamesAFailedSetUp) {
    sim::Scenario s;
    s.binds.push_back({"/nonexistent-host-path", "/x"});
    auto out = sim::RunInSandbox(s, [] { return 0; });
    EXPECT_NE(out.setupError.find("/nonexistent-host-path"), std::string::npos) << out.Describe();
}

}  // namespace

namespace {

TEST(SandboxTest, BindsAStandInOverAHostProgram) {
    sim::Scenario s;
    s.binds.push_back({"/bin/true", "/usr/bin/env"});
    auto out = sim::RunProgramInSandbox(s, {"/usr/bin/env", "false"});
    EXPECT_EQ(out.ExitCode(), 0) << out.Describe();  // "true" ran, not "env false"
}

}  // namespace

namespace {

TEST(SandboxTest, AnswersPartitionQueriesLikeTheAppliancesTool) {
    sim::Scenario s;
    s.partitions.push_back({"/dev/sda", 3, "/dev/sda3   4980736  9175039  4194304  fd  Linux raid autodetect"});
    auto found = sim::RunProgramInSandbox(s, {"/bin/sh", "-c", "test \"$(/sbin/sfdisk -l -uS -N3 /dev/sda)\" = "
                                                              "'/dev/sda3   4980736  9175039  4194304  fd  Linux raid "
                                                              "autodetect'"});
    EXPECT_EQ(found.ExitCode(), 0) << found.Describe();
    auto missing = sim::RunProgramInSandbox(s, {"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"});
    EXPECT_EQ(missing.ExitCode(), 1) << missing.Describe();
}

TEST(SandboxTest, MountsDiskVolumesUnderTheAppliancesDeviceNames) {
    sim::Scenario s;
    s.volumes.push_back({"/tmpRoot", 16 << 20, false, sim::FsKind::Ext4, "/dev/md0"});
    s.blockDevices.push_back({"/dev/sda4", 8 << 20});
    s.files.push_back({"/tmpRoot/kept", "on disk"});
    tarqtest::RunSandboxed(s, [] {
        std::string mounts = tarqtest::ReadFileText("/proc/mounts");
        EXPECT_NE(mounts.find("/dev/md0 /tmpRoot ext4 rw"), std::string::npos) << mounts;
        EXPECT_EQ(tarqtest::ReadFileText("/tmpRoot/kept"), "on disk");
        struct stat st;
        ASSERT_EQ(stat("/dev/sda4", &st), 0);
        EXPECT_TRUE(S_ISBLK(st.st_mode));
    });
}

TEST(SandboxTest, ShowsTheMountTableTheScenarioAsksFor) {
    sim::Scenario s;
    sim::Volume corrupt{"/volume1", 1 << 20};
    corrupt.shownOptions = "rw,corrupt";
    sim::Volume gluster{"/volumeGluster1", 1 << 20};
    gluster.shownType = "fuse.glusterfs";
    s.volumes = {corrupt, gluster};
    s.extraMountLines.push_back("none /volume1/@aufs aufs rw 0 0");
    tarqtest::RunSandboxed(s, [] {
        std::string mounts = tarqtest::ReadFileText("/proc/mounts");
        EXPECT_NE(mounts.find("tmpfs /volume1 tmpfs rw,corrupt 0 0"), std::string::npos) << mounts;
        EXPECT_NE(mounts.find("/volumeGluster1 fuse.glusterfs rw"), std::string::npos) << mounts;
        EXPECT_NE(mounts.find("none /volume1/@aufs aufs rw 0 0\n"), std::string::npos) << mounts;
    });
    // A program run in the body's place sees the same table.
    auto out = sim::RunProgramInSandbox(s, {"/bin/grep", "-q", "^none /volume1/@aufs aufs", "/proc/mounts"});
    EXPECT_EQ(out.ExitCode(), 0) << out.Describe();
}

}  // namespace

namespace {

TEST(SandboxTest, RunsOurChecksumToolWhereTheApplianceHasItsOwn) {
    // Only our tool knows the "-o 3" form; the CRC of no bytes is 0.
    auto out = sim::RunProgramInSandbox({}, {"/bin/sh", "-c", "test \"$(/usr/bin/cksum -o 3 /dev/null)\" = '0 0 /dev/null'"});
    EXPECT_EQ(out.ExitCode(), 0) << out.Describe();
}

// A semaphore set made inside is gone with the sandbox and never the host's.
TEST(SandboxTest, HasSystemVObjectsOfItsOwn) {
    constexpr key_t kKey = 0x7a5b0001;
    ASSERT_LT(semget(kKey, 0, 0), 0) << "the host already has the test's key";
    tarqtest::RunSandboxed({}, [] { EXPECT_GE(semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0600), 0); });
    EXPECT_LT(semget(kKey, 0, 0), 0);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
