// The boot images on the eMMC boot partition, run in the simulated appliance
// with a tmpfs standing in for the mounted partition: which images the patch
// renews, their backup, their installation with the patch's checksum lines,
// the check of the partition, and the way back to exactly the old files.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "boot_patch.h"
#include "call_watch.h"
#include "loop_device.h"
#include "run_record.h"
#include "sandbox_test.h"
#include "seccomp_filter.h"
#include "sandbox_util.h"
#include "test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using tarqtest::HasLogMatching;
using tarqtest::ReadFileText;

// Name to content; for a directory "<dir>", for a link "-> target".
using Files = std::map<std::string, std::string>;

constexpr char kUpdateDir[] = "/upd@te";
constexpr char kBoot[] = "/tmp/bootmnt";
constexpr char kCollect[] = "/tmp/checksum.tarq.tmp";
constexpr int kUntouchedFlag = 7;
constexpr int kUntouchedLength = 12345;

const char kSystemVersion[] =
    "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"5.2\"\nbuildnumber=\"5644\"\n";
const char kPatchVersion[] =
    "unique=\"tarq_ds114\"\nmajorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"0\"\nproductversion=\"6.0\"\n"
    "buildnumber=\"7300\"\nextractsize=\"100000\"\npackageextractsize=\"1000\"\nindexdbextractsize=\"100\"\n"
    "tarqhdpackimgextractsize=\"100\"\n";

std::string Bytes(size_t size, char seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = char(seed + i * 7);
    return data;
}

// The partition as an update finds it, and the patch's images.
const Files kOldBoot = {{"zImage", Bytes(6000, 'k')},
                        {"rd.gz", Bytes(3000, 'g')},
                        {"rd.bin", Bytes(7000, 'r')},
                        {"vendor", Bytes(2000, 'v')},
                        {"checksum.tarq", "old sums of the boot images\n"}};
const Files kNewImages = {{"zImage", Bytes(6100, 'K')}, {"rd.bin", Bytes(7100, 'R')}, {"vendor", Bytes(2100, 'V')}};

struct BootSetup {
    std::string volume = "/volume1";
    Files patch = kNewImages;                                  // the upd@te directory besides "VERSION"
    std::vector<std::string> listed = {"zImage", "rd.bin", "vendor"};  // data lines of the patch's checksum file
    std::vector<std::string> moreLines = {"1 1 rd.gz 1 1"};   // further lines of it
    bool checksumFile = true;
    Files boot = kOldBoot;
    Files oldBackup;  // <volume>/tarqb@ckup before the run
    unsigned long long bootSize = 4ull << 20;
    sim::FsKind bootFs = sim::FsKind::Tmpfs;  // the partition's file system
    unsigned long long volumeSize = 16ull << 20;
    bool systemVersion = true;
    bool patchVersion = true;
    int emmc = 1;
};

// "/usr/bin/cksum -o 3" of a file in the working directory with the sample at
// offset 0: the position is the size, the sum that of the first (up to) four
// bytes, and an empty file has the fixed sum.
std::string DataLine(const std::string &name) {
    std::string command = "/usr/bin/cksum -o 3 " + name;
    // NOLINTNEXTLINE(cert-env33-c): the test's own file names, plain words
    FILE *tool = popen(command.c_str(), "r");
    EXPECT_NE(tool, nullptr);
    if (tool == nullptr) return "";
    char line[512] = "";
    EXPECT_NE(fgets(line, sizeof line, tool), nullptr) << name;
    EXPECT_EQ(pclose(tool), 0) << name;
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::string content = ReadFileText(name);
    long sum = 0;
    for (size_t i = 0; i < content.size() && i < 4; ++i) sum += static_cast<unsigned char>(content[i]);
    if (content.empty()) sum = 2767;
    return text + " " + std::to_string(content.size()) + " " + std::to_string(sum);
}

std::string Lines(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &line : lines) text += line + "\n";
    return text;
}

// The entries of `dir` itself, as tarqtest::TreeOf shows them.
Files Snapshot(const std::string &dir) {
    Files files = tarqtest::TreeOf(dir);
    std::erase_if(files, [](const auto &entry) { return entry.first.find('/') != std::string::npos; });
    return files;
}

std::string BackupDir(const BootSetup &setup) { return setup.volume + "/tarqb@ckup"; }

// The copies in the backup directory.
Files Copies(const std::string &dir) { return Snapshot(dir); }

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Takes every block of the partition that is left, in a file of its own.
void FillBoot() {
    int filler = open("/tmp/bootmnt/filler", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(filler, 0) << strerror(errno);
    const std::string chunk(65536, 'f');
    for (size_t size = chunk.size(); size >= 512; size /= 2) {
        while (write(filler, chunk.data(), size) > 0) {
        }
    }
    ASSERT_EQ(fsync(filler), 0);
    ASSERT_EQ(close(filler), 0);
}

// Another process's file that takes every page left on the partition and
// is held open without a name: the room is gone, the partition's files are
// as they were. Its descriptor, to close once done.
int TakeTheRoomLeft() {
    int taken = open("/tmp/bootmnt/taken", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(taken, 0) << strerror(errno);
    EXPECT_EQ(unlink("/tmp/bootmnt/taken"), 0) << strerror(errno);
    const std::string chunk(4096, 't');
    while (write(taken, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC) << strerror(errno);
    return taken;
}

// Another process takes every page left on the partition while "/bin/cp"
// copies `source`, and gives them back once the copy ended.
void TakeTheRoomWhileCopying(const std::string &source) {
    tarqtest::ReplaceProgram("/bin/cp", "/tmp/real-cp",
                             "#!/bin/sh\ncase \"$2\" in " + source +
                                 ") cat /dev/zero > /tmp/bootmnt/taken 2>/dev/null;; esac\n"
                                 "/tmp/real-cp \"$@\"; status=$?\nrm -f /tmp/bootmnt/taken\nexit $status\n");
}

// Lines of the patch's checksum file for the kernel, which the install takes
// into the partition's: its new checksum file takes a page more than the
// old one.
void LengthenChecksumFile(BootSetup &s) {
    for (int i = 0; i < 200; ++i) s.moreLines.push_back("0 0 zImage.part" + std::to_string(i) + " 0 0");
}

// The appliance of `setup` with the partition mounted, the settings of a run
// and the upd@te directory as the working directory; the patch's checksum
// file is made inside, with the appliance's own checksum tool.
sim::Outcome RunBoot(const BootSetup &setup, const std::function<void()> &body) {
    sim::Scenario scenario;
    scenario.modelConf = {{"unique", "tarq_ds114"}};
    if (setup.systemVersion) scenario.files.push_back({"/etc.defaults/VERSION", kSystemVersion});
    if (setup.patchVersion) scenario.files.push_back({std::string(kUpdateDir) + "/VERSION", kPatchVersion});
    scenario.files.push_back({std::string(kUpdateDir) + "/.present", ""});
    for (const auto &[name, content] : setup.patch) scenario.files.push_back({std::string(kUpdateDir) + "/" + name, content});
    for (const auto &[name, content] : setup.boot) scenario.files.push_back({std::string(kBoot) + "/" + name, content});
    for (const auto &[name, content] : setup.oldBackup) scenario.files.push_back({BackupDir(setup) + "/" + name, content});
    scenario.volumes = {{setup.volume, setup.volumeSize}, {kBoot, setup.bootSize, false, setup.bootFs, "/dev/sdb4"}};
    return tarqtest::RunSandboxed(scenario, [&setup, &body] {
        ASSERT_LT(setup.volume.size(), sizeof gszVolumePath);
        snprintf(gszVolumePath, sizeof gszVolumePath, "%s", setup.volume.c_str());
        snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", kUpdateDir);
        gSupportEmmcBoot = setup.emmc;
        ASSERT_EQ(chdir(kUpdateDir), 0);
        unlink(".present");
        if (setup.checksumFile) {
            std::vector<std::string> lines;
            for (const auto &name : setup.listed) lines.push_back(DataLine(name));
            lines.insert(lines.end(), setup.moreLines.begin(), setup.moreLines.end());
            FILE *file = fopen("checksum.tarq", "w");
            ASSERT_NE(file, nullptr);
            fputs(Lines(lines).c_str(), file);
            ASSERT_EQ(fclose(file), 0);
        }
        UPDTFlashTablesInit(1);
        body();
    });
}

std::vector<std::string> UpdaterLog(const sim::Outcome &outcome) { return tarqtest::LogTexts(outcome, "updater"); }

void MarkUntouched(PATCH_INFO *table, int count) {
    for (int i = 0; i < count; ++i) {
        table[i].fneedupdate = kUntouchedFlag;
        table[i].datalen = kUntouchedLength;
    }
}

// ---- Init

struct RowState {
    int fneedupdate;
    int datalen;
    bool operator==(const RowState &) const = default;
};

std::ostream &operator<<(std::ostream &out, const RowState &row) {
    return out << "{" << row.fneedupdate << ", " << row.datalen << "}";
}

struct InitCase {
    const char *what;
    Files patch;
    Files boot;
    int result;
    std::vector<RowState> rows;  // zImage, rd.gz, vendor
    std::vector<std::string> log;
};

const RowState kUntouched = {kUntouchedFlag, kUntouchedLength};

// tmpfs allocates whole pages of 4096 bytes.
const std::vector<InitCase> kInitCases = {
    {"the last byte of a page and the first of the next",
     {{"zImage", Bytes(4096, 'a')}, {"rd.bin", Bytes(4097, 'b')}, {"vendor", "x"}},
     {},
     0,
     {{1, 4096}, {1, 8192}, {1, 4096}},
     {}},
    {"an empty image occupies no block",
     {{"zImage", ""}, {"rd.bin", Bytes(10, 'b')}, {"vendor", Bytes(8192, 'c')}},
     {},
     0,
     {{1, 0}, {1, 4096}, {1, 8192}},
     {}},
    {"optional image missing: the size of the partition's copy",
     {{"zImage", "k"}, {"rd.bin", "r"}},
     {{"vendor", Bytes(5000, 'v')}},
     0,
     {{1, 4096}, {1, 4096}, {0, 8192}},
     {}},
    {"optional image missing everywhere",
     {{"zImage", "k"}, {"rd.bin", "r"}},
     {},
     0,
     {{1, 4096}, {1, 4096}, {0, 0}},
     {}},
    {"the ramdisk is looked for under its file name, not its partition name",
     {{"zImage", "k"}, {"rd.gz", "r"}, {"vendor", "v"}},
     {{"rd.bin", "old"}},
     -1,
     {{1, 4096}, {0, kUntouchedLength}, kUntouched},
     {"Lake of rd.bin for upgrade"}},
    {"required kernel missing",
     {{"rd.bin", "r"}, {"vendor", "v"}},
     {},
     -1,
     {{0, kUntouchedLength}, kUntouched, kUntouched},
     {"Lake of zImage for upgrade"}},
};

TEST(BootInitPatchTest, MarksTheImagesOfThePatchAndTakesTheirAllocatedSize) {
    for (const auto &c : kInitCases) {
        SCOPED_TRACE(c.what);
        BootSetup setup;
        setup.patch = c.patch;
        setup.boot = c.boot;
        setup.checksumFile = false;
        auto outcome = RunBoot(setup, [&c] {
            MarkUntouched(gEmmcPatchInfo, gEmmcPatchCount);
            EXPECT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), c.result);
            std::vector<RowState> rows;
            for (int i = 0; i < gEmmcPatchCount; ++i) {
                rows.push_back({gEmmcPatchInfo[i].fneedupdate, gEmmcPatchInfo[i].datalen});
            }
            EXPECT_THAT(rows, ElementsAreArray(c.rows));
        });
        EXPECT_THAT(UpdaterLog(outcome), ElementsAreArray(c.log));
    }
}

TEST(BootInitPatchTest, SizeIsWhatTheFileOccupiesNotItsLength) {
    BootSetup setup;
    setup.patch["zImage"] = "x";
    setup.checksumFile = false;
    RunBoot(setup, [] {
        // A megabyte long, with one page of data and a hole behind it.
        ASSERT_EQ(truncate("zImage", 1 << 20), 0);
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        EXPECT_EQ(gEmmcPatchInfo[0].fneedupdate, 1);
        EXPECT_EQ(gEmmcPatchInfo[0].datalen, 4096);
    });
}

TEST(BootInitPatchTest, PartitionFileThatCannotBeExaminedFails) {
    BootSetup setup;
    setup.patch.erase("vendor");
    setup.boot.erase("vendor");
    setup.checksumFile = false;
    auto outcome = RunBoot(setup, [] {
        ASSERT_EQ(symlink("vendor", "/tmp/bootmnt/vendor"), 0);  // a loop: not "no such file"
        EXPECT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), -1);
    });
    EXPECT_THAT(UpdaterLog(outcome), ElementsAre("Failed to stat file /tmp/bootmnt/vendor"));
}

