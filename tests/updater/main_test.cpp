#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "appliance.h"
#include "sandbox_test.h"
#include "test_util.h"
#include "updater.h"

namespace {

using tarqtest::HasLogMatching;

using tarqtest::ReadFileText;

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kProgram[] = "/volume1/upd@te/updater";

// The appliance with the program in its patch directory on /volume1.
sim::Appliance WithProgram() {
    sim::Appliance a;
    a.updateDir = kPatchDir;
    a.program = UPDATER_PROGRAM;
    return a;
}

sim::Scenario Appliance() { return WithProgram().ToScenario(); }

// Runs the real program inside the sandbox with args, after `prepare` when
// given; then `check` runs there with its exit status and what it printed on
// standard output. With `ignoreChildren` the program is started with SIGCHLD
// ignored, which exec keeps.
sim::Outcome RunUpdater(const sim::Scenario &s, const std::vector<std::string> &args,
                        const std::function<void(int, const std::string &)> &check,
                        const std::function<void()> &prepare = {}, bool ignoreChildren = false) {
    return tarqtest::RunSandboxed(s, [&] {
        if (prepare) {
            prepare();
            if (::testing::Test::HasFatalFailure()) return;
        }
        pid_t child = fork();
        if (child == 0) {
            int out = open("/tmp/stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            if (ignoreChildren && signal(SIGCHLD, SIG_IGN) == SIG_ERR) _exit(126);
            tarqtest::ExecInChild(kProgram, kProgram, args);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        check(WEXITSTATUS(status), ReadFileText("/tmp/stdout"));
    });
}

bool IsLink(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Writes a file inside the sandbox (parents must exist).
void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size())) << path;
    close(fd);
}

// Puts a system of the given build onto the unmounted disk "/dev/sda1".
void PutSystemOnDisk(int build, const std::string &model) {
    ASSERT_EQ(mkdir("/tmp/disk", 0755), 0);
    ASSERT_EQ(mount("/dev/sda1", "/tmp/disk", "ext4", 0, nullptr), 0);
    ASSERT_EQ(mkdir("/tmp/disk/etc.defaults", 0755), 0);
    WriteFile("/tmp/disk/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"1\"\nproductversion=\"6.2\"\n"
              "buildnumber=\"" + std::to_string(build) + "\"\n");
    WriteFile("/tmp/disk/etc.defaults/tarqinfo.conf", "unique=\"" + model + "\"\n");
    ASSERT_EQ(umount("/tmp/disk"), 0);
    ASSERT_EQ(rmdir("/tmp/disk"), 0);
}

// Puts a wrapper over "/bin/umount" that notes its command line in
// "/tmp/umount.calls" and then unmounts as the real one does.
void RecordUnmounts() {
    WriteFile("/tmp/real-umount", "");
    ASSERT_EQ(mount("/bin/umount", "/tmp/real-umount", nullptr, MS_BIND, nullptr), 0);
    WriteFile("/tmp/umount-wrapper", "#!/bin/sh\necho \"$0 $*\" >> /tmp/umount.calls\nexec /tmp/real-umount \"$@\"\n",
              0755);
    ASSERT_EQ(mount("/tmp/umount-wrapper", "/bin/umount", nullptr, MS_BIND, nullptr), 0);
}

// The progress file lies in "/tmp", where anyone may leave a link under its
// name: the program must not write through it nor create its target, and
// writes its line in the link's place.
TEST(UpdaterCommandLineTest, DoesNotFollowALinkLeftAtTheProgressFile) {
    const std::string precious = "keep: these bytes\n";
    struct Case {
        const char *name;
        const char *target;
    };
    const Case cases[] = {
        {"a link to a file", "/etc.defaults/precious"},
        {"a dangling link", "/etc.defaults/made-by-root"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario s = Appliance();
        s.files.push_back({"/etc.defaults/precious", precious});
        auto out = RunUpdater(
            s, {"-z"},
            [&](int status, const std::string &) {
                EXPECT_EQ(status, 255);
                EXPECT_FALSE(IsLink(UPDT_PROGRESS_PATH));
                EXPECT_NE(ReadFileText(UPDT_PROGRESS_PATH), "");
                EXPECT_EQ(ReadFileText("/etc.defaults/precious"), precious);
                EXPECT_NE(access("/etc.defaults/made-by-root", F_OK), 0);
            },
            [&] { ASSERT_EQ(symlink(c.target, UPDT_PROGRESS_PATH), 0); });
        // The option is refused as ever.
        EXPECT_TRUE(HasLogMatching(out, R"(updater:\d+ updater: invalid option \[\?\])")) << out.Describe();
    }
}

struct OptionError {
    std::vector<std::string> args;
    std::string message;
};

TEST(UpdaterCommandLineTest, RejectsBadOptionsWithProgressAndStatus) {
    const OptionError cases[] = {
        {{"-f", "x"}, "updater: invalid option \\[f\\]"},
        {{"-b", "x"}, "updater: invalid option \\[b\\]"},
        {{"-z"}, "updater: invalid option \\[\\?\\]"},
        {{"-v"}, "updater: invalid option \\[\\?\\]"},
        {{"-k", "PRE"}, "updater: invalid option for -k \\[pre/post\\]"},
        {{"-k", "bad", "-h"}, "updater: invalid option for -k \\[pre/post\\]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        auto out = RunUpdater(Appliance(), c.args, [](int status, const std::string &printed) {
            EXPECT_EQ(status, 255);
            EXPECT_EQ(printed, "");
            EXPECT_EQ(ReadFileText(UPDT_PROGRESS_PATH), "A:-21:      ");
        });
        EXPECT_TRUE(HasLogMatching(out, "updater:\\d+ " + c.message)) << out.Describe();
    }
}

TEST(UpdaterCommandLineTest, PrintsItsUsageAfterTheStartLines) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-h"}, {"-g", "-h", "-z"}}) {
        auto out = RunUpdater(Appliance(), args, [](int status, const std::string &printed) {
            EXPECT_EQ(status, 0);
            std::string usage =
                "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
                " -g: for group update\n"
                " -v: specify an avaible volume for upgrade task.\n"
                " -x: decompress hda1.tgz to TarqUpgrade.tar, default to mv hda1.tgz to TarqUpgrade.tar.gz\n"
                " -d: specify an upd@ter path and check version of system on disk.\n"
                " -a: check the recover patch is available or not.\n"
                " -k: execute pre/post hook\n";
            ASSERT_GT(printed.size(), usage.size());
            EXPECT_EQ(printed.substr(printed.size() - usage.size()), usage);
            EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 8);  // the banner line, then the usage
            std::regex logged(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\tStart of the update\.\.\.\n)");
            EXPECT_TRUE(std::regex_match(ReadFileText(UPDT_LOG_PATH), logged));
            EXPECT_NE(access(UPDT_PROGRESS_PATH, F_OK), 0);
        });
        EXPECT_TRUE(HasLogMatching(out, R"(updater:\d+ Start of the updater\.\.\.)")) << out.Describe();
    }
}

