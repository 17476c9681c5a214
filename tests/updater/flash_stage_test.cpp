// The flash stage end to end on the simulated appliance, with and without an
// eMMC boot partition: its progress lines, its result codes, and what each
// failure leaves on the eMMC partition and in the boot flash.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "flash_stage.h"
#include "flash_write.h"
#include "patch.h"
#include "run_record.h"
#include "sandbox_test.h"
#include "seccomp_filter.h"
#include "sandbox_util.h"
#include "test_util.h"

namespace {

using Progress = std::vector<std::string>;

struct Stage {
    sim::Appliance appliance;
    sim::Patch patch;
    bool group = false;
    int small = 0;
    int expect = 0;
    bool hangGuard = false;        // for a stage that could wait on a FIFO
    std::function<void()> before;  // inside the sandbox, before the stage
    std::function<void(const Progress &, const UPDT_FLASH_STAGE &)> after;

    explicit Stage(bool emmc = false) {
        appliance.emmcBoot = emmc;
        patch = sim::DefaultPatch(appliance.patch);
        if (emmc) {
            // The partition's ramdisk is checked by its own name, which no
            // image of the patch replaces: the patch lists it unchanged.
            patch.files["rd.gz"] = sim::OldBootImages().at("rd.gz");
        }
    }
};

// Every line the stage wrote to the progress file, in order: the file is a
// FIFO that the body drains afterwards.
Progress Drain(int fifo) {
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fifo, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    Progress lines;
    std::istringstream words(text);
    std::string word;
    while (words >> word) lines.push_back(word);
    return lines;
}

sim::Outcome RunStage(const Stage &run) {
    sim::Scenario scenario = run.appliance.ToScenario();
    for (auto &patchFile : sim::BuildPatch(run.patch)) scenario.files.push_back(patchFile);
    return tarqtest::RunSandboxed(scenario, [&run] {
        std::optional<tarqtest::HangGuard> guard;
        if (run.hangGuard) guard.emplace();
        gSupportEmmcBoot = run.appliance.emmcBoot ? 1 : 0;
        gIsGroupUpdate = run.group ? 1 : 0;
        snprintf(gszVolumePath, sizeof gszVolumePath, "%s", run.group && gSupportEmmcBoot ? "/tmp" : "/volume1");
        ASSERT_EQ(mkfifo("/tmp/update.progress", 0644), 0);
        int fifo = open("/tmp/update.progress", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        fcntl(fifo, F_SETPIPE_SZ, 1 << 20);
        if (run.before) run.before();
        int kept = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(chdir("/"), 0);
        UPDT_FLASH_STAGE stage;
        std::string program = run.patch.dir + "/updater";
        EXPECT_EQ(UPDTFlashStage(program.c_str(), run.small, &kept, &stage), run.expect);
        Progress progress = Drain(fifo);
        if (run.after) run.after(progress, stage);
        free(stage.fis);
        close(kept);
        close(fifo);
    });
}

// The values of the letter P, with repeats of one value folded.
std::vector<int> Values(const Progress &progress, size_t from = 0) {
    std::vector<int> values;
    for (size_t i = from; i < progress.size(); ++i) {
        // NOLINTNEXTLINE(cert-err34-c): a bad figure reads as 0 and fails the comparisons
        int v = atoi(progress[i].c_str() + 2);
        if (values.empty() || values.back() != v) values.push_back(v);
    }
    return values;
}

// The stage's own values around those of the flash backup and write.
void ExpectFlashProgress(const Progress &progress, const std::vector<std::string> &head, int planned, int backupFrom,
                         int writeFrom) {
    ASSERT_GE(progress.size(), head.size() + 3);
    EXPECT_EQ(Progress(progress.begin(), progress.begin() + long(head.size())), head);
    std::vector<int> rest = Values(progress, head.size());
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), planned) << "the backup starts after the plan";
    size_t i = 1;
    std::vector<int> backup;
    while (i < rest.size() && rest[i] != writeFrom) backup.push_back(rest[i++]);
    std::vector<int> expected;
    for (int e = 0; e < 6; ++e) expected.push_back(backupFrom + (backupFrom == 30 ? 5 * e : e));
    EXPECT_EQ(backup, expected);
    ASSERT_LT(i, rest.size());
    for (; i + 1 < rest.size(); ++i) EXPECT_LE(rest[i], rest[i + 1]) << "the write's share only grows";
    EXPECT_EQ(rest.back(), 100);
    EXPECT_EQ(progress.back(), "P:100:");
}