// ---- Backup

struct BackupCase {
    const char *what;
    std::function<void(BootSetup &)> change;
    std::function<void()> prepare;  // inside, before the backup
    int result;
    std::vector<std::string> saved;  // what the backup directory holds afterwards
    std::vector<std::string> log;
};

const std::vector<BackupCase> kBackupCases = {
    {"every file an update replaces, the ramdisk under both names",
     nullptr,
     nullptr,
     0,
     {"checksum.tarq", "rd.bin", "rd.gz", "vendor", "zImage"},
     {}},
    {"a partition without rd.gz loses nothing by its absence",
     [](BootSetup &s) { s.boot.erase("rd.gz"); },
     nullptr,
     0,
     {"checksum.tarq", "rd.bin", "vendor", "zImage"},
     {}},
    {"a partition without a checksum file",
     [](BootSetup &s) { s.boot.erase("checksum.tarq"); },
     nullptr,
     0,
     {"rd.bin", "rd.gz", "vendor", "zImage"},
     {}},
    {"an unreadable required image stops the backup before vendor",
     [](BootSetup &s) { s.boot.erase("rd.gz"); },
     [] { ASSERT_EQ(symlink("/nowhere", "/tmp/bootmnt/rd.gz"), 0); },
     -1,
     {"zImage"},
     {"fail to backup images. cp -f /tmp/bootmnt/rd.gz /volume1/tarqb@ckup"}},
    // The install would replace it, and restore could only remove it.
    {"an optional image that cannot be saved stops the backup too",
     [](BootSetup &s) { s.boot.erase("vendor"); },
     [] { ASSERT_EQ(mkdir("/tmp/bootmnt/vendor", 0755), 0); },
     -1,
     {"rd.bin", "rd.gz", "zImage"},
     {"fail to backup images. cp -f /tmp/bootmnt/vendor /volume1/tarqb@ckup"}},
    {"a volume with room for all but the optional image",
     // Five pages: two for the kernel, one for "rd.gz", two for "rd.bin";
     // vendor needs a sixth. Its partial copy goes too.
     [](BootSetup &s) { s.volumeSize = 5 * 4096; },
     nullptr,
     -1,
     {"rd.bin", "rd.gz", "zImage"},
     {"fail to backup images. cp -f /tmp/bootmnt/vendor /volume1/tarqb@ckup"}},
    {"an old checksum file that cannot be saved",
     [](BootSetup &s) { s.boot.erase("checksum.tarq"); },
     [] { ASSERT_EQ(symlink("/nowhere", "/tmp/bootmnt/checksum.tarq"), 0); },
     -1,
     {"rd.bin", "rd.gz", "vendor", "zImage"},
     {"fail to backup images. cp -f /tmp/bootmnt/checksum.tarq /volume1/tarqb@ckup"}},
    // A copy that may not have reached the disk is no backup.
    {"a copy that cannot be synced stops the backup at the first image",
     nullptr,
     [] {
         ASSERT_EQ(tarqtest::InstallFilter(tarqtest::AnswerCalls({__NR_fsync, __NR_fdatasync},
                                                                 SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA))),
                   0);
     },
     -1,
     {},
     {"fail to backup images. cp -f /tmp/bootmnt/zImage /volume1/tarqb@ckup"}},
    {"no backup directory can be made",
     nullptr,
     [] { ASSERT_EQ(mount(nullptr, "/volume1", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno); },
     -1,
     {},
     {"fail to create tarqb@ckup."}},
    {"a backup directory in which nothing can be written",
     nullptr,
     [] { tarqtest::ReadOnlyDirectory("/volume1/tarqb@ckup"); },
     -1,
     {},
     {"fail to backup images. cp -f /tmp/bootmnt/zImage /volume1/tarqb@ckup"}},
    {"a volume path with blanks and shell characters",
     [](BootSetup &s) { s.volume = "/vol 1;'$(touch x)"; },
     nullptr,
     0,
     {"checksum.tarq", "rd.bin", "rd.gz", "vendor", "zImage"},
     {}},
};

TEST(BootBackupPatchTest, SavesWhatTheInstallWillReplace) {
    for (const auto &c : kBackupCases) {
        SCOPED_TRACE(c.what);
        BootSetup setup;
        if (c.change) c.change(setup);
        auto outcome = RunBoot(setup, [&c, &setup] {
            if (c.prepare) c.prepare();
            ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            EXPECT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), c.result);
            Files saved = Copies(BackupDir(setup));
            std::vector<std::string> names;
            for (const auto &[name, content] : saved) {
                names.push_back(name);
                EXPECT_EQ(content, kOldBoot.at(name)) << name;
            }
            EXPECT_THAT(names, ElementsAreArray(c.saved));
            EXPECT_FALSE(Exists("x")) << "a word of the volume path ran as a command";
        });
        EXPECT_THAT(UpdaterLog(outcome), ElementsAreArray(c.log));
    }
}

TEST(BootBackupPatchTest, ImagesThePatchDoesNotRenewAreNotSaved) {
    BootSetup setup;
    setup.patch.erase("vendor");
    setup.listed = {"zImage", "rd.bin"};
    RunBoot(setup, [&setup] {
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        EXPECT_FALSE(Exists(BackupDir(setup) + "/vendor"));
        EXPECT_TRUE(Exists(BackupDir(setup) + "/zImage"));
    });
}

