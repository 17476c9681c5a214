// The system-migration copy on the simulated appliance: the patch's own files
// and their checksum lines on the system partition, the failures that end
// it, and names and links that must not turn into commands or writes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "patch.h"
#include "sandbox_test.h"
#include "sandbox_util.h"
#include "staging.h"
#include "tarqsdk/checksum.h"
#include "test_util.h"

namespace {

using tarqtest::ReadFileText;
using Files = std::map<std::string, std::string>;

constexpr char kCopy[] = "/mnt/.tarq/patch";

struct Migration {
    sim::Appliance appliance;
    sim::Patch patch;
    sim::BlockDevice system{"/dev/sda1", 32ull << 20, sim::FsKind::Ext4, {{".tarq/patch/stale", "an earlier patch"}}};
    bool hasSystem = true;
    int expect = 0;
    bool hangGuard = false;        // a step could wait on a FIFO
    std::function<void()> before;  // in the sandbox, in the upd@te directory
    // With the files of the copy (name -> content), read after the copy.
    std::function<void(const Files &)> after;
    // The patch's checksum lines by the file they name, made before the
    // sandbox starts (the patch builder runs on the host).
    mutable std::map<std::string, std::string> lines;

    Migration() {
        appliance.flash.reset();
        appliance.hasPatchVersion = false;  // the patch brings its own
        patch = sim::DefaultPatch(appliance.patch);
    }
};

// The patch's checksum lines by the file they name.
std::map<std::string, std::string> PatchLines(const std::vector<sim::FileSpec> &patchFileList, const std::string &dir) {
    std::map<std::string, std::string> lines;
    for (const auto &patchFile : patchFileList) {
        if (patchFile.path != dir + "/checksum.tarq") continue;
        std::istringstream text(patchFile.content);
        std::string line;
        while (std::getline(text, line)) {
            std::istringstream words(line);
            std::string checksum, size, name;
            words >> checksum >> size >> name;
            lines[name] = line + "\n";
        }
    }
    return lines;
}

std::vector<std::string> SortedLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
}

Files ReadDirectory(const std::string &path) {
    Files files;
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") files[name] = ReadFileText(path + "/" + name);
        }
        closedir(dir);
    }
    return files;
}