// The files of the eMMC boot partition, by name.
std::map<std::string, std::string> EmmcFiles() {
    std::map<std::string, std::string> files;
    mkdir("/mnt", 0755);
    if (mount("/dev/sda4", "/mnt", "ext2", MS_RDONLY, nullptr) != 0) {
        ADD_FAILURE() << "mount /dev/sda4: " << strerror(errno);
        return files;
    }
    for (const char *name : {"zImage", "rd.gz", "rd.bin", "vendor", "checksum.tarq"}) {
        std::string path = std::string("/mnt/") + name;
        if (access(path.c_str(), F_OK) == 0) files[name] = tarqtest::ReadFileText(path);
    }
    umount("/mnt");
    return files;
}

std::map<std::string, std::string> OldEmmcFiles() {
    auto files = sim::EmmcBootPartition().files;
    return {files.begin(), files.end()};
}

TEST(FlashStageTest, WritesTheBootFlashOfAModelWithoutEmmc) {
    Stage run;
    run.after = [&run](const Progress &progress, const UPDT_FLASH_STAGE &stage) {
        ExpectFlashProgress(progress, {"A:10:", "P:0:", "P:10:"}, 20, 30, 60);
        EXPECT_EQ(stage.letter, 'P');
        EXPECT_EQ(stage.fisCount, 6);
        char cwd[256];
        EXPECT_STREQ(getcwd(cwd, sizeof cwd), run.patch.dir.c_str());
        EXPECT_STREQ(gszUpdateDir, run.patch.dir.c_str());
    };
    auto outcome = RunStage(run);
    EXPECT_TRUE(outcome.flash.Partition(1).substr(0, 0x190000) == run.patch.files.at("zImage"));
    EXPECT_TRUE(outcome.flash.Partition(2).substr(0, 0x280000) == run.patch.files.at("rd.bin"));
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ ==== Finish flash update ====)"));
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ number of partitions = \[6\])"));
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome,
                                         R"(updater:\d+ TARQRedBootUpdCheckAndApply\(\d+\): Skip bootloader update, no uboot_do_upd.sh exists)"));
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ fail to malloc mtd driver buffer, error = 38, .*)"))
        << "a kernel without the call goes on";
}

TEST(FlashStageTest, RenewsTheEmmcImagesBeforeTheBootFlash) {
    Stage run(true);
    run.after = [&run](const Progress &progress, const UPDT_FLASH_STAGE &) {
        ExpectFlashProgress(progress, {"A:10:", "P:0:", "P:10:", "P:20:", "P:30:", "P:40:", "P:50:", "P:60:"}, 70, 71,
                            80);
        auto files = EmmcFiles();
        EXPECT_TRUE(files["zImage"] == run.patch.files.at("zImage"));
        EXPECT_TRUE(files["rd.bin"] == run.patch.files.at("rd.bin")) << "the ramdisk keeps its file name";
        EXPECT_TRUE(files["vendor"] == run.patch.files.at("vendor"));
        for (const char *name : {" zImage ", " rd.gz ", " vendor "}) {
            EXPECT_NE(files["checksum.tarq"].find(name), std::string::npos) << name;
        }
        EXPECT_NE(access("/volume1/tarqb@ckup/zImage", F_OK), -1) << "the old images are kept";
    };
    auto outcome = RunStage(run);
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ The Emmc exist\.)"));
    EXPECT_TRUE(outcome.flash.Partition(1).substr(0, 0x190000) == run.patch.files.at("zImage"));
}