// Only a directory of root's that no one else may change holds the copies:
// anything else at its name is set aside with what it holds, or removed when
// it holds nothing (a link, a FIFO), never followed; the copies then go into
// a directory made anew.
TEST(BootBackupPatchTest, UsesNoBackupDirectoryThatAnotherCouldChange) {
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;
        const char *aside;  // what is left beside the new directory, nullptr: nothing
    } cases[] = {
        {"a link to a system directory", [](const std::string &p) { ASSERT_EQ(symlink("/etc.defaults", p.c_str()), 0); },
         nullptr},
        {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, nullptr},
        {"a regular file", [](const std::string &p) { sim::WriteFile(p, "a user's notes"); }, "a user's notes"},
        {"an ordinary user's directory",
         [](const std::string &p) {
             ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
             sim::WriteFile(p + "/zImage", "a user's kernel");
             ASSERT_EQ(chown(p.c_str(), 1000, 1000), 0);
         },
         "<dir>"},
        {"root's directory that others may write",
         [](const std::string &p) {
             ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
             ASSERT_EQ(chmod(p.c_str(), 0777), 0);
             sim::WriteFile(p + "/zImage", "a user's kernel");
         },
         "<dir>"},
        {"root's directory that its group may write",
         [](const std::string &p) {
             ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
             ASSERT_EQ(chmod(p.c_str(), 0775), 0);
             sim::WriteFile(p + "/zImage", "a user's kernel");
         },
         "<dir>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BootSetup setup;
        auto outcome = RunBoot(setup, [&c, &setup] {
            const std::string dir = BackupDir(setup);
            const Files system = Snapshot("/etc.defaults");
            c.make(dir);
            ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            struct stat st;
            ASSERT_EQ(lstat(dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            Files saved = Copies(dir);
            EXPECT_EQ(saved.size(), 5u);
            for (const auto &[name, content] : saved) EXPECT_EQ(content, kOldBoot.at(name)) << name;
            EXPECT_EQ(Snapshot("/etc.defaults"), system);
            Files volume = Snapshot(setup.volume);
            volume.erase("tarqb@ckup");
            const std::vector<std::string> aside = tarqtest::AsideNames(setup.volume, "tarqb@ckup");
            if (c.aside == nullptr) {
                EXPECT_TRUE(volume.empty());
            } else {
                ASSERT_EQ(aside.size(), 1u);
                EXPECT_EQ(volume, (Files{{aside[0], c.aside}}));
            }
            if (std::string(c.aside == nullptr ? "" : c.aside) == "<dir>") {
                EXPECT_EQ(ReadFileText(setup.volume + "/" + aside[0] + "/zImage"), "a user's kernel");
            }
        });
        if (c.aside != nullptr) {
            const char *setAside = R"(\[tarqb@ckup\] was set aside as \[tarqb@ckup\.aside\.[0-9a-f]{16}\])";
            EXPECT_THAT(UpdaterLog(outcome), ElementsAre(testing::MatchesRegex(setAside)));
        }
    }
}

// Names planted beside the backup directory cannot use up the names it is set
// aside under: neither every name of a numbered sequence, nor the first name
// drawn (the random source gives two known names here): the next free one is
// taken, and nothing planted is touched.
TEST(BootBackupPatchTest, SetsAForeignDirectoryAsideWhateverNamesArePlanted) {
    struct Case {
        const char *what;
        std::vector<std::string> planted;  // beside "tarqb@ckup"
        std::string random;                // bytes bound over the random source; empty: the real one
        const char *expected;              // the name it goes to; nullptr: any free one
    } cases[] = {
        {"a numbered sequence of a thousand names", {}, "", nullptr},
        {"the first name drawn", {"tarqb@ckup.aside.0101010101010101"}, std::string(8, '\1') + std::string(8, '\2'),
         "tarqb@ckup.aside.0202020202020202"},
    };
    for (int i = 1; i <= 1000; ++i) cases[0].planted.push_back("tarqb@ckup.aside." + std::to_string(i));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BootSetup setup;
        RunBoot(setup, [&c, &setup] {
            const std::string dir = BackupDir(setup);
            for (const auto &name : c.planted) sim::WriteFile(setup.volume + "/" + name, "planted", 0644, 1000, 1000);
            if (!c.random.empty()) {
                sim::WriteFile("/tmp/random", c.random);
                ASSERT_EQ(mount("/tmp/random", "/dev/urandom", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
            }
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            sim::WriteFile(dir + "/zImage", "a user's kernel", 0644, 1000, 1000);
            ASSERT_EQ(chown(dir.c_str(), 1000, 1000), 0);
            ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            EXPECT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            EXPECT_EQ(Copies(dir).size(), 5u) << "every copy made";
            std::vector<std::string> aside = tarqtest::AsideNames(setup.volume, "tarqb@ckup");
            std::erase_if(aside, [&c](const std::string &name) {
                return std::find(c.planted.begin(), c.planted.end(), name) != c.planted.end();
            });
            ASSERT_EQ(aside.size(), 1u);
            if (c.expected != nullptr) {
                EXPECT_EQ(aside[0], c.expected);
            }
            EXPECT_EQ(ReadFileText(setup.volume + "/" + aside[0] + "/zImage"), "a user's kernel");
            for (const auto &name : c.planted) EXPECT_EQ(ReadFileText(setup.volume + "/" + name), "planted") << name;
        });
    }
}

// Restore reads the copies from the directory the backup wrote them to: a
// directory put in its place under its name afterwards is not looked at.
TEST(BootRestorePatchTest, TakesTheCopiesFromTheDirectoryTheBackupWroteThemTo) {
    BootSetup setup;
    RunBoot(setup, [&setup] {
        const std::string dir = BackupDir(setup);
        Files before = Snapshot(kBoot);
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), 0);
        ASSERT_EQ(rename(dir.c_str(), (setup.volume + "/moved").c_str()), 0);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (const auto &[name, content] : kOldBoot) sim::WriteFile(dir + "/" + name, "planted " + name);
        EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        EXPECT_EQ(Snapshot(kBoot), before);
    });
}

// ---- Install

TEST(BootInstallPatchTest, CopiesTheImagesAndReplacesTheChecksumFileByTheirLines) {
    BootSetup setup;
    // Lines match case-insensitively anywhere; a line is data, never a command.
    setup.moreLines = {"1 2 ZIMAGE.sig 3 4", "$(touch /tmp/owned) zimage `touch /tmp/owned`; touch /tmp/owned",
                       "5 6 rd.gz 7 8", "9 9 unrelated 9 9"};
    auto outcome = RunBoot(setup, [&setup] {
        std::vector<std::string> expected = {DataLine("zImage"), setup.moreLines[0], setup.moreLines[1],
                                             setup.moreLines[2], DataLine("vendor")};
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        EXPECT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), 0);
        Files boot = Snapshot(kBoot);
        Files want = kOldBoot;
        want["zImage"] = kNewImages.at("zImage");
        want["rd.bin"] = kNewImages.at("rd.bin");  // the ramdisk's file, not its partition name
        want["vendor"] = kNewImages.at("vendor");
        want["checksum.tarq"] = Lines(expected);
        EXPECT_EQ(boot, want);
        EXPECT_EQ(ReadFileText(kCollect), Lines(expected)) << "the collecting file stays";
        EXPECT_FALSE(Exists("/tmp/owned"));
    });
    EXPECT_THAT(UpdaterLog(outcome),
                ElementsAre("checksum generated by [/bin/grep -i -e zImage checksum.tarq >> /tmp/checksum.tarq.tmp]",
                            "file [zImage] is being copied to [/tmp/bootmnt]",
                            "file [/tmp/bootmnt/zImage] process done.",
                            "checksum generated by [/bin/grep -i -e rd.gz checksum.tarq >> /tmp/checksum.tarq.tmp]",
                            "file [rd.bin] is being copied to [/tmp/bootmnt]",
                            "file [/tmp/bootmnt/rd.bin] process done.",
                            "checksum generated by [/bin/grep -i -e vendor checksum.tarq >> /tmp/checksum.tarq.tmp]",
                            "file [vendor] is being copied to [/tmp/bootmnt]",
                            "file [/tmp/bootmnt/vendor] process done.",
                            "checksum file updated by [/bin/cp -f /tmp/checksum.tarq.tmp /tmp/bootmnt/checksum.tarq]"));
}

TEST(BootInstallPatchTest, ImagesThePatchLacksAreNeitherInstalledNorListed) {
    BootSetup setup;
    setup.patch.erase("vendor");
    setup.listed = {"zImage", "rd.bin"};
    setup.moreLines = {"1 1 rd.gz 1 1", "2 2 vendor 2 2"};
    RunBoot(setup, [&setup] {
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        EXPECT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), 0);
        EXPECT_EQ(ReadFileText("/tmp/bootmnt/vendor"), kOldBoot.at("vendor"));
        EXPECT_EQ(ReadFileText("/tmp/bootmnt/checksum.tarq"), Lines({DataLine("zImage"), setup.moreLines[0]}));
    });
}

struct InstallFailure {
    const char *what;
    std::function<void(BootSetup &)> change;
    std::vector<std::string> newOnBoot;  // images already copied when it stopped
    std::string log;
};

const std::vector<InstallFailure> kInstallFailures = {
    {"no line for the kernel: nothing is copied",
     [](BootSetup &s) { s.listed = {"rd.bin", "vendor"}; },
     {},
     "Fail to get checksum. [/bin/grep -i -e zImage checksum.tarq >> /tmp/checksum.tarq.tmp]"},
    {"no line for the ramdisk's partition name",
     [](BootSetup &s) { s.moreLines = {}; },
     {"zImage"},
     "Fail to get checksum. [/bin/grep -i -e rd.gz checksum.tarq >> /tmp/checksum.tarq.tmp]"},
    {"the patch has no checksum file",
     [](BootSetup &s) { s.checksumFile = false; },
     {},
     "Fail to get checksum. [/bin/grep -i -e zImage checksum.tarq >> /tmp/checksum.tarq.tmp]"},
};

TEST(BootInstallPatchTest, StopsBeforeTheImageWhoseLinesCannotBeFound) {
    for (const auto &c : kInstallFailures) {
        SCOPED_TRACE(c.what);
        BootSetup setup;
        c.change(setup);
        auto outcome = RunBoot(setup, [&c] {
            ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            EXPECT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), -1);
            Files want = kOldBoot;
            for (const auto &name : c.newOnBoot) want[name] = kNewImages.at(name);
            EXPECT_EQ(Snapshot(kBoot), want);
        });
        auto log = UpdaterLog(outcome);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), c.log);
    }
}

// An image copy that exits with an error, here on a partition that another
// process fills while the larger ramdisk is copied, fails the install at
// that image: the later ones are not copied.
TEST(BootInstallPatchTest, AnImageCopyThatFailsFailsTheInstall) {
    BootSetup setup;
    setup.bootSize = 16 * 4096;  // the old files take seven pages
    setup.patch["rd.bin"] = Bytes(20000, 'R');
    auto outcome = RunBoot(setup, [] {
        TakeTheRoomWhileCopying("rd.bin");
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        EXPECT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), -1);
        Files boot = Snapshot(kBoot);
        EXPECT_EQ(boot["zImage"], kNewImages.at("zImage"));
        EXPECT_EQ(boot["vendor"], kOldBoot.at("vendor"));
        EXPECT_EQ(boot["checksum.tarq"], kOldBoot.at("checksum.tarq"));
    });
    auto log = UpdaterLog(outcome);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "fail to install patch.");
    EXPECT_THAT(log, testing::Contains("file [rd.bin] is being copied to [/tmp/bootmnt]"));
    EXPECT_THAT(log, testing::Not(testing::Contains("file [/tmp/bootmnt/rd.bin] process done.")));
}

TEST(BootInstallPatchTest, SmallUpdateCollectsNoLinesAndKeepsTheChecksumFile) {
    BootSetup setup;
    setup.checksumFile = false;  // not even looked at
    auto outcome = RunBoot(setup, [] {
        {
            FILE *old = fopen(kCollect, "w");
            ASSERT_NE(old, nullptr);
            fputs("lines of another run\n", old);
            fclose(old);
        }
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        EXPECT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 1), 0);
        Files want = kOldBoot;
        for (const auto &[name, content] : kNewImages) want[name] = content;
        EXPECT_EQ(Snapshot(kBoot), want);
        EXPECT_FALSE(Exists(kCollect));
    });
    for (const auto &text : UpdaterLog(outcome)) {
        EXPECT_EQ(text.find("checksum"), std::string::npos) << text;
    }
}

TEST(BootInstallPatchTest, LinkPlantedAtTheCollectingFileIsRemovedNeverFollowed) {
    for (int small : {0, 1}) {
        for (bool dangling : {false, true}) {
            SCOPED_TRACE("small " + std::to_string(small) + (dangling ? ", dangling link" : ", link to a file"));
            BootSetup setup;
            RunBoot(setup, [small, dangling] {
                const char *target = dangling ? "/etc/created" : "/etc/precious";
                if (!dangling) {
                    FILE *file = fopen(target, "w");
                    ASSERT_NE(file, nullptr);
                    fputs("precious\n", file);
                    fclose(file);
                }
                ASSERT_EQ(symlink(target, kCollect), 0);
                ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
                EXPECT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, small), 0);
                if (dangling) {
                    EXPECT_FALSE(Exists(target));
                } else {
                    EXPECT_EQ(ReadFileText(target), "precious\n");
                }
                struct stat st;
                if (small) {
                    EXPECT_NE(lstat(kCollect, &st), 0);
                } else {
                    ASSERT_EQ(lstat(kCollect, &st), 0);
                    EXPECT_TRUE(S_ISREG(st.st_mode));
                    EXPECT_EQ(ReadFileText(kCollect), ReadFileText("/tmp/bootmnt/checksum.tarq"));
                }
            });
        }
    }
}

// Rows of another table: files that leave the partition, the system image
// kept only on models that boot from eMMC, and the checksum file's own row.
TEST(BootInstallPatchTest, RemovesProgramAndVersionAndTheSystemImageUnlessBootingFromEmmc) {
    for (int emmc : {0, 1}) {
        SCOPED_TRACE("eMMC boot " + std::to_string(emmc));
        BootSetup setup;
        setup.emmc = emmc;
        setup.patch = {{"hda1.tgz", "new system"}, {"updater", "new program"}, {"other", "not for the partition"}};
        setup.listed = {"hda1.tgz"};
        setup.moreLines = {};
        setup.boot = {{"updater", "old program"}, {"VERSION", "old version"}, {"hda1.tgz", "old system"}};
        RunBoot(setup, [emmc] {
            PATCH_INFO table[] = {{"updater", "updater", 0, 0, 0, 0, 0, 1, 0},
                                  {"VERSION", "VERSION", 0, 0, 0, 0, 0, 1, 0},
                                  {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 1, 0},
                                  {"checksum.tarq", "other", 0, 0, 0, 0, 0, 1, 0}};
            EXPECT_EQ(TARQBootInstallPatch(table, 4, 0), 0);
            Files want;
            if (emmc) {
                want = {{"hda1.tgz", "new system"}, {"checksum.tarq", Lines({DataLine("hda1.tgz")})}};
            } else {
                want = {{"checksum.tarq", ""}};
            }
            EXPECT_EQ(Snapshot(kBoot), want);
        });
    }
}