TEST(UpdaterCommandLineTest, RefusesTheOnDiskCheckOnAnInstalledSystem) {
    auto out = RunUpdater(Appliance(), {"-d", kPatchDir}, [](int status, const std::string &) {
        EXPECT_EQ(status, 255);
        EXPECT_NE(access(UPDT_PROGRESS_PATH, F_OK), 0);
    });
    EXPECT_TRUE(HasLogMatching(out, R"(updater:\d+ Bad parameters: is network install: 0)")) << out.Describe();
}

TEST(UpdaterCommandLineTest, PassesADiskWithoutASystemDuringANetworkInstall) {
    sim::Scenario s = Appliance();
    s.installed = false;
    s.blockDevices.push_back({"/dev/sda1", 16 << 20, sim::FsKind::Ext4});
    RunUpdater(s, {"-d", kPatchDir}, [](int status, const std::string &) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ReadFileText("/proc/mounts").find(" /tmpRoot "), std::string::npos);
    });
}

TEST(UpdaterCommandLineTest, FailsTheOnDiskCheckWhenTheDiskCannotBeMounted) {
    sim::Scenario s = Appliance();
    s.installed = false;
    s.blockDevices.push_back({"/dev/sda1", 16 << 20});  // no file system on it
    auto out = RunUpdater(s, {"-d", kPatchDir}, [](int status, const std::string &) { EXPECT_EQ(status, 5); });
    EXPECT_TRUE(HasLogMatching(out, R"(updater:\d+ fail to mount root partition at /tmpRoot)")) << out.Describe();
}