// Each failure of the eMMC part ends the stage with its code, puts the old
// images back (or never changes them), and leaves the boot flash alone.
TEST(FlashStageTest, AFailedEmmcStepRestoresTheOldImages) {
    struct Case {
        const char *what;
        std::function<void(Stage &)> spoil;
        int code;
    } cases[] = {
        // Installing over images that were not saved would lose them.
        {"a backup directory that cannot be made",
         [](Stage &s) {
             s.before = [] {
                 ASSERT_EQ(mount(nullptr, "/volume1", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
             };
         },
         15},
        {"a copy that cannot be synced",
         [](Stage &s) {
             s.before = [] {
                 ASSERT_EQ(tarqtest::InstallFilter(tarqtest::AnswerCalls({__NR_fsync, __NR_fdatasync},
                                                                         SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA))),
                           0);
             };
         },
         15},
        {"no checksum line for vendor", [](Stage &s) { s.patch.unlisted = {"vendor"}; }, 16},
        {"an image that is not what its line says",
         [](Stage &s) { s.before = [] { sim::WriteFile("/upd@te/zImage", "changed after the lines were made"); }; },
         21},
    };
    const auto old = OldEmmcFiles();
    for (auto &c : cases) {
        Stage run(true);
        c.spoil(run);
        run.expect = c.code;
        run.after = [&](const Progress &, const UPDT_FLASH_STAGE &stage) {
            auto files = EmmcFiles();
            for (const auto &[name, content] : old) {
                EXPECT_TRUE(files[name] == content) << c.what << ": " << name;
            }
            EXPECT_EQ(stage.fis, nullptr) << c.what;
        };
        auto outcome = RunStage(run);
        EXPECT_TRUE(outcome.flash.requests.empty()) << c.what;
    }
}

// A mount point that cannot be had (here a user's directory with a file
// system mounted on it, which no rename can move) ends the stage with 19
// before anything is mounted or written.
TEST(FlashStageTest, AMountPointThatCannotBeHadEndsTheStage) {
    Stage run(true);
    run.expect = 19;
    run.before = [] {
        ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
        ASSERT_EQ(mount("tmpfs", "/tmp/bootmnt", "tmpfs", 0, "mode=0777,uid=1000"), 0) << strerror(errno);
        tarqtest::ReplaceProgram("/bin/mount", "/tmp/real-mount",
                                 "#!/bin/sh\necho \"$@\" >> /tmp/mount-calls\nexec /tmp/real-mount \"$@\"\n");
    };
    const auto old = OldEmmcFiles();
    run.after = [&old](const Progress &, const UPDT_FLASH_STAGE &) {
        EXPECT_NE(access("/tmp/mount-calls", F_OK), 0) << tarqtest::ReadFileText("/tmp/mount-calls");
        EXPECT_TRUE(EmmcFiles() == old) << "the boot partition changed";
        EXPECT_NE(access("/tmp/bootmnt/zImage", F_OK), 0) << "the user's directory got an image";
        EXPECT_NE(access("/volume1/tarqb@ckup", F_OK), 0) << "the images were backed up";
        EXPECT_TRUE(tarqtest::AsideNames("/tmp", "bootmnt").empty());
        umount("/tmp/bootmnt");
    };
    auto outcome = RunStage(run);
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ Fail to make directory \[/tmp/bootmnt\])"));
    EXPECT_TRUE(outcome.flash.requests.empty());
}

TEST(FlashStageTest, AnEmmcPartitionThatIsNotMountedGetsNoImage) {
    Stage run(true);
    run.expect = 19;
    sim::Scenario scenario = run.appliance.ToScenario();
    scenario.blockDevices.clear();  // no "/dev/sda4": the mount fails
    for (auto &patchFile : sim::BuildPatch(run.patch)) scenario.files.push_back(patchFile);
    auto outcome = tarqtest::RunSandboxed(scenario, [&run] {
        gSupportEmmcBoot = 1;
        gIsGroupUpdate = 1;  // with no backup nothing else would notice
        snprintf(gszVolumePath, sizeof gszVolumePath, "/tmp");
        int kept = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        UPDT_FLASH_STAGE stage;
        EXPECT_EQ(UPDTFlashStage("/upd@te/updater", 0, &kept, &stage), 19);
        EXPECT_NE(access("/tmp/bootmnt/zImage", F_OK), 0) << "the plain directory got an image";
        close(kept);
    });
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ \[/dev/sda4\] is not mounted on \[/tmp/bootmnt\])"));
    EXPECT_TRUE(outcome.flash.requests.empty());
}

TEST(FlashStageTest, ALinkPlantedAtTheMountPointIsNotFollowed) {
    Stage run(true);
    run.before = [] {
        sim::WriteFile("/etc/keep/file", "keep");
        ASSERT_EQ(symlink("/etc/keep", "/tmp/bootmnt"), 0);
    };
    run.after = [](const Progress &, const UPDT_FLASH_STAGE &) {
        EXPECT_EQ(tarqtest::ReadFileText("/etc/keep/file"), "keep");
        EXPECT_NE(access("/etc/keep/zImage", F_OK), 0);
        struct stat st;
        ASSERT_EQ(lstat("/tmp/bootmnt", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    };
    RunStage(run);
}

TEST(FlashStageTest, AnEmmcPartitionAlreadyMountedIsUsedAsItIs) {
    Stage run(true);
    run.before = [] {
        mkdir("/tmp/bootmnt", 0755);
        ASSERT_EQ(mount("/dev/sda4", "/tmp/bootmnt", "ext2", 0, nullptr), 0) << strerror(errno);
    };
    auto outcome = RunStage(run);
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome,
                                         R"(updater:\d+ root \[/dev/sda4\] is already mounted on \[/tmp/bootmnt\])"));
}