TEST(BootInstallPatchTest, UnreadableVersionRecordsStopBeforeAnyChange) {
    struct Case {
        bool systemVersion;
        bool patchVersion;
        int result;
        const char *log;
    };
    for (const Case &c : {Case{false, true, UPDT_ERR_SYS_VERSION, "Failed to get sys (/) info"},
                          Case{true, false, UPDT_ERR_PATCH_VERSION, "Failed to get patch (/upd@te) info"}}) {
        SCOPED_TRACE(c.log);
        BootSetup setup;
        setup.systemVersion = c.systemVersion;
        setup.patchVersion = c.patchVersion;
        auto outcome = RunBoot(setup, [&c] {
            ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            EXPECT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), c.result);
            EXPECT_EQ(Snapshot(kBoot), kOldBoot);
        });
        EXPECT_THAT(UpdaterLog(outcome), ElementsAre(c.log));
    }
}

// ---- Verify

TEST(BootVerifyPatchTest, ChecksEveryListedFileWithoutNeedingTotals) {
    struct Case {
        const char *what;
        std::function<void()> spoil;
        int result;
    };
    const std::vector<Case> cases = {
        {"data lines only", nullptr, 0},
        {"one image changed after its line was made",
         [] {
             FILE *file = fopen("/tmp/bootmnt/vendor", "r+");
             ASSERT_NE(file, nullptr);
             fseek(file, 1000, SEEK_SET);
             fputc('!', file);
             fclose(file);
         },
         -1},
        {"a listed image missing", [] { ASSERT_EQ(unlink("/tmp/bootmnt/zImage"), 0); }, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BootSetup setup;
        setup.boot.erase("checksum.tarq");
        auto outcome = RunBoot(setup, [&c] {
            ASSERT_EQ(chdir(kBoot), 0);
            std::string sums = Lines({DataLine("zImage"), DataLine("rd.bin"), DataLine("vendor")});
            FILE *file = fopen("checksum.tarq", "w");
            ASSERT_NE(file, nullptr);
            fputs(sums.c_str(), file);
            fclose(file);
            if (c.spoil) c.spoil();
            EXPECT_EQ(TARQBootVerifyPatch(kBoot), c.result);
        });
        EXPECT_EQ(HasLogMatching(outcome, R"(TARQBootVerifyPatch\(\d+\): fail to copy checksum file\.)"),
                  c.result != 0);
    }
}

// ---- Restore

struct Rollback {
    const char *what;
    std::function<void(BootSetup &)> change;
    int install;  // its result
    bool verify;  // verify runs (and fails) before the restore
    std::string failure;  // the beginning of the message that tells where it failed
    std::function<void()> prepare = nullptr;  // inside the appliance, before the run
};

// Each way an update of the partition can fail after its first change.
const std::vector<Rollback> kRollbacks = {
    {"install stops at the last image, kernel and ramdisk already new",
     [](BootSetup &s) { s.listed = {"zImage", "rd.bin"}; }, -1, false,
     "Fail to get checksum. [/bin/grep -i -e vendor "},
    {"partition full when the checksum file is replaced",
     [](BootSetup &s) {
         // The old files fill all pages but one, which the longer checksum
         // file needs; the new images fit where the old ones were. Another
         // process takes that page while the checksum file is copied.
         s.bootSize = 8 * 4096;
         s.boot = {{"zImage", Bytes(8192, 'k')},
                   {"rd.gz", Bytes(4096, 'g')},
                   {"rd.bin", Bytes(8192, 'r')},
                   {"vendor", Bytes(4096, 'v')},
                   {"checksum.tarq", "old sums\n"}};
         s.patch = {{"zImage", Bytes(8192, 'K')}, {"rd.bin", Bytes(8192, 'R')}, {"vendor", Bytes(4096, 'V')}};
         for (int i = 0; i < 200; ++i) s.moreLines.push_back("0 0 vendor.part" + std::to_string(i) + " 0 0");
     },
     -1, false, "Cmd [/bin/cp -f /tmp/checksum.tarq.tmp /tmp/bootmnt/checksum.tarq] fail, ret = -1 [",
     [] { TakeTheRoomWhileCopying("/tmp/checksum.tarq.tmp"); }},
    {"verify fails on the installed partition",
     [](BootSetup &s) { s.moreLines = {"1 1 rd.gz 1 1"}; }, 0, true, ""},
    {"a volume path with blanks and shell characters",
     [](BootSetup &s) {
         s.volume = "/vol 1;'$(touch x)";
         s.listed = {"zImage", "rd.bin"};
     },
     -1, false, "Fail to get checksum. [/bin/grep -i -e vendor "},
};

TEST(BootRestorePatchTest, FailedUpdateLeavesThePartitionAsItWas) {
    for (const auto &c : kRollbacks) {
        SCOPED_TRACE(c.what);
        BootSetup setup;
        c.change(setup);
        auto outcome = RunBoot(setup, [&c] {
            if (c.prepare) c.prepare();
            Files before = Snapshot(kBoot);
            ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            ASSERT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), c.install);
            ASSERT_NE(Snapshot(kBoot), before) << "the failure came before any change";
            if (c.verify) {
                ASSERT_EQ(TARQBootVerifyPatch(kBoot), -1);
            }
            EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            EXPECT_EQ(Snapshot(kBoot), before);
            EXPECT_FALSE(Exists("x"));
        });
        bool stopped = c.failure.empty();
        for (const auto &text : UpdaterLog(outcome)) {
            EXPECT_EQ(text.find("Restore ["), std::string::npos) << text;
            stopped = stopped || text.rfind(c.failure, 0) == 0;
        }
        EXPECT_TRUE(stopped) << "no message begins with " << c.failure;
    }
}

// When the partition has lost room since the backup, a copy that cannot fit
// is reported, and the file that stands there, the run's kernel, stays
// whole; every other file is back as it was. So it is on a partition that
// takes blocks ahead of a write, and on ext2, which cannot.
TEST(BootRestorePatchTest, AFileThatNoLongerFitsIsReportedAndLeftWholeAsItStands) {
    for (sim::FsKind fs : {sim::FsKind::Tmpfs, sim::FsKind::Ext2, sim::FsKind::Ext4}) {
        SCOPED_TRACE(fs == sim::FsKind::Tmpfs ? "tmpfs" : sim::ExtTypeName(fs));
        BootSetup setup;
        setup.bootFs = fs;
        setup.patch["zImage"] = "k";  // one block where the old kernel takes more
        setup.listed = {"zImage", "rd.bin", "vendor"};
        auto outcome = RunBoot(setup, [] {
            ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            ASSERT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), 0);
            // Someone else takes every free block.
            FillBoot();
            EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), -1);
            Files boot = Snapshot(kBoot);
            boot.erase("filler");
            boot.erase("lost+found");
            Files want = kOldBoot;
            want["zImage"] = "k";
            EXPECT_EQ(boot, want);
        });
        EXPECT_TRUE(HasLogMatching(
            outcome, R"(updater:\d+ fail to write \[/tmp/bootmnt/zImage\] whole, errno = 28, No space left on device)"))
            << outcome.Describe();
        EXPECT_TRUE(HasLogMatching(outcome, R"(updater:\d+ Restore \[zImage\] fail, remove it from tarqboot)"));
    }
}

TEST(BootRestorePatchTest, FilesLeftInTheBackupDirectoryByAnEarlierRunAreNotRestored) {
    BootSetup setup;
    setup.boot = {{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}};
    setup.oldBackup = {{"zImage", "kernel of an earlier run"},
                       {"rd.bin", "ramdisk of an earlier run"},
                       {"vendor", "vendor of an earlier run"},
                       {"checksum.tarq", "sums of an earlier run"}};
    RunBoot(setup, [&setup] {
        Files before = Snapshot(kBoot);
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        // The directory shows the partition as this run found it.
        EXPECT_EQ(Copies(BackupDir(setup)), before);
        ASSERT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), 0);
        EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        EXPECT_EQ(Snapshot(kBoot), before);
    });
}

TEST(BootRestorePatchTest, WithoutABackupOfThisRunTheTargetIsRemovedNotReplaced) {
    BootSetup setup;
    setup.oldBackup = {{"zImage", "kernel of an earlier run"}, {"vendor", "vendor of an earlier run"}};
    auto outcome = RunBoot(setup, [] {
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        // rd.gz has no backup and no target.
        ASSERT_EQ(unlink("/tmp/bootmnt/rd.gz"), 0);
        EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), -1);
        Files want = kOldBoot;
        want.erase("zImage");
        want.erase("rd.gz");
        want.erase("vendor");
        EXPECT_EQ(Snapshot(kBoot), want);
    });
    EXPECT_THAT(UpdaterLog(outcome),
                ElementsAre("Restoring [zImage]", "Removing file [/tmp/bootmnt/zImage], result[0]",
                            "Restoring [rd.gz]", "Removing file [/tmp/bootmnt/rd.gz], result[-1]",
                            "Restore [rd.gz] fail, remove it from tarqboot", "Restoring [vendor]",
                            "Removing file [/tmp/bootmnt/vendor], result[0]"));
}

TEST(BootRestorePatchTest, AFailingRowDoesNotStopTheOthersAndSkippedRowsAreLeftAlone) {
    BootSetup setup;
    setup.patch.erase("vendor");
    setup.listed = {"zImage", "rd.bin"};
    setup.boot.erase("zImage");
    auto outcome = RunBoot(setup, [] {
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        // An install that got as far as the ramdisk's partition file.
        ASSERT_EQ(unlink("/tmp/bootmnt/rd.gz"), 0);
        EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), -1);
        Files want = kOldBoot;
        want.erase("zImage");
        EXPECT_EQ(Snapshot(kBoot), want);
    });
    EXPECT_THAT(UpdaterLog(outcome),
                ElementsAre("Restoring [zImage]", "Removing file [/tmp/bootmnt/zImage], result[-1]",
                            "Restore [zImage] fail, remove it from tarqboot", "Restoring [rd.gz]",
                            "Copying file [/volume1/tarqb@ckup/rd.gz] as [/tmp/bootmnt/rd.gz], result[0]",
                            "Restoring [rd.bin]",
                            "Copying file [/volume1/tarqb@ckup/rd.bin] as [/tmp/bootmnt/rd.bin], result[0]",
                            "Skip restoring [vendor]", "Restoring [checksum.tarq]",
                            "Copying file [/volume1/tarqb@ckup/checksum.tarq] as [/tmp/bootmnt/checksum.tarq], "
                            "result[0]"));
}