std::string VersionFile(int build) {
    return "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"1\"\nproductversion=\"6.2\"\n"
           "buildnumber=\"" + std::to_string(build) + "\"\n";
}

TEST(UpdaterCommandLineTest, RunsTheGateAgainstTheSystemOnDisk) {
    sim::Appliance a = WithProgram();
    a.installed = false;
    a.blockDevices.push_back({"/dev/sda1", 16 << 20, sim::FsKind::Ext4});
    a.patch["unique"] = "tarq_x1";
    a.patch["buildnumber"] = "8000";
    sim::Scenario s = a.ToScenario();
    for (int diskBuild : {8001, 8000}) {
        SCOPED_TRACE(diskBuild);
        // Put a system onto the disk first, then run the check.
        tarqtest::RunSandboxed(s, [&] {
            ASSERT_EQ(mkdir("/tmp/disk", 0755), 0);
            ASSERT_EQ(mount("/dev/sda1", "/tmp/disk", "ext4", 0, nullptr), 0);
            ASSERT_EQ(mkdir("/tmp/disk/etc.defaults", 0755), 0);
            std::string version = VersionFile(diskBuild);
            std::string conf = "unique=\"tarq_x1\"\n";
            for (auto [path, text] : {std::pair{"/tmp/disk/etc.defaults/VERSION", &version},
                                      std::pair{"/tmp/disk/etc.defaults/tarqinfo.conf", &conf}}) {
                int fd = open(path, O_WRONLY | O_CREAT, 0644);
                ASSERT_EQ(write(fd, text->data(), text->size()), ssize_t(text->size()));
                close(fd);
            }
            ASSERT_EQ(umount("/tmp/disk"), 0);
            pid_t child = fork();
            if (child == 0) {
                execl(kProgram, kProgram, "-d", kPatchDir, nullptr);
                _exit(127);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // Equal builds pass on disk; an older patch is refused.
            EXPECT_EQ(WEXITSTATUS(status), diskBuild == 8001 ? UPDT_ERR_BUILD_NOT_NEWER : 0);
            EXPECT_EQ(ReadFileText("/proc/mounts").find(" /tmpRoot "), std::string::npos);
        });
    }
}

// When the disk holds a system, a patch whose record cannot be read fails
// the check with the reader's code; the disk is unmounted with the
// installer's forced unmount all the same.
TEST(UpdaterCommandLineTest, FailsTheOnDiskCheckWithThePatchReadersCode) {
    struct Case {
        const char *name;
        std::function<void(sim::Appliance &)> change;
        int status;
        std::string log;
    };
    const Case cases[] = {
        {"no VERSION", [](sim::Appliance &a) { a.hasPatchVersion = false; }, UPDT_ERR_PATCH_VERSION,
         R"(updater_util:\d+ the file \[/volume1/upd@te/VERSION\])"},
        {"no model identity", [](sim::Appliance &a) { a.patch.erase("unique"); }, UPDT_ERR_PATCH_UNIQUE, ""},
        {"a build number without digits", [](sim::Appliance &a) { a.patch["buildnumber"] = "x7300"; },
         UPDT_ERR_PATCH_VERSION,
         R"(updater_util:\d+ bad buildnumber or version of patch in \[/volume1/upd@te/VERSION\]: x7300, 6, 0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Appliance a = WithProgram();
        a.installed = false;
        a.blockDevices.push_back({"/dev/sda1", 16 << 20, sim::FsKind::Ext4});
        c.change(a);
        auto out = RunUpdater(
            a.ToScenario(), {"-d", kPatchDir},
            [&](int status, const std::string &) {
                EXPECT_EQ(status, c.status);
                EXPECT_EQ(ReadFileText("/tmp/umount.calls"), "/bin/umount -f /tmpRoot\n");
                EXPECT_EQ(ReadFileText("/proc/mounts").find(" /tmpRoot "), std::string::npos);
            },
            [] {
                PutSystemOnDisk(5644, "tarq_ds114");
                RecordUnmounts();
            });
        if (!c.log.empty()) {
            EXPECT_TRUE(HasLogMatching(out, c.log)) << out.Describe();
        }
        // The disk's system was read: the check got as far as the patch.
        EXPECT_FALSE(HasLogMatching(out, R"(.*fail to read.*)")) << out.Describe();
    }
}

struct SettingsCase {
    bool emmcBoot;
    std::vector<std::string> args;
    std::string volume;
    std::string language;
};

TEST(UpdaterOptionsTest, FillTheSettingsInCommandLineOrder) {
    const std::string forty(40, 'v');
    const SettingsCase cases[] = {
        {true, {"-g", "-v", "/volume2"}, "/volume2", "enu"},
        {true, {"-v", "/volume2", "-g"}, "/tmp", "enu"},
        {false, {"-v", "/volume2", "-g"}, "/volume2", "enu"},
        {false, {"-l", ""}, "/volume1", "enu"},
        {false, {"-l", "abcdefghij"}, "/volume1", "abcdefg"},
        {false, {"-r", "/" + forty}, "/" + forty.substr(0, 30), "enu"},
        {false, {"-d", "/volume3/upd@te"}, "/volume3/upd@te", "enu"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        gSupportEmmcBoot = c.emmcBoot;
        gIsGroupUpdate = 0;
        std::vector<char *> argv{const_cast<char *>("updater")};
        for (const auto &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        UPDT_RUN_OPTIONS run;
        int result = 99;
        EXPECT_EQ(UPDTParseOptions(int(argv.size()) - 1, argv.data(), run, &result), 1);
        EXPECT_EQ(result, 99);
        EXPECT_EQ(gszVolumePath, c.volume);
        EXPECT_EQ(gszLanguage, c.language);
        EXPECT_EQ(gIsGroupUpdate, std::find(c.args.begin(), c.args.end(), "-g") != c.args.end() ? 1 : 0);
    }
}

TEST(UpdaterOptionsTest, KeepTheModeFlagsForTheRun) {
    std::vector<std::string> args{"/volume1/upd@te/updater", "-k", "pre", "-k", "post", "-p", "-x", "-s", "-a", "/mnt/root"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    UPDT_RUN_OPTIONS run;
    int result = 0;
    ASSERT_EQ(UPDTParseOptions(int(args.size()), argv.data(), run, &result), 1);
    EXPECT_TRUE(run.hookPre && run.hookPost && run.preCheck && run.decompress && run.finalLetterS && run.recoverCheck);
    EXPECT_FALSE(run.smallUpdate || run.onDisk);
    EXPECT_STREQ(run.recoverRoot, "/mnt/root");
    EXPECT_STREQ(gszProgramPath, "/volume1/upd@te/updater");

    // -r and -d each keep their own mode besides the volume they both set;
    // the recover root keeps at most 31 characters.
    const std::string root = "/" + std::string(40, 'm');
    std::vector<std::string> more{"updater", "-r", "/volume2", "-d", "/volume3/upd@te", "-a", root};
    std::vector<char *> moreArgv;
    for (auto &a : more) moreArgv.push_back(a.data());
    moreArgv.push_back(nullptr);
    UPDT_RUN_OPTIONS other;
    ASSERT_EQ(UPDTParseOptions(int(more.size()), moreArgv.data(), other, &result), 1);
    EXPECT_TRUE(other.smallUpdate && other.onDisk && other.recoverCheck);
    EXPECT_FALSE(other.preCheck || other.hookPre || other.hookPost || other.decompress || other.finalLetterS);
    EXPECT_EQ(std::string(other.recoverRoot), root.substr(0, 31));
    EXPECT_STREQ(gszVolumePath, "/volume3/upd@te");
}

// Which mode an invocation ends in when it asks for several: each mode shows
// by a line of its own (the update run by its flash stage, as -g skips the
// analysis that would come first; the pre-check by the strings file this
// appliance lacks); the hooks log nothing when they succeed.
struct DispatchCase {
    const char *name;
    bool installed;
    std::vector<std::string> args;
    int status;       // kAnyStatus for the update run
    std::string log;  // the one line that shows the mode taken
};

constexpr int kAnyStatus = -2;

TEST(UpdaterDispatchTest, TakesTheFirstModeInTheOrderOfItsEnvironment) {
    const std::string preCheckLine = R"(updater_util:\d+ Failed to get strings!.*)";
    const std::string runLine = R"(updater:\d+ ==== Start flash update ====)";
    const DispatchCase cases[] = {
        {"net: -d before -a", false, {"-a", "/mnt", "-d", kPatchDir}, 5,
         R"(updater:\d+ fail to mount root partition at /tmpRoot)"},
        {"net: -a before the run", false, {"-p", "-k", "pre", "-a", "/mnt"}, 255,
         R"(updater:\d+ fail to verify recover patch at /mnt/\.tarq/patch)"},
        {"net: -p and -k are not honoured", false, {"-p", "-k", "pre", "-g"}, kAnyStatus, runLine},
        {"installed: -d is refused before -a", true, {"-a", "/mnt", "-d", kPatchDir}, 255,
         R"(updater:\d+ Bad parameters: is network install: 0)"},
        {"installed: -a before -p and -k", true, {"-k", "pre", "-p", "-a", "/mnt"}, 255,
         R"(updater:\d+ fail to verify recover patch at /mnt/\.tarq/patch)"},
        {"installed: -p before -k", true, {"-k", "post", "-p"}, 62,
         R"(updater_util:\d+ Failed to get strings! /volume1/upd@te/texts/enu/strings\[.*\])"},
        {"installed: -k", true, {"-k", "post", "-k", "pre"}, 0, R"(updater:\d+ Start of the updater\.\.\.)"},
        {"installed: no mode option", true, {"-g", "-x"}, kAnyStatus, runLine},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario s = Appliance();
        s.installed = c.installed;
        auto out = RunUpdater(s, c.args, [&](int status, const std::string &) {
            if (c.status == kAnyStatus) return;
            EXPECT_EQ(status, c.status);
            EXPECT_NE(access(UPDT_PROGRESS_PATH, F_OK), 0);
        });
        EXPECT_TRUE(HasLogMatching(out, c.log)) << out.Describe();
        int modes = 0;
        std::regex modeLine(preCheckLine + "|" + runLine + "|" + R"(updater:\d+ fail to verify recover patch.*)");
        for (const auto &line : out.syslog) modes += std::regex_match(line.message, modeLine) ? 1 : 0;
        bool shown = std::regex_match(c.log, std::regex(R"(.*(Failed to get strings|Start flash|recover patch).*)"));
        EXPECT_EQ(modes, shown ? 1 : 0) << out.Describe();
    }
}

// The installer's disk script runs during a network install only, before the
// mode: an exit status of 0 is logged, anything else is passed over. A
// SIGCHLD ignored by whoever started the program would hide the script's
// status: the program takes it back to its default first.
TEST(UpdaterDispatchTest, RunsTheNcqScriptDuringANetworkInstall) {
    struct Case {
        const char *name;
        bool installed;
        int scriptStatus;
        bool ran;
        bool logged;
        bool ignoreChildren = false;
    };
    const Case cases[] = {
        {"network install, script succeeds", false, 0, true, true},
        {"network install, script fails", false, 3, true, false},
        {"installed system", true, 0, false, false},
        {"network install, started with SIGCHLD ignored", false, 0, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario s = Appliance();
        s.installed = c.installed;
        // The script notes whether the on-disk check had begun (it makes
        // "/tmpRoot") by the time it ran.
        s.files.push_back({"/usr/tarq/etc/rc.d/J30DisableNCQ.sh",
                           "#!/bin/sh\nif [ -e /tmpRoot ]; then echo late; else echo early; fi > /tmp/ncq\nexit " +
                               std::to_string(c.scriptStatus) + "\n",
                           0755});
        auto out = RunUpdater(s, {"-d", kPatchDir}, [&](int status, const std::string &) {
            EXPECT_EQ(status, c.installed ? 255 : 5);  // no disk in this appliance
            EXPECT_EQ(ReadFileText("/tmp/ncq"), c.ran ? "early\n" : "");
        }, {}, c.ignoreChildren);
        EXPECT_EQ(HasLogMatching(out, R"(updater:\d+ Disable NCQ done)"), c.logged) << out.Describe();
    }
}

}  // namespace