// Failures of the boot-flash part, each with its code; a failed write hands
// the directory back so that the run can roll the flash back.
TEST(FlashStageTest, AFailedBootFlashStepEndsWithItsCode) {
    struct Case {
        const char *what;
        std::function<void(Stage &)> spoil;
        int code;
    } cases[] = {
        {"a directory without its end", [](Stage &s) {
             s.appliance.flash->partitions[5].content = std::string(0x10000, 'A');
         }, 18},
        {"images larger than the flash", [](Stage &s) { s.patch.files["zImage"] = std::string(0x600000, 'z'); }, 19},
        {"a backup that cannot be written", [](Stage &s) {
             s.appliance.volumes.push_back({"/upd@te", 32ull << 20, true});
         }, 15},
        {"a backup dd that fails on one partition", [](Stage &s) {
             s.before = [] { tarqtest::FailDdFrom("/dev/mtd2"); };
         }, 15},
        {"a write that fails three times", [](Stage &s) {
             s.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, EIO}};
         }, 20},
    };
    for (auto &c : cases) {
        Stage run;
        c.spoil(run);
        run.expect = c.code;
        run.after = [&](const Progress &progress, const UPDT_FLASH_STAGE &stage) {
            EXPECT_EQ(stage.letter, 'P') << c.what;
            EXPECT_EQ(progress.back().rfind("P:", 0), 0u) << c.what;
            if (c.code == 20) {
                ASSERT_NE(stage.fis, nullptr);
                EXPECT_EQ(UPDTRollBack(stage.fis, stage.fisCount), 0);
            }
        };
        auto outcome = RunStage(run);
        if (c.code != 18) {
            EXPECT_TRUE(outcome.flash.chip == sim::FlashChipImage(*run.appliance.flash)) << c.what;
        }
    }
}

// The record of a run cut short that no run could put back (here it
// cannot be read) names the last whole flash: the stage's backup saves
// nothing over it and the stage ends as a failed backup, with nothing
// written.
TEST(FlashStageTest, TheRecordOfARunCutShortEndsTheStageAtItsBackup) {
    Stage run;
    run.expect = 15;
    run.hangGuard = true;
    run.before = [] {
        ASSERT_EQ(mkdir(UPDT_RECORD_DIR, 0700), 0);
        ASSERT_EQ(mkfifo(UPDT_RECORD_PATH, 0600), 0);
        ASSERT_EQ(mkdir("/upd@te/b@ckup", 0755), 0);
        sim::WriteFile("/upd@te/b@ckup/mtd_zImage", "saved");
    };
    run.after = [](const Progress &, const UPDT_FLASH_STAGE &) {
        EXPECT_EQ(tarqtest::ReadFileText("/upd@te/b@ckup/mtd_zImage"), "saved");
        struct stat st;
        EXPECT_TRUE(lstat(UPDT_RECORD_PATH, &st) == 0 && S_ISFIFO(st.st_mode));
    };
    auto outcome = RunStage(run);
    EXPECT_TRUE(outcome.flash.chip == sim::FlashChipImage(*run.appliance.flash));
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ fail to backup old patch info )"));
}

TEST(FlashStageTest, TheBootloaderScriptsOwnStatusDoesNotStopTheStage) {
    Stage run;
    run.patch.bootloaderScript = "#!/bin/sh\necho ran > /tmp/script.ran\nexit 3\n";
    run.after = [](const Progress &, const UPDT_FLASH_STAGE &) {
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/script.ran"), "ran\n");
    };
    RunStage(run);
}