// ---- Restore: what a cut, a held file, a failing volume leave

// One file of the partition as the restore must keep it whole: its bytes,
// owner and mode.
struct FileState {
    std::string content;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const FileState &) const = default;
};

std::ostream &operator<<(std::ostream &out, const FileState &f) {
    return out << "{" << f.content.size() << " bytes, " << f.uid << ":" << f.gid << ", 0" << std::oct << f.mode
               << std::dec << "}";
}

using States = std::map<std::string, FileState>;

States StatesOf(const std::string &dir) {
    States states;
    for (const auto &[name, content] : Snapshot(dir)) {
        struct stat st;
        EXPECT_EQ(lstat((dir + "/" + name).c_str(), &st), 0) << name;
        states[name] = {content, st.st_uid, st.st_gid, st.st_mode & 07777};
    }
    return states;
}

// Makes the partition hold exactly `states`.
void PutStates(const States &states) {
    for (const auto &[name, state] : Snapshot(kBoot)) ASSERT_EQ(unlink((std::string(kBoot) + "/" + name).c_str()), 0);
    for (const auto &[name, f] : states) sim::WriteFile(std::string(kBoot) + "/" + name, f.content, f.mode, f.uid, f.gid);
}

// Old files of whole pages, of the kernel, of the ramdisk's file and of
// vendor as many as given, and one each of the ramdisk's partition file and
// the checksum file.
Files PagedBoot(size_t kernel, size_t ramdisk, size_t vendor) {
    return {{"zImage", Bytes(kernel * 4096, 'k')},
            {"rd.gz", Bytes(4096, 'g')},
            {"rd.bin", Bytes(ramdisk * 4096, 'r')},
            {"vendor", Bytes(vendor * 4096, 'v')},
            {"checksum.tarq", "old sums\n"}};
}

// The patch's images: a kernel of `kernelBytes`, the others of whole pages.
Files PagedPatch(size_t kernelBytes, size_t ramdisk, size_t vendor) {
    return {{"zImage", Bytes(kernelBytes, 'K')}, {"rd.bin", Bytes(ramdisk * 4096, 'R')},
            {"vendor", Bytes(vendor * 4096, 'V')}};
}

// The old files fill all pages of the partition but one, and the new ones
// take the same pages and the longer checksum file that one: after the
// install no page is free, and no copy fits beside its target.
void NoRoomBeside(BootSetup &s) {
    s.bootSize = 8 * 4096;
    s.boot = PagedBoot(2, 2, 1);
    s.patch = PagedPatch(8000, 2, 1);
    LengthenChecksumFile(s);
}

// An image of an ordinary user's with its set-user-ID bit, which a change of
// owner after the mode would clear.
void GiveVendorToAUser() {
    ASSERT_EQ(chown("/tmp/bootmnt/vendor", 1000, 100), 0);
    ASSERT_EQ(chmod("/tmp/bootmnt/vendor", 04750), 0);
}

struct RestoreRoom {
    const char *what;
    std::function<void(BootSetup &)> change;
};

const std::vector<RestoreRoom> kRooms = {
    // rd.bin is the run's own: the restore removes it.
    {"room beside every file", [](BootSetup &s) { s.boot.erase("rd.bin"); }},
    {"no room beside any file", NoRoomBeside},
};

// Backs up and installs; the partition then holds the run's files.
void InstallForRestore() {
    GiveVendorToAUser();
    ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
    ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
    ASSERT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), 0);
}

// Runs `body` in a forked child of a process group of its own, whose calls
// numbered `calls` (and those of the programs it starts) a watch holds for
// `decide`, which may kill it. The child's wait status; its exit status is
// the body's result.
int InWatchedChild(const std::vector<long> &calls, const tarqtest::CallWatch::Decide &decide,
                   const std::function<int()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setpgid(0, 0) != 0) _exit(125);
        tarqtest::CallWatch watch(calls, decide);
        // Ends with the watch in place: ending the watch makes calls of its own.
        _exit(!watch.Ready() ? 126 : body());
    }
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Restores in a watched child as above; its exit status is 0 when the
// restore succeeded.
int RestoreInWatchedChild(const std::vector<long> &calls, const tarqtest::CallWatch::Decide &decide) {
    return InWatchedChild(calls, decide, [] { return TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount) == 0 ? 0 : 1; });
}

// The calls by which the restore changes the partition.
const std::vector<long> kChangingCalls = {
    __NR_write, __NR_writev, __NR_pwrite64, __NR_ftruncate, __NR_fchown, __NR_fchmod, __NR_renameat, __NR_unlinkat,
#ifdef __NR_ftruncate64
    __NR_ftruncate64,
#endif
#ifdef __NR_fchown32
    __NR_fchown32,
#endif
#ifdef __NR_rename
    __NR_rename,
#endif
#ifdef __NR_renameat2
    __NR_renameat2,
#endif
#ifdef __NR_unlink
    __NR_unlink,
#endif
};

// Whether `name` is one that a restore writes a copy under beside its target.
bool IsBesideName(const std::string &name) {
    for (const auto &[target, content] : kOldBoot) {
        if (name.size() == target.size() + 17 && name.rfind(target + ".restoring.", 0) == 0) return true;
    }
    return false;
}

// What a cut-short restore leaves beside an image has a name of its own:
// files that someone keeps beside the images under other names stay.
TEST(BootRestorePatchTest, FilesKeptBesideTheImagesAreNotTakenForLeftovers) {
    BootSetup setup;
    setup.boot["zImage.backup"] = "kept\n";
    setup.boot["rd.gz.restoring.v2"] = "kept\n";
    RunBoot(setup, [] {
        Files before = Snapshot(kBoot);
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), 0);
        EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        EXPECT_EQ(Snapshot(kBoot), before);
    });
}

// A restore killed just before any one of its changes of the partition (a
// signal, a power cut) leaves each file the run's or the old one, whole,
// with its owner and mode; only where no copy fits beside its target, at
// most the one being written in place is neither. Run again, the restore
// puts back exactly the old partition and removes what the cut left beside.
TEST(BootRestorePatchTest, ARestoreCutShortAtAnyChangeLeavesEveryOtherFileWhole) {
    for (size_t mode = 0; mode < kRooms.size(); ++mode) {
        const RestoreRoom &c = kRooms[mode];
        SCOPED_TRACE(c.what);
        BootSetup setup;
        c.change(setup);
        RunBoot(setup, [mode] {
            GiveVendorToAUser();
            const States before = StatesOf(kBoot);
            InstallForRestore();
            const States installed = StatesOf(kBoot);
            struct statvfs fs;
            ASSERT_EQ(statvfs(kBoot, &fs), 0);
            if (mode == 1) {
                ASSERT_EQ(fs.f_bfree, 0u);
            }
            int n = 1;
            for (;; ++n) {
                SCOPED_TRACE("killed before change " + std::to_string(n));
                PutStates(installed);
                int calls = 0;  // in the child
                int status = RestoreInWatchedChild(kChangingCalls, [&calls, n](const seccomp_notif &) {
                    // The held call never gets an answer: it cannot go on.
                    if (++calls == n && kill(getpid(), SIGKILL) == 0) {
                        for (;;) pause();
                    }
                    return std::optional<int>();
                });
                States now = StatesOf(kBoot);
                std::vector<std::string> neither;
                for (const auto &entry : kOldBoot) {
                    const std::string &name = entry.first;
                    auto at = [&name](const States &s) {
                        auto found = s.find(name);
                        return found == s.end() ? std::optional<FileState>() : found->second;
                    };
                    if (at(now) != at(before) && at(now) != at(installed)) neither.push_back(name);
                }
                EXPECT_LE(neither.size(), mode == 1 ? 1u : 0u) << testing::PrintToString(neither);
                for (const auto &[name, state] : now) {
                    EXPECT_TRUE(kOldBoot.count(name) != 0 || IsBesideName(name)) << name;
                }
                EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
                EXPECT_EQ(StatesOf(kBoot), before);
                if (WIFEXITED(status)) {
                    EXPECT_EQ(WEXITSTATUS(status), 0);
                    break;
                }
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
                ASSERT_LT(n, 100);
            }
            EXPECT_GT(n, 8) << "the restore was cut at every change";
        });
    }
}

// A partition that the old files filled takes them all back: a file that a
// copy is renamed over keeps its blocks while anybody holds it open, until
// the restore frees them; and where the copies go back in place, an image
// that grew in the run gives its room back before one that shrank takes more.
TEST(BootRestorePatchTest, OldFilesThatFilledThePartitionFitAgain) {
    struct Case {
        const char *what;
        Files boot;
        Files patch;
        bool holdKernel;
        // The old files take seven of eight pages; the eighth the longer
        // checksum file takes, or another process once the install is done.
        bool lengthen;
    } cases[] = {
        // The old kernel fits beside the new one in the one free page.
        {"the new kernel held open", PagedBoot(1, 1, 3), PagedPatch(4000, 1, 2), true, true},
        // No page free: the kernel, first in order, takes a page more.
        {"the kernel shrank and vendor grew", PagedBoot(3, 1, 1), PagedPatch(8192, 1, 2), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BootSetup setup;
        setup.bootSize = 8 * 4096;
        setup.boot = c.boot;
        setup.patch = c.patch;
        if (c.lengthen) LengthenChecksumFile(setup);
        RunBoot(setup, [&c] {
            const States before = StatesOf(kBoot);
            ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            ASSERT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), 0);
            const int taken = c.lengthen ? -1 : TakeTheRoomLeft();
            int held = c.holdKernel ? open("/tmp/bootmnt/zImage", O_PATH | O_CLOEXEC) : -1;
            ASSERT_EQ(held >= 0, c.holdKernel);
            EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            EXPECT_EQ(StatesOf(kBoot), before);
            if (held >= 0) close(held);
            if (taken >= 0) close(taken);
        });
    }
}

// A file whose bytes equal its copy stays the very same file, here the
// ramdisk's partition file, which no install touches, and a kernel that the
// patch brought unchanged; what is written back gets the owner and the mode
// it had, set-user-ID bit and all.
TEST(BootRestorePatchTest, LeavesUnchangedFilesAsTheyAreAndGivesBackOwnerAndMode) {
    BootSetup setup;
    setup.patch["zImage"] = kOldBoot.at("zImage");
    setup.listed = {"zImage", "rd.bin"};  // the install stops at vendor
    RunBoot(setup, [] {
        GiveVendorToAUser();
        ASSERT_EQ(chown("/tmp/bootmnt/rd.bin", 1000, 100), 0);
        const States before = StatesOf(kBoot);
        std::map<std::string, ino_t> inodes;
        for (const auto &[name, state] : before) {
            struct stat st;
            ASSERT_EQ(lstat((std::string(kBoot) + "/" + name).c_str(), &st), 0);
            inodes[name] = st.st_ino;
        }
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), -1);
        ASSERT_EQ(ReadFileText("/tmp/bootmnt/rd.bin"), kNewImages.at("rd.bin"));
        ASSERT_EQ(chown("/tmp/bootmnt/vendor", 0, 0), 0);  // as a user's image may be changed after the backup
        EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        EXPECT_EQ(StatesOf(kBoot), before);
        for (const char *name : {"zImage", "rd.gz"}) {
            struct stat st;
            ASSERT_EQ(lstat((std::string(kBoot) + "/" + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, inodes.at(name)) << name;
        }
    });
}