bool Mounted(const std::string &mountPoint) {
    std::istringstream table(ReadFileText("/proc/self/mounts"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string device, point;
        words >> device >> point;
        if (point == mountPoint) return true;
    }
    return false;
}

// Runs the copy on the patch as built, or on the given files of it.
sim::Outcome Copy(const Migration &run, const std::vector<sim::FileSpec> &patchFiles = {}) {
    sim::Scenario scenario = run.appliance.ToScenario();
    const auto patchFileList = patchFiles.empty() ? sim::BuildPatch(run.patch) : patchFiles;
    for (auto &patchFile : patchFileList) scenario.files.push_back(patchFile);
    run.lines = PatchLines(patchFileList, run.patch.dir);
    if (run.hasSystem) scenario.blockDevices.push_back(run.system);
    return tarqtest::RunSandboxed(scenario, [&run] {
        std::optional<tarqtest::HangGuard> guard;
        if (run.hangGuard) guard.emplace();
        snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", run.patch.dir.c_str());
        ASSERT_EQ(chdir(run.patch.dir.c_str()), 0);
        if (run.before) run.before();
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(UPDTMigrationCopy(), run.expect);
        EXPECT_FALSE(Mounted(UPDT_ROOT_MOUNT)) << "the partition is unmounted on every way out";
        char cwd[1024];
        EXPECT_STREQ(getcwd(cwd, sizeof cwd), run.patch.dir.c_str());
        if (!run.hasSystem) return;
        mkdir("/mnt", 0755);
        ASSERT_EQ(mount(run.system.path.c_str(), "/mnt", "ext4", MS_RDONLY, nullptr), 0) << strerror(errno);
        Files files = ReadDirectory(kCopy);
        if (run.after) run.after(files);
        umount("/mnt");
    });
}

bool Logged(const sim::Outcome &outcome, const std::string &text) {
    auto log = tarqtest::PlainLogTexts(outcome, "updater");
    return std::find(log.begin(), log.end(), text) != log.end();
}

// The copy holds the patch's program files, nothing of an earlier copy, and
// a checksum file of their lines only, which the recovery check accepts
// without a totals line.
void ExpectCopied(const Migration &run, const Files &files, const std::vector<std::string> &names) {
    const auto &lines = run.lines;
    Files expected;
    std::string checksums;
    for (const auto &name : names) {
        expected[name] = run.patch.files.count(name) ? run.patch.files.at(name) : sim::KeyValueText(run.patch.version);
        checksums += lines.at(name);
    }
    Files copied = files;
    const std::string installed = copied["checksum.tarq"];
    copied.erase("checksum.tarq");
    EXPECT_TRUE(copied == expected);
    std::vector<std::string> copiedNames;
    for (const auto &[name, content] : copied) copiedNames.push_back(name);
    EXPECT_EQ(copiedNames, names);
    EXPECT_EQ(SortedLines(installed), SortedLines(checksums));
    EXPECT_EQ(installed.find('#'), std::string::npos) << "no totals line";
    EXPECT_EQ(ReadFileText(UPDT_MIGRATION_RECOVER), installed) << "the collected lines stay in /tmp";
    EXPECT_EQ(TARQChecksumVerify(kCopy), 0);
}

const std::vector<std::string> kProgramFiles = {"VERSION", "rd.bin", "vendor", "zImage"};

// The system partition is the RAID device on RAID models and the first
// partition elsewhere; a partition already at "/tmpRoot" is used as it is.
TEST(MigrationCopyTest, CopiesThePatchsOwnFilesToTheSystemPartition) {
    struct Case {
        const char *what;
        std::function<void(Migration &)> setUp;
    } cases[] = {
        {"a model without RAID", [](Migration &) {}},
        {"a RAID model",
         [](Migration &m) {
             m.appliance.model["supportraid"] = "yes";
             m.system.path = "/dev/md0";
         }},
        {"the partition already at /tmpRoot",
         [](Migration &m) {
             m.before = [] {
                 mkdir(UPDT_ROOT_MOUNT, 0755);
                 ASSERT_EQ(mount("/dev/sda1", UPDT_ROOT_MOUNT, "ext4", 0, nullptr), 0) << strerror(errno);
             };
         }},
    };
    for (const auto &c : cases) {
        Migration run;
        c.setUp(run);
        run.after = [&](const Files &files) { ExpectCopied(run, files, kProgramFiles); };
        auto outcome = Copy(run);
        EXPECT_TRUE(Logged(outcome, "successfully backup image for System Migration in path (/tmpRoot/.tarq/patch)."))
            << c.what;
        EXPECT_EQ(tarqtest::HasLogMatching(outcome, R"(updater_util:\d+ already mounted\. dev=/dev/sda1, path=/tmpRoot)"),
                  run.before != nullptr)
            << c.what;
    }
}

// 32 names fit the list; the 33rd fails the copy before the partition is
// touched.
TEST(MigrationCopyTest, TakesAtMost32Files) {
    for (int count : {32, 33}) {
        Migration run;
        std::vector<std::string> names = kProgramFiles;
        for (int i = int(names.size()); i < count; ++i) {
            char name[32];
            snprintf(name, sizeof name, "extra%02d", i);
            run.patch.files[name] = std::string("extra file ") + name;
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        run.expect = count <= 32 ? 0 : -1;
        run.after = [&](const Files &files) {
            if (count <= 32) {
                ExpectCopied(run, files, names);
            } else {
                EXPECT_EQ(files, (Files{{"stale", "an earlier patch"}}));
            }
        };
        auto outcome = Copy(run);
        EXPECT_EQ(Logged(outcome, "fail to get system patch file names"), count > 32) << count;
    }
}

// Makes the first "cp" of the copy run `plant` (a shell command) before it
// copies as the real one: something put at a name after the copy cleared it.
void PlantAtFirstCp(const std::string &plant) {
    sim::WriteFile("/tmp/real-cp", "");
    ASSERT_EQ(mount("/bin/cp", "/tmp/real-cp", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    sim::WriteFile("/tmp/cp-wrapper",
                   "#!/bin/sh\nif [ ! -e /tmp/planted ]; then\n  : > /tmp/planted\n  " + plant +
                       "\nfi\nexec /tmp/real-cp \"$@\"\n",
                   0755);
    ASSERT_EQ(mount("/tmp/cp-wrapper", "/bin/cp", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
}

// Each failure ends the copy where it happens: what was copied stays, the
// partition is unmounted.
TEST(MigrationCopyTest, AFailedStepEndsTheCopy) {
    struct Case {
        const char *what;
        std::function<void(Migration &)> spoil;
        std::vector<std::string> log;
        std::function<void(const Files &)> check;
    } cases[] = {
        {"a file without a checksum line",
         [](Migration &m) { m.patch.unlisted = {"vendor"}; },
         {"failed to get checksum, file(vendor), Error[1]", "fail to back up image to /tmpRoot/.tarq/patch"},
         [](const Files &files) {
             EXPECT_EQ(files.count("stale"), 0u) << "the destination is emptied first";
             EXPECT_EQ(files.count("vendor"), 1u) << "copied before its line was looked for";
             EXPECT_EQ(files.count("checksum.tarq"), 0u);
         }},
        {"no file to copy",
         [](Migration &m) {
             m.patch.version.clear();
             for (const auto &name : kProgramFiles) m.patch.files.erase(name);
         },
         {"failed to update recover patch checksum", "fail to back up image to /tmpRoot/.tarq/patch"},
         [](const Files &files) { EXPECT_TRUE(files.empty()); }},
        // With no lines collected, no file of the copy's own stands at the
        // collecting name: what a user put there meanwhile is not copied.
        {"no file to copy, and a file planted at the collecting name",
         [](Migration &m) {
             m.patch.version.clear();
             for (const auto &name : kProgramFiles) m.patch.files.erase(name);
             m.before = [] { PlantAtFirstCp("echo planted > " UPDT_MIGRATION_RECOVER); };
         },
         {"failed to update recover patch checksum", "fail to back up image to /tmpRoot/.tarq/patch"},
         [](const Files &files) { EXPECT_TRUE(files.empty()); }},
        {"no system partition", [](Migration &m) { m.hasSystem = false; },
         {"fail to mount root partition at /tmpRoot"}, nullptr},
        {"a partition too small",
         [](Migration &m) { m.system.sizeBytes = 3ull << 20; },
         {"not enough space.", "fail to back up image to /tmpRoot/.tarq/patch"},
         [](const Files &files) { EXPECT_EQ(files.count("checksum.tarq"), 0u); }},
    };
    for (const auto &c : cases) {
        Migration run;
        c.spoil(run);
        run.expect = -1;
        run.after = c.check;
        auto outcome = Copy(run);
        for (const auto &text : c.log) EXPECT_TRUE(Logged(outcome, text)) << c.what << ": " << text;
    }
}

// The patch's checksum file is searched for each file's lines only as a
// regular file itself: grep would wait for ever on a FIFO, and take its
// lines from what a link leads to. Either fails the copy as a checksum file
// that cannot be read does.
TEST(MigrationCopyTest, AChecksumFileThatIsNoRegularFileFailsTheCopy) {
    struct Kind {
        const char *what;
        std::function<void()> make;
    };
    const std::vector<Kind> kinds = {
        {"a FIFO", [] { ASSERT_EQ(mkfifo("checksum.tarq", 0644), 0); }},
        {"a link to a regular file", [] { ASSERT_EQ(symlink("checksum.real", "checksum.tarq"), 0); }},
    };
    for (const Kind &k : kinds) {
        Migration run;
        run.expect = -1;
        run.hangGuard = true;
        run.before = [&k] {
            ASSERT_EQ(rename("checksum.tarq", "checksum.real"), 0);
            k.make();
        };
        run.after = [](const Files &files) { EXPECT_EQ(files.count("checksum.tarq"), 0u); };
        auto outcome = Copy(run);
        EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ failed to get checksum, file\(\S+\), Error\[2\])"))
            << k.what << outcome.Describe();
        EXPECT_TRUE(Logged(outcome, "fail to back up image to /tmpRoot/.tarq/patch")) << k.what;
    }
}

// A checksum line for a file whose name the checksum tool would take for an
// option: the tool sums it under another name, the line gets the real one.
std::string LineFor(const std::string &name, const std::string &content) {
    std::string line = sim::ChecksumLines({{"stand-in", content}});
    line.replace(line.find(" stand-in "), 10, " " + name + " ");
    return line;
}

// Names with shell syntax, quotes or a leading dash reach "cp" and "grep" as
// themselves: they are copied under their own names and run nothing.
TEST(MigrationCopyTest, HostileNamesAreCopiedAsThemselves) {
    const Files hostile = {{"-x", "dash"}, {"a;b", "semicolon"}, {"$(touch pwned)", "command"}, {"q'uote", "quote"}};
    Migration run;
    std::string lines;
    for (const auto &[name, content] : hostile) {
        run.patch.files[name] = content;
        run.patch.unlisted.insert(name);
        lines += LineFor(name, content);
    }
    auto patchFileList = sim::BuildPatch(run.patch);
    for (auto &patchFile : patchFileList) {
        if (patchFile.path == run.patch.dir + "/checksum.tarq") patchFile.content += lines;
    }
    run.after = [&](const Files &files) {
        for (const auto &[name, content] : hostile) {
            EXPECT_EQ(files.count(name) ? files.at(name) : "(missing)", content) << name;
        }
        const auto installed = SortedLines(files.count("checksum.tarq") ? files.at("checksum.tarq") : "");
        for (const auto &line : SortedLines(lines)) {
            EXPECT_TRUE(std::binary_search(installed.begin(), installed.end(), line)) << line;
        }
        for (const std::string &dir : {std::string("/"), run.patch.dir, std::string("/tmp"), std::string(kCopy)}) {
            EXPECT_NE(access((dir + "/pwned").c_str(), F_OK), 0) << dir;
        }
    };
    Copy(run, patchFileList);
}

// A name matches its checksum lines in any case: a file listed only in
// capitals is copied with that line, and a line in capitals beside the
// file's own comes along.
TEST(MigrationCopyTest, CollectsTheLinesOfANameInAnyCase) {
    Migration run;
    run.patch.unlisted = {"vendor"};
    run.patch.extraChecksumText =
        LineFor("VENDOR", run.patch.files.at("vendor")) + LineFor("ZIMAGE", run.patch.files.at("zImage"));
    run.after = [&run](const Files &files) {
        std::string expected;
        for (const char *name : {"VERSION", "rd.bin", "zImage", "ZIMAGE", "VENDOR"}) expected += run.lines.at(name);
        EXPECT_EQ(SortedLines(files.count("checksum.tarq") ? files.at("checksum.tarq") : ""), SortedLines(expected));
        EXPECT_EQ(files.count("vendor"), 1u);
    };
    Copy(run);
}

// The collected lines go to a file of their own in "/tmp", never through a
// link planted under its name: neither the file it points at nor a missing
// one it names is written, also when the link is planted after the name
// was cleared, while the first file is copied: the file takes its place.
TEST(MigrationCopyTest, ALinkPlantedForTheCollectedLinesIsNotFollowed) {
    struct Case {
        const char *what;
        const char *target;
        bool whileCopying;
    } cases[] = {
        {"a link to a file", "/etc/victim", false},
        {"a dangling link", "/etc/made-through-link", false},
        {"a link planted while copying", "/etc/victim", true},
    };
    for (const auto &c : cases) {
        Migration run;
        run.expect = 0;
        run.before = [&c] {
            sim::WriteFile("/etc/victim", "keep\n");
            if (!c.whileCopying) {
                ASSERT_EQ(symlink(c.target, UPDT_MIGRATION_RECOVER), 0);
                return;
            }
            PlantAtFirstCp(std::string("/bin/ln -s ") + c.target + " " UPDT_MIGRATION_RECOVER);
        };
        run.after = [&](const Files &files) {
            EXPECT_EQ(ReadFileText("/etc/victim"), "keep\n") << c.what;
            EXPECT_NE(access("/etc/made-through-link", F_OK), 0) << c.what;
            if (c.whileCopying) {
                EXPECT_EQ(access("/tmp/planted", F_OK), 0) << "the wrapper ran";
            }
            struct stat st;
            ASSERT_EQ(lstat(UPDT_MIGRATION_RECOVER, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
            ExpectCopied(run, files, kProgramFiles);
        };
        Copy(run);
    }
}

// The whole update run, from the program in the patch on the volume: a
// failed copy fails the run with 61 only on dual-head systems, which then
// roll back and stage nothing; elsewhere the run stages the archives and
// succeeds. A dockling model makes no copy at all.
TEST(MigrationCopyTest, OnlyADualHeadSystemFailsTheRunOverTheCopy) {
    struct Case {
        const char *what;
        std::map<std::string, std::string> model;
        int status;
        bool copied;  // the partition holds a copy, complete or not
    } cases[] = {
        {"a dual-head system", {{"support_dual_head", "yes"}}, UPDT_ERR_MIGRATION_COPY, true},
        {"a single-head system", {}, 0, true},
        {"a dockling model", {{"dockling", "yes"}, {"support_dual_head", "yes"}}, 0, false},
    };
    for (const auto &c : cases) {
        Migration run;
        run.appliance.updateDir = "/volume1/upd@te";
        run.appliance.program = UPDATER_PROGRAM;
        run.appliance.flash = sim::DefaultFlash();
        for (const auto &[key, value] : c.model) run.appliance.model[key] = value;
        run.patch = sim::DefaultPatch(run.appliance.patch);
        run.patch.dir = run.appliance.updateDir;
        run.patch.unlisted = {"vendor"};  // the copy fails at this file
        sim::Scenario scenario = run.appliance.ToScenario();
        for (auto &patchFile : sim::BuildPatch(run.patch)) scenario.files.push_back(patchFile);
        scenario.blockDevices.push_back(run.system);
        auto outcome = tarqtest::RunSandboxed(scenario, [&] {
            fflush(nullptr);
            pid_t child = fork();
            if (child == 0) {
                execl(run.appliance.ProgramPath().c_str(), run.appliance.ProgramPath().c_str(), nullptr);
                _exit(127);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), c.status) << c.what;
            const std::string progress = ReadFileText(UPDT_PROGRESS_PATH);
            EXPECT_EQ(progress.substr(0, progress.find(':', 2) + 1), c.status ? "C:-61:" : "R:0:") << c.what;
            EXPECT_EQ(access("/volume1/" UPDT_STAGED_TGZ, F_OK) == 0 || access("/volume1/" UPDT_STAGED_TAR, F_OK) == 0,
                      c.status == 0)
                << c.what;
            if (c.status != 0) {
                EXPECT_EQ(access("/volume1/upd@te/hda1.tgz", F_OK), 0) << c.what << ": the archive stays in the patch";
            }
            mkdir("/mnt", 0755);
            ASSERT_EQ(mount(run.system.path.c_str(), "/mnt", "ext4", MS_RDONLY, nullptr), 0) << strerror(errno);
            Files files = ReadDirectory(kCopy);
            EXPECT_EQ(files.count("zImage") + files.count("VERSION") > 0, c.copied) << c.what;
            umount("/mnt");
        });
        EXPECT_EQ(Logged(outcome, "Failed to backup image"), c.status != 0) << c.what << outcome.Describe();
    }
}

}  // namespace