// A bootloader script that is no regular file of the patch is not run: sh
// would wait for ever on a FIFO, and run a script elsewhere through a link.
// Nor is it passed over, as an absent script is: the stage fails as when the
// script cannot be run, before any image is touched.
TEST(FlashStageTest, ABootloaderScriptThatIsNoRegularFileIsNotRun) {
    const std::vector<tarqtest::PlantedKind> kinds = tarqtest::NonRegularKinds("/etc.defaults/script");
    for (const tarqtest::PlantedKind &k : kinds) {
        SCOPED_TRACE(k.what);
        Stage run(true);
        run.expect = 19;
        run.hangGuard = true;
        run.before = [&] {
            sim::WriteFile("/etc.defaults/script", "echo ran > /tmp/script.ran\n", 0755);
            k.make((run.patch.dir + "/uboot_do_upd.sh").c_str());
        };
        const auto oldEmmc = OldEmmcFiles();  // made on the host, where the checksum tool lies
        run.after = [&oldEmmc](const Progress &progress, const UPDT_FLASH_STAGE &stage) {
            EXPECT_EQ(stage.letter, 'P');
            EXPECT_EQ(progress.back(), "P:0:");
            EXPECT_NE(access("/tmp/script.ran", F_OK), 0);
            EXPECT_EQ(EmmcFiles(), oldEmmc);
        };
        auto outcome = RunStage(run);
        EXPECT_TRUE(outcome.flash.chip == sim::FlashChipImage(*run.appliance.flash));
        EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ fail to check if the uboot update is needed)"))
            << outcome.Describe();
    }
}

TEST(FlashStageTest, WithoutBackupsNothingIsSaved) {
    for (bool emmc : {false, true}) {
        Stage run(emmc);
        run.group = true;
        run.after = [](const Progress &, const UPDT_FLASH_STAGE &) {
            EXPECT_NE(access("/upd@te/b@ckup", F_OK), 0);
            EXPECT_NE(access("/tmp/tarqb@ckup", F_OK), 0);
            EXPECT_NE(access("/volume1/tarqb@ckup", F_OK), 0);
        };
        auto outcome = RunStage(run);
        EXPECT_TRUE(outcome.flash.Partition(1).substr(0, 0x190000) == run.patch.files.at("zImage")) << emmc;
    }
}

// The kernel's flash-buffer call: a kernel without it goes on; any other
// refusal ends the stage, or fails the release, with 23 and the message.
TEST(FlashStageTest, TheFlashBufferCallDecidesAsTheKernelAnswers) {
    Stage refused;
    refused.expect = 23;
    sim::Scenario scenario = refused.appliance.ToScenario();
    for (auto &patchFile : sim::BuildPatch(refused.patch)) scenario.files.push_back(patchFile);
    scenario.flashBufferReserve = EPERM;
    scenario.flashBufferRelease = EBUSY;
    auto outcome = tarqtest::RunSandboxed(scenario, [] {
        int kept = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        UPDT_FLASH_STAGE stage;
        EXPECT_EQ(UPDTFlashStage("/upd@te/updater", 0, &kept, &stage), 23);
        EXPECT_EQ(stage.letter, 'A');
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/update.message"),
                  "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
        unlink("/tmp/update.message");
        EXPECT_EQ(UPDTFlashBufferRelease(), 23);
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/update.message"),
                  "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
        close(kept);
    });
    EXPECT_TRUE(outcome.flash.requests.empty());
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ fail to malloc mtd driver buffer, error = 1, .*)"));

    sim::Scenario granted = scenario;
    granted.flashBufferReserve = 0;
    granted.flashBufferRelease = 0;
    tarqtest::RunSandboxed(granted, [] {
        EXPECT_EQ(UPDTFlashBufferReserve(), 0);
        EXPECT_EQ(UPDTFlashBufferRelease(), 0);
        EXPECT_NE(access("/tmp/update.message", F_OK), 0);
    });
}

// A program started by a relative path finds its directory from where the
// run started, and a path that leads nowhere ends the stage with 3.
TEST(FlashStageTest, EntersTheUpdateDirectoryOfTheProgramsPath) {
    Stage run;
    sim::Scenario scenario = run.appliance.ToScenario();
    tarqtest::RunSandboxed(scenario, [] {
        ASSERT_EQ(mkdir("/volume1/upd@te", 0755), 0);
        ASSERT_EQ(chdir("/volume1"), 0);
        int start = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_EQ(UPDTUpdateDirEnter("upd@te/updater", start), 0);
        EXPECT_STREQ(gszUpdateDir, "/volume1/upd@te");
        snprintf(gszVolumePath, sizeof gszVolumePath, "/volume1");
        EXPECT_EQ(UPDTUpdateDirEnter("updater", AT_FDCWD), 0) << "no directory: the volume's upd@te";
        EXPECT_STREQ(gszUpdateDir, "/volume1/upd@te");
        EXPECT_EQ(UPDTUpdateDirEnter("/nowhere/updater", start), 3);
        close(start);
    });
}

}  // namespace