// The copy of the kernel fails to read (an I/O error of a failing volume):
// the kernel the run put in place stays, whole, rather than none, and
// nothing is left beside it; every other file comes back. Where no copy fits
// beside its target, the failure comes when the copy is read through before
// the target is emptied.
TEST(BootRestorePatchTest, ACopyThatCannotBeReadLeavesItsTargetAsItIs) {
    const int firstFailing[] = {1, 2};  // the reads of the copy that fail from
    for (size_t mode = 0; mode < kRooms.size(); ++mode) {
        SCOPED_TRACE(kRooms[mode].what);
        BootSetup setup;
        kRooms[mode].change(setup);
        auto outcome = RunBoot(setup, [&setup, mode, &firstFailing] {
            GiveVendorToAUser();
            States want = StatesOf(kBoot);
            InstallForRestore();
            want["zImage"] = StatesOf(kBoot).at("zImage");
            const std::string copy = BackupDir(setup) + "/zImage";
            int reads = 0;  // in the child
            int status = RestoreInWatchedChild(
                {__NR_read}, [&copy, &reads, &firstFailing, mode](const seccomp_notif &call) {
                    std::string fd = "/proc/" + std::to_string(call.pid) + "/fd/" + std::to_string(int(call.data.args[0]));
                    char link[4096];
                    ssize_t n = readlink(fd.c_str(), link, sizeof link);
                    bool ofCopy = n > 0 && std::string(link, size_t(n)) == copy;
                    return ofCopy && ++reads >= firstFailing[mode] ? std::optional<int>(EIO) : std::nullopt;
                });
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_EQ(StatesOf(kBoot), want);
        });
        EXPECT_TRUE(HasLogMatching(outcome, R"(updater:\d+ fail to write \[/tmp/bootmnt/zImage\] whole, errno = 5, .*)"));
        EXPECT_TRUE(HasLogMatching(outcome, R"(updater:\d+ Restore \[zImage\] fail, remove it from tarqboot)"));
    }
}

// A file written back that cannot be synced may not be on the disk: the
// restore reports it and fails, and leaves neither it nor the file written
// beside it. With room, each target stays the run's file, whole; without,
// the file written in place is removed.
TEST(BootRestorePatchTest, AFileWhoseSyncFailsIsReportedAndNotLeftBehind) {
    for (size_t mode = 0; mode < kRooms.size(); ++mode) {
        SCOPED_TRACE(kRooms[mode].what);
        BootSetup setup;
        kRooms[mode].change(setup);
        auto outcome = RunBoot(setup, [mode] {
            GiveVendorToAUser();
            const States before = StatesOf(kBoot);
            InstallForRestore();
            States want = StatesOf(kBoot);
            want.erase("rd.bin");  // the run's own, removed either way
            if (mode == 1) want = {{"rd.gz", before.at("rd.gz")}};
            int status = RestoreInWatchedChild({__NR_fsync, __NR_fdatasync},
                                               [](const seccomp_notif &) { return std::optional<int>(EIO); });
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_EQ(StatesOf(kBoot), want);
        });
        for (const char *name : {"zImage", "vendor", "checksum.tarq"}) {
            EXPECT_TRUE(HasLogMatching(outcome, std::string(R"(updater:\d+ fail to write \[/tmp/bootmnt/)") + name +
                                                    R"(\] whole, errno = 5, Input/output error)"))
                << name;
        }
    }
}


// ---- Restore: what it compares, links, room, failing calls; and the mark
// of a run cut short

// The partition's files, less the directory a file system of its own keeps.
States BootStates() {
    States states = StatesOf(kBoot);
    states.erase("lost+found");
    return states;
}


bool OnBoot(const std::string &path) { return path.rfind(std::string(kBoot) + "/", 0) == 0; }

ino_t InodeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Backs up the partition and then puts `installed` in place of its files,
// as an install would.
void InstallByHand(const Files &installed) {
    ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
    ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
    for (const auto &[name, content] : installed) sim::WriteFile(std::string(kBoot) + "/" + name, content);
}

// `data` with the byte at `at` changed.
std::string FlipByte(std::string data, size_t at) {
    if (at < data.size()) data[at] = char(data[at] ^ 1);
    return data;
}

// An image the run changed only by a tail added, or only in the last byte
// of a 64 KiB chunk, or only in its own last byte, is no longer its copy.
TEST(BootRestorePatchTest, AFileThatDiffersFromItsCopyInItsSizeOrAnyByteIsPutBack) {
    const std::string old = Bytes(2 * 65536 + 100, 'k');
    struct Case {
        const char *what;
        std::function<std::string(const std::string &)> change;
    } cases[] = {
        {"a tail added", [](const std::string &s) { return s + "1 1 zImage 1 1\n"; }},
        {"the last byte of the first 64 KiB", [](const std::string &s) { return FlipByte(s, 65535); }},
        {"the image's last byte", [](const std::string &s) { return FlipByte(s, s.size() - 1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BootSetup setup;
        setup.boot["zImage"] = old;
        RunBoot(setup, [&c, &old] {
            const States before = BootStates();
            InstallByHand({{"zImage", c.change(old)}});
            ASSERT_NE(ReadFileText("/tmp/bootmnt/zImage"), old);
            EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            EXPECT_EQ(BootStates(), before);
        });
    }
}

// A file of the partition that another name ("zImage.orig") shares keeps
// its data through the restore: it is neither emptied when the copy is
// renamed over its name, nor written into where the copy goes back in
// place; without room for a file of its own, the name keeps it, reported.
TEST(BootRestorePatchTest, AFileThatAnotherNameSharesKeepsItsData) {
    for (bool room : {true, false}) {
        SCOPED_TRACE(room ? "room beside" : "no room");
        BootSetup setup;
        setup.bootSize = 64 * 4096;
        auto outcome = RunBoot(setup, [room] {
            const States before = BootStates();
            const std::string installed = Bytes(9000, 'K');
            InstallByHand({{"zImage", installed}});
            ASSERT_EQ(link("/tmp/bootmnt/zImage", "/tmp/bootmnt/zImage.orig"), 0);
            if (!room) FillBoot();
            int status = RestoreInWatchedChild({}, [](const seccomp_notif &) { return std::optional<int>(); });
            EXPECT_EQ(ReadFileText("/tmp/bootmnt/zImage.orig"), installed);
            States now = BootStates();
            now.erase("zImage.orig");
            now.erase("filler");
            States want = before;
            if (!room) want["zImage"].content = installed;
            EXPECT_EQ(now.at("zImage").content, want.at("zImage").content);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (room ? 0 : 1)) << status;
        });
        if (!room) {
            EXPECT_TRUE(
                HasLogMatching(outcome, R"(updater:\d+ fail to write \[/tmp/bootmnt/zImage\] whole, errno = 28, .*)"));
        }
    }
}

// What the run added goes before the old files come back: its room is what
// lets the old kernel, larger than the new one, be written beside it (a new
// file renamed in) rather than into it.
TEST(BootRestorePatchTest, WhatTheRunAddedGoesFirstAndMakesRoomBeside) {
    BootSetup setup;
    // Five of seven pages: the run's kernel takes one page less, its ramdisk
    // file two more, and another process the page left.
    setup.bootSize = 7 * 4096;
    setup.boot = {{"zImage", Bytes(8192, 'k')}, {"rd.gz", Bytes(4096, 'g')}, {"vendor", Bytes(4096, 'v')},
                  {"checksum.tarq", "old sums\n"}};
    setup.patch = PagedPatch(4000, 2, 1);
    RunBoot(setup, [] {
        const States before = BootStates();
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), 0);
        const int taken = TakeTheRoomLeft();
        struct statvfs fs;
        ASSERT_EQ(statvfs(kBoot, &fs), 0);
        ASSERT_EQ(fs.f_bfree, 0u);
        const ino_t installed = InodeOf("/tmp/bootmnt/zImage");
        EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        EXPECT_EQ(BootStates(), before);
        EXPECT_NE(InodeOf("/tmp/bootmnt/zImage"), installed) << "the old kernel was written into the run's";
        close(taken);
    });
}

// Where no file can be made beside a target (no inode left), the copy goes
// back in place as where no block is left; and so does the copy of an image
// that the run removed.
TEST(BootRestorePatchTest, NoFileBesideOrNoTargetLeadsToTheWriteInPlace) {
    for (bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "the kernel is gone" : "the kernel is there");
        BootSetup setup;
        RunBoot(setup, [gone] {
            GiveVendorToAUser();
            const States before = BootStates();
            InstallForRestore();
            if (gone) {
                ASSERT_EQ(unlink("/tmp/bootmnt/zImage"), 0);
            }
            std::vector<long> creates = {__NR_openat};
#ifdef __NR_open
            creates.push_back(__NR_open);
#endif
            int status = RestoreInWatchedChild(creates, [](const seccomp_notif &call) {
                int path = call.data.nr == __NR_openat ? 1 : 0;
                bool beside = tarqtest::CallWatch::ReadString(call, path).find(".restoring.") != std::string::npos;
                return beside && (call.data.args[path + 1] & O_CREAT) != 0 ? std::optional<int>(ENOSPC)
                                                                             : std::nullopt;
            });
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(BootStates(), before);
        });
    }
}

// Blocks freed by a removal or a truncate come back on a journalled file
// system only once its journal commits: here every first write into a file
// of the partition finds no room, and so does every write after it until
// the file system is synced. The restore syncs and writes again, beside the
// targets and, where it goes on in place, into them, and every old file is
// back.
TEST(BootRestorePatchTest, AWriteThatFindsNoRoomSyncsThePartitionAndTriesAgain) {
    for (size_t mode = 0; mode < kRooms.size(); ++mode) {
        SCOPED_TRACE(kRooms[mode].what);
        BootSetup setup;
        kRooms[mode].change(setup);
        RunBoot(setup, [] {
            GiveVendorToAUser();
            const States before = BootStates();
            InstallForRestore();
            std::set<std::string> written;
            bool waiting = false;  // for a sync that gives the room back
            int status = RestoreInWatchedChild({__NR_write, __NR_syncfs}, [&](const seccomp_notif &call) {
                if (call.data.nr == __NR_syncfs) {
                    waiting = false;
                    return std::optional<int>();
                }
                std::string path = tarqtest::CallWatch::FdPath(call);
                if (!OnBoot(path)) return std::optional<int>();
                waiting = waiting || written.insert(path).second;
                return waiting ? std::optional<int>(ENOSPC) : std::nullopt;
            });
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(BootStates(), before);
        });
    }
}

const std::vector<long> kChownCalls = {__NR_fchown,
#ifdef __NR_fchown32
                                       __NR_fchown32
#endif
};
const std::vector<long> kTruncateCalls = {__NR_ftruncate,
#ifdef __NR_ftruncate64
                                          __NR_ftruncate64
#endif
};

struct FailingCall {
    const char *what;
    std::vector<long> calls;
    int error;
    bool room;         // room beside the kernel
    bool oldContent;   // the kernel holds the old bytes afterwards, else the run's
    const char *logged;
};

// A failed truncate, change of owner or change of mode makes no file
// incomplete: the file stays there whole, the run's before the truncate and
// the old one after a whole copy, and the failure is reported.
TEST(BootRestorePatchTest, AFailingCallOfTheRestoreLeavesTheFileWhole) {
    const char *notWhole = R"(fail to write \[/tmp/bootmnt/zImage\] whole, errno = 5, .*)";
    const char *noOwner = R"(fail to give \[/tmp/bootmnt/zImage\] its owner and mode, errno = 1, .*)";
    const FailingCall cases[] = {
        {"a truncate that fails in place", kTruncateCalls, EIO, false, false, notWhole},
        {"a change of owner that fails in place", kChownCalls, EPERM, false, true, noOwner},
        {"a change of mode that fails in place", {__NR_fchmod}, EPERM, false, true, noOwner},
        {"a change of owner that fails beside", kChownCalls, EPERM, true, true, noOwner},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BootSetup setup;
        setup.bootFs = sim::FsKind::Ext2;
        setup.bootSize = 1 << 20;
        setup.boot["zImage"] = Bytes(20000, 'k');
        const std::string installed = Bytes(30000, 'K');
        auto outcome = RunBoot(setup, [&c, &installed] {
            ASSERT_EQ(chmod("/tmp/bootmnt/zImage", 0640), 0);
            const States before = BootStates();
            InstallByHand({{"zImage", installed}});
            if (!c.room) FillBoot();
            int status = RestoreInWatchedChild(c.calls, [&c](const seccomp_notif &call) {
                return OnBoot(tarqtest::CallWatch::FdPath(call)) ? std::optional<int>(c.error) : std::nullopt;
            });
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            States now = BootStates();
            now.erase("filler");
            ASSERT_EQ(now.count("zImage"), 1u);
            EXPECT_EQ(now.at("zImage").content, c.oldContent ? before.at("zImage").content : installed);
            now.erase("zImage");
            States others = before;
            others.erase("zImage");
            EXPECT_EQ(now, others);
        });
        EXPECT_TRUE(HasLogMatching(outcome, std::string(R"(updater:\d+ )") + c.logged)) << outcome.Describe();
        EXPECT_TRUE(HasLogMatching(outcome, R"(updater:\d+ Restore \[zImage\] fail, remove it from tarqboot)"));
    }
}

// An unchanged file whose owner cannot be given back stays as it is and is
// reported.
TEST(BootRestorePatchTest, AnUnchangedFileWhoseOwnerCannotBeGivenBackIsReported) {
    BootSetup setup;
    auto outcome = RunBoot(setup, [] {
        GiveVendorToAUser();
        const States before = BootStates();
        InstallByHand({});
        ASSERT_EQ(chown("/tmp/bootmnt/vendor", 0, 0), 0);
        int status =
            RestoreInWatchedChild(kChownCalls, [](const seccomp_notif &) { return std::optional<int>(EPERM); });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(BootStates().at("vendor").content, before.at("vendor").content);
    });
    EXPECT_TRUE(HasLogMatching(outcome, R"(updater:\d+ Restore \[vendor\] fail, remove it from tarqboot)"));
}

// What the restore put back and removed is synced in the partition's
// directory before the run goes on; a directory that cannot be synced fails
// the restore.
TEST(BootRestorePatchTest, ThePartitionsDirectoryIsSyncedAfterTheRestore) {
    BootSetup setup;
    auto outcome = RunBoot(setup, [] {
        InstallForRestore();
        int status = RestoreInWatchedChild({__NR_fsync}, [](const seccomp_notif &call) {
            return tarqtest::CallWatch::FdPath(call) == kBoot ? std::optional<int>(EIO) : std::nullopt;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    });
    EXPECT_TRUE(HasLogMatching(outcome, R"(updater:\d+ fail to sync \[/tmp/bootmnt\], errno = 5, .*)"));
}

// What a restore cut short left beside an image goes at the next backup,
// before the install needs its room; a file of another name stays.
TEST(BootBackupPatchTest, RemovesWhatARestoreCutShortLeftBesideTheImages) {
    BootSetup setup;
    setup.boot["zImage.restoring.Ab12Cd"] = "half a kernel";
    setup.boot["zImage.restoring.v2"] = "kept\n";
    RunBoot(setup, [] {
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        EXPECT_FALSE(Exists("/tmp/bootmnt/zImage.restoring.Ab12Cd"));
        EXPECT_TRUE(Exists("/tmp/bootmnt/zImage.restoring.v2"));
    });
}


// The run's record as it stands; nullopt when there is none or it cannot be
// read.
std::optional<UPDT_RUN_RECORD> RunRecord() {
    UPDT_RUN_RECORD record;
    if (UPDTRecordRead(&record) != UPDT_RECORD_FOUND) return std::nullopt;
    return record;
}

// What a run does first for the boot partition, with the partition as it is
// mounted here: puts back the images that the run's record names and, once
// they all went back, ends the record. -1 when the record or its copies
// cannot be read, or not everything went back.
int RecoverImages() {
    UPDT_RUN_RECORD record;
    UPDT_RECORD_STATE state = UPDTRecordRead(&record);
    if (state != UPDT_RECORD_FOUND || record.emmcDir.empty()) return state == UPDT_RECORD_UNREADABLE ? -1 : 0;
    if (TARQBootRecordedLoad(record.emmcDir.c_str(), record.emmcEntries.c_str()) != 0) return -1;
    if (TARQBootRecoverInterrupted() != 0) return -1;
    return UPDTRecordClear();
}

// Runs `body` in a process of its own: what it records is another run's.
void InAnotherRun(const std::function<void()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The backup writes the run's record once it saved everything, with a line
// for each file: saved with its copy's inode, its mode and owner, or absent;
// it stays until the run ends it.
TEST(BootBackupPatchTest, WritesTheRunsRecordWithWhatItSaved) {
    BootSetup setup;
    setup.boot.erase("rd.gz");
    RunBoot(setup, [&setup] {
        GiveVendorToAUser();
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        std::optional<UPDT_RUN_RECORD> record = RunRecord();
        ASSERT_TRUE(record.has_value());
        auto saved = [&setup](const std::string &name, const char *modeAndOwner) {
            return "saved " + std::to_string(InodeOf(BackupDir(setup) + "/" + name)) + " " + modeAndOwner + " " + name;
        };
        EXPECT_EQ(record->emmcDir, BackupDir(setup));
        EXPECT_EQ(record->emmcEntries, Lines({saved("checksum.tarq", "644 0 0"), saved("rd.bin", "644 0 0"),
                                              "absent rd.gz", saved("vendor", "4750 1000 100"),
                                              saved("zImage", "644 0 0")}));
        EXPECT_TRUE(record->flashDir.empty());
        EXPECT_EQ(UPDTRecordClear(), 0);
        EXPECT_FALSE(RunRecord().has_value());
        EXPECT_FALSE(Exists(UPDT_RECORD_PATH));
    });
}

// A backup that cannot write the run's record fails before anything
// changes, and so does one that finds the record of an interrupted run over
// whose copies it would save.
TEST(BootBackupPatchTest, NoRecordNoBackupAndNoBackupOverAnInterruptedRun) {
    BootSetup setup;
    auto outcome = RunBoot(setup, [&setup] {
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        InAnotherRun([] { ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0); });
        sim::WriteFile("/tmp/bootmnt/zImage", "half a kernel");
        const Files copies = Copies(BackupDir(setup));
        EXPECT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), -1);
        EXPECT_EQ(Copies(BackupDir(setup)), copies);
        ASSERT_EQ(unlink(UPDT_RECORD_PATH), 0);
        // The copies' directory, or the volume's, that cannot be synced may
        // not hold them.
        for (const std::string &dir : {BackupDir(setup), setup.volume}) {
            int status = InWatchedChild(
                {__NR_fsync},
                [&dir](const seccomp_notif &call) {
                    return tarqtest::CallWatch::FdPath(call) == dir ? std::optional<int>(EIO) : std::nullopt;
                },
                [] { return TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount) == -1 ? 0 : 1; });
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir << ": " << status;
            EXPECT_FALSE(Exists(UPDT_RECORD_PATH)) << dir;
        }
        ASSERT_EQ(unlink("/etc.defaults/VERSION"), 0);
        EXPECT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), -1);
        EXPECT_FALSE(Exists(UPDT_RECORD_PATH));
    });
    EXPECT_TRUE(HasLogMatching(
        outcome,
        R"(updater:\d+ fail to backup images\. /var/lib/tarqupdate/run\.record names the images of an interrupted run)"));
    EXPECT_TRUE(HasLogMatching(
        outcome, R"(updater:\d+ fail to write \[/var/lib/tarqupdate/run\.record\]: the running system's version .*)"));
    EXPECT_TRUE(HasLogMatching(
        outcome, R"(updater:\d+ fail to backup images\. /volume1/tarqb@ckup cannot be synced, errno = 5, .*)"));
}

// Writes the patch's checksum file with lines for `names` of the working
// directory, and for the partition's own "rd.gz", so that the installed
// partition verifies.
void WriteWholeChecksumFile(const std::vector<std::string> &names) {
    std::vector<std::string> lines;
    for (const auto &name : names) lines.push_back(DataLine(name));
    sim::WriteFile("rd.gz", ReadFileText("/tmp/bootmnt/rd.gz"));
    lines.push_back(DataLine("rd.gz"));
    ASSERT_EQ(unlink("rd.gz"), 0);
    sim::WriteFile("checksum.tarq", Lines(lines));
}

// A run cut short (a signal, a power cut) at any change of the backup, the
// install or the restore leaves the mark whenever anything changed: the
// next run puts the saved images back before it saves anything, so that a
// run failing again leaves the partition exactly as before the first; and a
// run that succeeds installs the new images whole.
TEST(BootRecoverInterruptedTest, ARunAfterOneCutShortAtAnyChangeKeepsTheLastWholeImages) {
    for (size_t mode = 0; mode < kRooms.size(); ++mode) {
        SCOPED_TRACE(kRooms[mode].what);
        BootSetup setup;
        kRooms[mode].change(setup);
        setup.listed = {"zImage", "rd.bin"};  // the install stops at vendor
        RunBoot(setup, [&setup] {
            GiveVendorToAUser();
            const States before = BootStates();
            const std::string failing = ReadFileText("checksum.tarq");
            WriteWholeChecksumFile({"zImage", "rd.bin", "vendor"});
            const std::string whole = ReadFileText("checksum.tarq");
            auto run = [](int install) {
                EXPECT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
                EXPECT_EQ(RecoverImages(), 0);
                EXPECT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
                EXPECT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), install);
            };
            int n = 1;
            for (;; ++n) {
                SCOPED_TRACE("killed before change " + std::to_string(n));
                PutStates(before);
                sim::RunProgram({"/bin/rm", "-rf", BackupDir(setup)});
                sim::WriteFile("checksum.tarq", failing);
                int calls = 0;  // in the child
                int status = InWatchedChild(
                    kChangingCalls,
                    [&calls, n](const seccomp_notif &) {
                        if (++calls == n && kill(0, SIGKILL) == 0) {
                            for (;;) pause();
                        }
                        return std::optional<int>();
                    },
                    [] {
                        if (TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount) != 0 ||
                            TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount) != 0 ||
                            TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0) == 0) {
                            return 2;
                        }
                        return TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount) == 0 ? 0 : 1;
                    });
                run(-1);
                EXPECT_FALSE(Exists(std::string(UPDT_RECORD_PATH) + ".new")) << "a record cut short is gone";
                EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
                EXPECT_EQ(BootStates(), before);
                EXPECT_EQ(UPDTRecordClear(), 0);  // as the run does, having put everything back

                sim::WriteFile("checksum.tarq", whole);
                run(0);
                EXPECT_EQ(TARQBootVerifyPatch(kBoot), 0);
                EXPECT_EQ(ReadFileText("/tmp/bootmnt/zImage"), setup.patch.at("zImage"));
                EXPECT_EQ(UPDTRecordClear(), 0);
                if (WIFEXITED(status)) {
                    EXPECT_EQ(WEXITSTATUS(status), 0);
                    break;
                }
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
                ASSERT_LT(n, 200);
            }
            EXPECT_GT(n, 10) << "the run was cut at every change";
        });
    }
}

// The record of a run of another system (updated by other means since)
// restores nothing: it is logged and removed. Without a record there is
// nothing to do; a record that cannot be read whole, or whose lines for the
// images are none of their form, puts nothing back.
TEST(BootRecoverInterruptedTest, PutsBackNothingForAStaleRecordOrNone) {
    BootSetup setup;
    auto outcome = RunBoot(setup, [&setup] {
        EXPECT_EQ(RecoverImages(), 0);
        EXPECT_FALSE(Exists(BackupDir(setup)));
        ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        ASSERT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
        sim::WriteFile("/tmp/bootmnt/zImage", "half a kernel");
        const States cut = BootStates();
        const std::string text = ReadFileText(UPDT_RECORD_PATH);
        const std::string system = text.substr(0, text.find('\n') + 1);
        const std::string head = system + "emmc-backup " + BackupDir(setup) + "\n";
        // Nothing of a record's; a record cut short at a line's end; lines
        // of no form of their own, numbers that are none of their kind or
        // beyond their range, a name that leads out of the partition.
        const std::string inode = std::to_string(InodeOf(BackupDir(setup) + "/zImage"));
        for (const std::string &bad :
             {std::string("not a record\n"), text.substr(0, text.rfind("end ")), head + "emmc saved zImage\nend 2\n",
              head + "emmc saved " + inode + " 648 0 0 zImage\nend 2\n",
              head + "emmc saved " + inode + " 10000 0 0 zImage\nend 2\n",
              head + "emmc saved " + inode + " 644 4294967296 0 zImage\nend 2\n",
              head + "emmc absent ../../etc.defaults/VERSION\nend 2\n",
              head + "emmc saved " + inode + " 644 0 0 zImage\nend 1\n"}) {
            sim::WriteFile(UPDT_RECORD_PATH, bad, 0600);
            EXPECT_EQ(RecoverImages(), -1) << bad;
            EXPECT_EQ(BootStates(), cut);
            EXPECT_TRUE(Exists("/etc.defaults/VERSION"));
        }
        sim::WriteFile(UPDT_RECORD_PATH, text, 0600);
        std::string updated = kSystemVersion;
        updated.replace(updated.find("5644"), 4, "5645");
        sim::WriteFile("/etc.defaults/VERSION", updated);
        EXPECT_EQ(RecoverImages(), 0);
        EXPECT_EQ(BootStates(), cut);
        EXPECT_FALSE(Exists(UPDT_RECORD_PATH));
    });
    EXPECT_TRUE(HasLogMatching(
        outcome, R"(updater:\d+ the unfinished run recorded in \[/var/lib/tarqupdate/run\.record\] cannot be read)"));
    EXPECT_TRUE(HasLogMatching(outcome, R"(updater:\d+ the record of the images in \[/volume1/tarqb@ckup\] cannot be read)"));
    EXPECT_TRUE(HasLogMatching(
        outcome, R"(updater:\d+ stale record \[/var/lib/tarqupdate/run\.record\] of \[.*5644.*\]: removed)"));
    EXPECT_FALSE(HasLogMatching(outcome, R"(updater:\d+ the images of an interrupted run are put back .*)"));
}

// What the record names goes back exactly: saved files from their copies,
// with owner and mode, and what the partition did not hold is removed; a
// line says so first. A copy that is gone, or is no longer the one saved,
// puts nothing back.
TEST(BootRecoverInterruptedTest, PutsBackExactlyTheFilesTheRecordNames) {
    BootSetup setup;
    setup.boot.erase("rd.bin");
    auto outcome = RunBoot(setup, [&setup] {
        GiveVendorToAUser();
        const States before = BootStates();
        InstallByHand({{"zImage", "half a kernel"}, {"rd.bin", "a new ramdisk"}, {"vendor", ""}});
        const States cut = BootStates();
        const std::string copy = BackupDir(setup) + "/vendor";
        const std::string kept = "/volume1/vendor.kept";
        ASSERT_EQ(link(copy.c_str(), kept.c_str()), 0);
        for (bool gone : {true, false}) {
            if (gone) {
                ASSERT_EQ(unlink(copy.c_str()), 0);
            } else {
                sim::WriteFile(copy, ReadFileText(kept), 0600);
            }
            EXPECT_EQ(RecoverImages(), -1);
            EXPECT_EQ(BootStates(), cut);
            EXPECT_TRUE(Exists(UPDT_RECORD_PATH));
        }
        ASSERT_EQ(rename(kept.c_str(), copy.c_str()), 0);
        EXPECT_EQ(RecoverImages(), 0);
        EXPECT_EQ(BootStates(), before);
        EXPECT_FALSE(Exists(UPDT_RECORD_PATH));
    });
    auto log = UpdaterLog(outcome);
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log, testing::Contains("the images of an interrupted run are put back from [/volume1/tarqb@ckup]"));
    EXPECT_THAT(log, testing::Contains("Removing file [/tmp/bootmnt/rd.bin], result[0]"));
    EXPECT_THAT(log, testing::Contains("Copying file [/volume1/tarqb@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
    EXPECT_THAT(log, testing::Contains(
                         "the copy [/volume1/tarqb@ckup/vendor] of an interrupted run's images is gone or not the one saved"));
}


// ---- Files of the patch and the volume that are no regular files.

struct SpecialKind {
    const char *what;
    std::function<void(const std::string &)> make;
};

// A FIFO would keep cp or grep waiting for ever; a link would carry the copy
// to what it leads to, here a file only root may read.
const std::vector<SpecialKind> kSpecialKinds = {
    {"a FIFO", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
    {"a link to a regular file",
     [](const std::string &path) { ASSERT_EQ(symlink("/etc.defaults/shadow", path.c_str()), 0); }},
    {"a directory", [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
};

sim::Outcome RunSpecial(const BootSetup &setup, const std::function<void()> &body) {
    return RunBoot(setup, [&body] {
        tarqtest::HangGuard guard;
        sim::WriteFile("/etc.defaults/shadow", "root:precious:0:0\n", 0600);
        body();
    });
}

// An image of the patch that is no regular file fails init as one that
// cannot be examined does, before the partition is touched.
TEST(BootSpecialFileTest, InitRefusesAnImageThatIsNoRegularFile) {
    for (const auto &k : kSpecialKinds) {
        SCOPED_TRACE(k.what);
        BootSetup setup;
        setup.patch.erase("zImage");
        setup.checksumFile = false;
        auto outcome = RunSpecial(setup, [&k] {
            k.make("zImage");
            EXPECT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), -1);
        });
        EXPECT_TRUE(HasLogMatching(outcome, R"(TARQBootInitPatch\(\d+\): failed to stat file zImage)"))
            << outcome.Describe();
    }
}

// Between init and install the names may change: the image is not copied,
// and the patch's checksum file is not searched, unless it is a regular file.
TEST(BootSpecialFileTest, InstallNeitherCopiesNorSearchesAFileThatIsNoRegularFile) {
    for (const char *name : {"zImage", "checksum.tarq"}) {
        for (const auto &k : kSpecialKinds) {
            SCOPED_TRACE(std::string(name) + ": " + k.what);
            BootSetup setup;
            auto outcome = RunSpecial(setup, [&k, name] {
                ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
                ASSERT_EQ(unlink(name), 0);
                k.make(name);
                EXPECT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), -1);
                EXPECT_EQ(Snapshot(kBoot), kOldBoot);
            });
            auto log = UpdaterLog(outcome);
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), std::string(name) == "zImage"
                                      ? "fail to install patch."
                                      : "Fail to get checksum. [/bin/grep -i -e zImage checksum.tarq >> "
                                        "/tmp/checksum.tarq.tmp]");
        }
    }
}

// The backups lie on the volume: whatever stands under a copy's name is
// replaced, never written through, and restore takes back only the very file
// the backup wrote; without it the image the install put in place stays.
TEST(BootSpecialFileTest, BackupAndRestoreGoThroughNoSpecialFileOfTheVolume) {
    std::vector<SpecialKind> kinds = kSpecialKinds;
    kinds.push_back({"another regular file",
                     [](const std::string &path) { sim::WriteFile(path, "someone's kernel"); }});
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.what);
        BootSetup setup;
        auto outcome = RunSpecial(setup, [&k, &setup] {
            const std::string copy = BackupDir(setup) + "/zImage";
            ASSERT_EQ(TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            ASSERT_EQ(mkdir(BackupDir(setup).c_str(), 0755), 0);
            k.make(copy);
            EXPECT_EQ(TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount), 0);
            EXPECT_EQ(ReadFileText(copy), kOldBoot.at("zImage"));
            EXPECT_EQ(ReadFileText("/etc.defaults/shadow"), "root:precious:0:0\n");

            // Saved in order, then replaced by something else.
            ASSERT_EQ(TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, 0), 0);
            ASSERT_EQ(remove(copy.c_str()), 0);
            k.make(copy);
            EXPECT_EQ(TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount), -1);
            EXPECT_EQ(ReadFileText(std::string(kBoot) + "/zImage"), kNewImages.at("zImage"));
            EXPECT_EQ(ReadFileText(std::string(kBoot) + "/vendor"), kOldBoot.at("vendor"));
        });
        EXPECT_THAT(UpdaterLog(outcome), testing::Contains("Restore [zImage] fail, remove it from tarqboot"));
    }
}

}  // namespace
