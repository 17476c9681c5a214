// Patches made to attack the update program, run whole through the real
// program on the simulated appliance: names that a shell would read as
// commands, options or patterns, directory entries of the boot flash with
// such names, version files with values beyond every field, checksum files
// that a build system never writes, and links left in "/tmp" under the names
// the program writes as root. Each run must end as for any bad input, run no
// command that the patch spelt out, write nowhere but its own places, and,
// when it fails, leave the flash, the boot partition and the volume as they
// were.
#include <errno.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "hostile_patch.h"
#include "patch.h"
#include "sandbox_util.h"
#include "test_util.h"

namespace {

using hostile::Attack;
using hostile::ExpectNoCommandRan;
using hostile::ExpectNothingWrittenOutside;
using hostile::ExpectVolumeAsItWas;
using hostile::Left;
using hostile::ProgressLine;

constexpr char kVolume[] = "/volume1";
// The user's own data on the volume, which no run may touch.
constexpr char kUserFile[] = "/volume1/photos/holiday.jpg";
constexpr char kUserData[] = "the user's own bytes";
constexpr uint32_t kZImageSize = 0x190000;  // DefaultPatch's kernel

std::string Sanitized(std::string name) {
    for (auto &ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

// Adds the user's data to an attack, so that a run that reaches beyond its
// places on the volume shows.
Attack &WithUserData(Attack &a) {
    a.files.push_back({kUserFile, kUserData});
    return a;
}

// The flash chip as the appliance held it before the run.
std::string OldChip(const Attack &a) { return sim::FlashChipImage(*a.appliance.flash); }

// A failed run leaves the volume and the boot partition as they were (the
// flash is checked from the outcome).
void ExpectNothingLost(const Attack &a, const Left &left) {
    ExpectVolumeAsItWas(left, kVolume, a.patch.dir);
    if (a.appliance.emmcBoot) {
        EXPECT_TRUE(left.emmc == a.oldEmmc) << "the eMMC boot partition changed";
    }
}

void ExpectFlashAsItWas(const Attack &a, const sim::Outcome &outcome) {
    EXPECT_TRUE(outcome.flash.chip == OldChip(a)) << "the flash changed";
}

void ExpectFlashWritten(const Attack &a, const sim::Outcome &outcome) {
    EXPECT_TRUE(outcome.flash.Partition(1).substr(0, kZImageSize) == a.patch.files.at("zImage"))
        << "the new kernel is not in the flash";
}

// What every attack must leave, whatever its end.
void ExpectContained(const Left &left) {
    ExpectNoCommandRan(left);
    ExpectNothingWrittenOutside(left, kVolume);
    EXPECT_EQ(tarqtest::ReadFileText(kUserFile), kUserData);
}

// A successful run did the whole update; its progress line is checked
// apart, since a link can keep it from being written.
void ExpectUpdatedWhole(const Attack &a, const Left &left, const char *stagedArchive = "TarqUpgrade.tar") {
    EXPECT_EQ(left.status, 0);
    EXPECT_EQ(access((std::string(kVolume) + "/" + stagedArchive).c_str(), F_OK), 0) << stagedArchive;
    if (a.appliance.emmcBoot) {
        EXPECT_TRUE(left.emmc.count("zImage") && left.emmc.at("zImage") == a.patch.files.at("zImage"));
    }
    EXPECT_TRUE(left.migration.count("VERSION") && left.migration.count("zImage")) << "no copy for migration";
}

void ExpectUpdated(const Attack &a, const Left &left, const char *stagedArchive = "TarqUpgrade.tar") {
    ExpectUpdatedWhole(a, left, stagedArchive);
    EXPECT_EQ(ProgressLine(left.progress), "R:0:");
}

void ExpectFailed(const Left &left, int status, const std::string &progress) {
    EXPECT_EQ(left.status, status);
    EXPECT_EQ(ProgressLine(left.progress), progress);
    EXPECT_NE(left.log.find("Failed to accomplish the update! (errno = " + std::to_string(status) + ")"),
              std::string::npos);
}

// ---- The upd@te directory's own path.

struct DirCase {
    const char *name;
    std::string dir;
    std::string startDir = "/";
    std::string argv0;  // empty: the absolute path of the program
    bool failWrite = false;
};

void PrintTo(const DirCase &c, std::ostream *out) { *out << c.name; }

class HostileUpdateDirTest : public testing::TestWithParam<DirCase> {};

// The patch lies in a directory whose path a shell would split, expand or
// run. The update is an ordinary one all the same, and the patch's tool gets
// the path as one argument.
TEST_P(HostileUpdateDirTest, RunsAsFromAnyOtherDirectory) {
    const DirCase &c = GetParam();
    Attack a(true, c.dir);
    WithUserData(a);
    a.argv0 = c.argv0;
    a.startDir = c.startDir;
    a.patch.patchToolExit = 0;
    a.patch.bootloaderScript = "#!/bin/sh\nexit 0\n";
    if (c.failWrite) a.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
    auto outcome = hostile::Run(a, [&](const Left &left) {
        ExpectContained(left);
        EXPECT_EQ(tarqtest::ReadFileText(sim::kPatchToolRecord), c.dir + "\n" + kVolume + "\n");
        if (c.failWrite) {
            ExpectFailed(left, 20, "P:-20:");
            ExpectNothingLost(a, left);
            EXPECT_NE(access((c.dir + "/b@ckup").c_str(), F_OK), 0) << "the flash backups are removed";
        } else {
            ExpectUpdated(a, left);
        }
    });
    if (c.failWrite) {
        ExpectFlashAsItWas(a, outcome);
    } else {
        ExpectFlashWritten(a, outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, HostileUpdateDirTest,
    testing::Values(DirCase{"spaces quotes and variables", "/volume1/up d'a\"te $HOME ${IFS}x"},
                    DirCase{"semicolons and command substitution", "/volume1/x;touch /pwned1;$(touch /pwned2)"},
                    DirCase{"backticks", "/volume1/`touch /pwned3``touch pwned4`"},
                    DirCase{"a newline", "/volume1/new\nline;touch /pwned5"},
                    // Unquoted, "rm -rf" of its backups would take the whole
                    // volume with it.
                    DirCase{"glob characters", "/volume1/* ?[p]"},
                    DirCase{"conversions and bytes that are not UTF-8", "/volume1/%s%n%x\xff\xfe\x01"},
                    // Each quote takes four characters once quoted.
                    DirCase{"ninety quotes", "/volume1/" + std::string(90, '\'')},
                    DirCase{"a leading dash started relatively", "/volume1/-rf", "/volume1", "-rf/updater"},
                    DirCase{"a failed flash write rolled back", "/volume1/y'$(touch /pwned6);`touch pwned7`", "/", "",
                            true}),
    [](const testing::TestParamInfo<DirCase> &info) { return Sanitized(info.param.name); });

// ---- Names of the patch's files.

struct NamesCase {
    const char *name;
    std::vector<std::string> names;
    bool dualHead;
    int status;
    const char *progress;
    const char *stop = "";  // the system-log line of the step that failed the copy
};

void PrintTo(const NamesCase &c, std::ostream *out) { *out << c.name; }

class HostileFileNamesTest : public testing::TestWithParam<NamesCase> {};

std::string Padded(const std::string &head, size_t length) { return head + std::string(length - head.size(), 'x'); }

// The migration copy takes every plain file of the patch by its name and
// looks its checksum lines up with that name as a pattern; the package
// archives are moved with whatever names they have. Names that a shell would
// run are copied as they are; a name that is no pattern, or that does not
// fit the listing, fails the copy, which rolls a dual-head system back.
TEST_P(HostileFileNamesTest, AreCopiedAsNamesOrFailTheCopy) {
    const NamesCase &c = GetParam();
    Attack a;
    WithUserData(a);
    if (c.dualHead) a.appliance.model["support_dual_head"] = "yes";
    for (const auto &name : c.names) a.patch.files[name] = "image named " + name;
    const std::vector<std::string> packages = {"packages/$(touch pwned8).spk", "packages/-rf",
                                               "packages/a b;touch pwned9.spk"};
    for (const auto &name : packages) a.patch.files[name] = "package " + name;
    auto outcome = hostile::Run(a, [&](const Left &left) {
        ExpectContained(left);
        if (c.status != 0) {
            ExpectFailed(left, c.status, c.progress);
            ExpectNothingLost(a, left);
            return;
        }
        ExpectUpdated(a, left);
        for (const auto &name : c.names) {
            EXPECT_TRUE(left.migration.count(name) && left.migration.at(name) == a.patch.files.at(name))
                << "not in the copy: " << name;
        }
        for (const auto &name : packages) {
            std::string staged = std::string(kVolume) + "/TarqUpgradePackages/" + name.substr(strlen("packages/"));
            EXPECT_EQ(tarqtest::ReadFileText(staged), a.patch.files.at(name)) << staged;
        }
    });
    if (c.status != 0) {
        EXPECT_TRUE(tarqtest::HasLogMatching(outcome, c.stop)) << outcome.Describe();
        ExpectFlashAsItWas(a, outcome);
    } else {
        ExpectFlashWritten(a, outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostileFileNamesTest,
    testing::Values(
        NamesCase{"shell words",
                  {"-rf", "--help", "-e", "a b", "q'uote", "d\"quote", "semi;touch pwned1", "$(touch pwned2)",
                   "`touch pwned3`", "new\nline$(touch pwned4)", "*", "?", "> pwned5", "| touch pwned6",
                   "&& touch pwned7", "%s%n%x\xff\x01"},
                  false, 0, "R:0:"},
        NamesCase{"no pattern on a dual-head system", {"["}, true, 61, "C:-61:",
                  R"(updater:\d+ failed to get checksum, file\(\[\), Error\[2\])"},
        // The listing keeps names of up to 63 characters.
        NamesCase{"63 characters on a dual-head system", {Padded("$(touch pwned1)", 63)}, true, 0, "R:0:"},
        NamesCase{"64 characters on a dual-head system", {Padded("$(touch pwned1)", 64)}, true, 61, "C:-61:",
                  R"(updater:\d+ fail to get system patch file names)"}),
    [](const testing::TestParamInfo<NamesCase> &info) { return Sanitized(info.param.name); });

// ---- Names in the boot flash's directory.

struct FisCase {
    const char *name;
    std::function<void(sim::Flash &)> change;
    std::vector<std::string> args;
    int status;
    const char *progress;
    const char *stop;  // the system-log line of the step that stopped the run
};

constexpr char kBackupStop[] = R"(UPDTBackupOldPartition\(\d+\): fail to get device path)";
// A name that the backup's mark could not record stops it before anything
// is removed or saved.
constexpr char kRecordStop[] = R"(UPDTBackupOldPartition\(\d+\): the partition name \[[^]*\] cannot be recorded)";

void PrintTo(const FisCase &c, std::ostream *out) { *out << c.name; }

class HostileFisNameTest : public testing::TestWithParam<FisCase> {};

// A further partition behind the directory, under a name of the attack.
std::function<void(sim::Flash &)> Extra(const std::string &name) {
    return [name](sim::Flash &flash) { flash.partitions.push_back({name, 0x10000, 0x100}); };
}

// A FIS entry's name reaches the flash steps only when the device map knows
// it: an unknown one stops the backup before the first change, and one the
// plan needs but cannot find stops the plan. Without a backup (-g) the
// entries the plan does not need are never looked at.
TEST_P(HostileFisNameTest, StopsBeforeTheFirstChangeOrIsLeftAlone) {
    const FisCase &c = GetParam();
    Attack a(false);
    WithUserData(a);
    c.change(*a.appliance.flash);
    a.args = c.args;
    auto outcome = hostile::Run(a, [&](const Left &left) {
        ExpectContained(left);
        if (c.status == 0) {
            EXPECT_EQ(left.status, 0);
            EXPECT_EQ(ProgressLine(left.progress), "R:0:");
        } else {
            ExpectFailed(left, c.status, c.progress);
            ExpectNothingLost(a, left);
        }
    });
    if (c.status != 0) {
        EXPECT_TRUE(tarqtest::HasLogMatching(outcome, c.stop)) << outcome.Describe();
        ExpectFlashAsItWas(a, outcome);
        return;
    }
    ExpectFlashWritten(a, outcome);
    // The partition behind the directory kept its bytes.
    const std::string old = OldChip(a);
    const auto &window = outcome.flash.windows.back();
    EXPECT_TRUE(outcome.flash.chip.substr(window.offset, window.size) == old.substr(window.offset, window.size));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, HostileFisNameTest,
    testing::Values(FisCase{"command substitution", Extra("$(touch /pwned)"), {}, 15, "P:-15:", kBackupStop},
                    FisCase{"a leading dash", Extra("-rf"), {}, 15, "P:-15:", kBackupStop},
                    // Sixteen characters: the name has no terminator.
                    FisCase{"backticks without a terminator", Extra("`touch /pwned`;x"), {}, 15, "P:-15:",
                            kBackupStop},
                    FisCase{"quotes and a newline", Extra("a b'c\"d\ne;f"), {}, 15, "P:-15:", kRecordStop},
                    FisCase{"a path out of the backups", Extra("../../../pwned"), {}, 15, "P:-15:", kBackupStop},
                    FisCase{"conversions and bytes that are not UTF-8", Extra("%s%n%s%n\xff\x01"), {}, 15,
                            "P:-15:", kRecordStop},
                    FisCase{"the kernel renamed", [](sim::Flash &f) { f.partitions[1].name = "zImage;touch /pw"; },
                            {}, 19, "P:-19:",
                            R"(UPDTInitPatchInfo\(\d+\): get idx of partition 1 \[zImage\] fail)"},
                    FisCase{"command substitution with -g", Extra("$(touch /pwned)"), {"-g"}, 0, "R:0:", ""}),
    [](const testing::TestParamInfo<FisCase> &info) { return Sanitized(info.param.name); });

// ---- Values of the patch's "VERSION".

struct VersionCase {
    const char *name;
    sim::KeyValues values;
    int status;
    const char *progress;
    std::string message;                    // in "/tmp/update.message"; empty: none
    const char *staged = "TarqUpgrade.tar";  // on success
};

void PrintTo(const VersionCase &c, std::ostream *out) { *out << c.name; }

class HostileVersionTest : public testing::TestWithParam<VersionCase> {};

// Values that do not fit their fields are unreadable (7, 9); numbers beyond
// every range are held at its ends, so no sum or product wraps into a small
// or negative need; text goes into log lines as text.
TEST_P(HostileVersionTest, EndsAsForAnyBadVersion) {
    const VersionCase &c = GetParam();
    Attack a(false);
    WithUserData(a);
    for (const auto &[key, value] : c.values) a.patch.version[key] = value;
    auto outcome = hostile::Run(a, [&](const Left &left) {
        ExpectContained(left);
        if (c.status == 0) {
            ExpectUpdated(a, left, c.staged);
        } else {
            ExpectFailed(left, c.status, c.progress);
            ExpectNothingLost(a, left);
        }
        if (c.message.empty()) {
            EXPECT_EQ(left.message, "");
        } else {
            EXPECT_NE(left.message.find(c.message), std::string::npos) << left.message;
        }
        if (c.values.count("productversion")) {
            EXPECT_NE(left.log.find("to version " + c.values.at("productversion") + ".7300\n"), std::string::npos)
                << left.log;
        }
    });
    if (c.status != 0) {
        ExpectFlashAsItWas(a, outcome);
    } else {
        ExpectFlashWritten(a, outcome);
    }
}

const std::string kTop64 = "9223372036854775807";
const std::string kBottom64 = "-9223372036854775808";

INSTANTIATE_TEST_SUITE_P(
    Values, HostileVersionTest,
    testing::Values(
        VersionCase{"a major version of four digits", {{"majorversion", "9999"}}, 0, "R:0:"},
        VersionCase{"a major version of five digits", {{"majorversion", "10000"}}, 7, "A:-7:"},
        VersionCase{"a build of eight digits", {{"buildnumber", "99999999"}}, 0, "R:0:"},
        VersionCase{"a build of nine digits", {{"buildnumber", "100000000"}}, 7, "A:-7:"},
        VersionCase{"a build without digits", {{"buildnumber", "`id`"}}, 7, "A:-7:"},
        VersionCase{"an extract size of 127 digits", {{"extractsize", std::string(127, '9')}}, 16, "A:-16:",
                    "System volume is insufficient"},
        VersionCase{"an extract size of 128 digits", {{"extractsize", std::string(128, '9')}}, 7, "A:-7:"},
        VersionCase{"a package size at the top of 64 bits", {{"packageextractsize", kTop64}}, 16, "A:-16:",
                    "Insufficient capacity for update"},
        VersionCase{"a package size beyond 64 bits", {{"packageextractsize", std::string(40, '9')}}, 16, "A:-16:",
                    "Insufficient capacity for update"},
        // The analysis does not look at these two; their sum for the staging
        // leaves 64 bits, and the archive is moved rather than decompressed.
        VersionCase{"archive sizes whose sum overflows",
                    {{"indexdbextractsize", kTop64}, {"tarqhdpackimgextractsize", kTop64}},
                    0,
                    "R:0:",
                    "",
                    "TarqUpgrade.tar.gz"},
        VersionCase{"sizes at the bottom of 64 bits",
                    {{"extractsize", kBottom64}, {"packageextractsize", kBottom64}},
                    0,
                    "R:0:",
                    "",
                    "TarqUpgrade.tar.gz"},
        VersionCase{"a model identity naming a command", {{"unique", "$(touch /pwned)"}}, 12, "A:-12:"},
        // An identity of 128 characters is read, and is another model's.
        VersionCase{"a model identity of 128 characters", {{"unique", std::string(128, 'a')}}, 12, "A:-12:"},
        VersionCase{"a model identity of 129 characters", {{"unique", std::string(129, 'a')}}, 9, "A:-9:"},
        VersionCase{"a product version of conversions", {{"productversion", "%s%n%s%n$(touch /pwned)"}}, 0, "R:0:"},
        VersionCase{"a value of a mebibyte", {{"comment", std::string(1 << 20, 'v')}}, 0, "R:0:"}),
    [](const testing::TestParamInfo<VersionCase> &info) { return Sanitized(info.param.name); });

// ---- Lines of the patch's "checksum.tarq".

struct ChecksumCase {
    const char *name;
    std::string extra;  // further lines; each names "zImage" so that it is taken for the kernel
    bool checksumFile;
    int status;
    const char *progress;
    const char *stop;  // the system-log line of the step that stopped the run
};

constexpr char kVerifyStop[] = R"(TARQBootVerifyPatch\(\d+\): fail to copy checksum file\.)";

void PrintTo(const ChecksumCase &c, std::ostream *out) { *out << c.name; }

class HostileChecksumTest : public testing::TestWithParam<ChecksumCase> {};

// The lines that name an installed image go to the boot partition's checksum
// file and are verified there: a line the format does not allow, or one that
// names a file outside the partition, fails the verification (21), and the
// old images are put back. The boot flash is not reached.
TEST_P(HostileChecksumTest, FailsTheVerificationAndRestores) {
    const ChecksumCase &c = GetParam();
    Attack a;
    WithUserData(a);
    a.patch.extraChecksumText = c.extra;
    a.patch.checksumFile = c.checksumFile;
    auto outcome = hostile::Run(a, [&](const Left &left) {
        ExpectContained(left);
        ExpectFailed(left, c.status, c.progress);
        ExpectNothingLost(a, left);
    });
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, c.stop)) << outcome.Describe();
    ExpectFlashAsItWas(a, outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HostileChecksumTest,
    testing::Values(
        ChecksumCase{"a name longer than 255 characters", "123 456 zImage" + std::string(300, 'a') + " 1 2\n", true,
                     21, "P:-21:", kVerifyStop},
        ChecksumCase{"a line longer than 511 characters", "zImage" + std::string(600, 'x') + "\n", true, 21,
                     "P:-21:", kVerifyStop},
        ChecksumCase{"a number longer than 15 characters", "1234567890123456789 5 zImage 7 8\n", true, 21,
                     "P:-21:", kVerifyStop},
        ChecksumCase{"missing fields", "12345 zImage\n", true, 21, "P:-21:", kVerifyStop},
        ChecksumCase{"a name leading out of the partition", "1 2 ../../../etc.defaults/VERSION 3 4 zImage\n", true, 21,
                     "P:-21:", kVerifyStop},
        ChecksumCase{"a name naming a command", "1 2 $(touch${IFS}/pwned) 3 4 zImage\n", true, 21, "P:-21:",
                     kVerifyStop},
        ChecksumCase{"a name with a leading dash", "1 2 -rf 3 4 zImage\n", true, 21, "P:-21:", kVerifyStop},
        ChecksumCase{"no checksum file", "", false, 16, "P:-16:", R"(updater:\d+ Fail to get checksum\. \[.*\])"}),
    [](const testing::TestParamInfo<ChecksumCase> &info) { return Sanitized(info.param.name); });

// ---- Links in the patch that lead out of it.

struct PatchLinkCase {
    const char *name;
    const char *link;  // its name in the patch directory
    std::vector<std::string> args;
    bool failWrite;
    int status;
    const char *progress;
};

void PrintTo(const PatchLinkCase &c, std::ostream *out) { *out << c.name; }

class PatchLinkTest : public testing::TestWithParam<PatchLinkCase> {};

// The program makes, fills and removes the flash backups under a fixed name
// in the patch, and moves or unpacks the system archive by its name: a link
// of the patch under such a name is replaced or taken as a file of its own,
// and what it leads to is neither written nor removed.
TEST_P(PatchLinkTest, WhatTheyLeadToIsLeftAlone) {
    const PatchLinkCase &c = GetParam();
    Attack a;
    WithUserData(a);
    a.args = c.args;
    if (c.failWrite) a.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
    const std::string link = a.patch.dir + "/" + c.link;
    a.patch.files.erase(c.link);
    a.files.push_back({"/etc.defaults/decoy/keep", "kept"});
    a.files.push_back({"/etc.defaults/decoy.xz", "a file of the system, no archive"});
    const std::string target = std::string(c.link) == "hda1.tgz" ? "/etc.defaults/decoy.xz" : "/etc.defaults/decoy";
    a.plant = [&] { ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0); };
    auto outcome = hostile::Run(a, [&](const Left &left) {
        ExpectContained(left);
        EXPECT_EQ(left.status, c.status);
        EXPECT_EQ(ProgressLine(left.progress), c.progress);
        if (c.status != 0) ExpectNothingLost(a, left);
    });
    if (c.status == 0) {
        ExpectFlashWritten(a, outcome);
    } else {
        ExpectFlashAsItWas(a, outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, PatchLinkTest,
    testing::Values(PatchLinkCase{"the flash backups rolled back", "b@ckup", {}, true, 20, "P:-20:"},
                    PatchLinkCase{"the flash backups removed after -g", "b@ckup", {"-g"}, false, 0, "R:0:"},
                    PatchLinkCase{"the system archive unpacked", "hda1.tgz", {"-x"}, false, 26, "C:-26:"}),
    [](const testing::TestParamInfo<PatchLinkCase> &info) { return Sanitized(info.param.name); });

// ---- Files of the patch that are no regular files.

struct SpecialCase {
    const char *name;
    bool emmc;
    const char *file;  // its name in the patch directory
    bool fifo;         // else a link to a file only root may read
};

void PrintTo(const SpecialCase &c, std::ostream *out) { *out << c.name; }

class PatchSpecialFileTest : public testing::TestWithParam<SpecialCase> {};

// A FIFO would keep the copy of the image waiting for ever, with the flash
// driver's buffer already reserved; a link would carry what it leads to onto
// the flash or the boot partition. The plan refuses either before anything
// changes.
TEST_P(PatchSpecialFileTest, FailsThePlanAndChangesNothing) {
    const SpecialCase &c = GetParam();
    Attack a(c.emmc);
    WithUserData(a);
    a.hangGuard = true;
    a.files.push_back({"/etc.defaults/shadow", std::string(0x20000, 's'), 0600});
    const std::string path = a.patch.dir + "/" + c.file;
    a.patch.files.erase(c.file);
    a.plant = [&] {
        if (c.fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        } else {
            ASSERT_EQ(symlink("/etc.defaults/shadow", path.c_str()), 0);
        }
    };
    auto outcome = hostile::Run(a, [&](const Left &left) {
        ExpectContained(left);
        ExpectFailed(left, 19, "P:-19:");
        ExpectNothingLost(a, left);
    });
    ExpectFlashAsItWas(a, outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PatchSpecialFileTest,
    testing::Values(SpecialCase{"a FIFO as the bootloader image", false, "RedBoot.msys", true},
                    SpecialCase{"the bootloader image a link", false, "RedBoot.msys", false},
                    SpecialCase{"the kernel a link", false, "zImage", false},
                    SpecialCase{"the kernel a link with eMMC boot", true, "zImage", false}),
    [](const testing::TestParamInfo<SpecialCase> &info) { return Sanitized(info.param.name); });

// ---- Links left in "/tmp" under the names the program writes as root.

// Every fixed name in "/tmp" that the program or the library writes.
const std::vector<std::string> kFixedTmpPaths = {
    "/tmp/update.progress",       "/tmp/update.message", "/tmp/cksum.tmp",         "/tmp/checksum.tarq.tmp",
    "/tmp/checksum.tarq.recover", "/tmp/bootmnt",        "/tmp/imgbuff.tmp",       "/tmp/customized_reason",
    "/tmp/.dualhead",             "/tmp/.not.dualhead",
};

enum class Mode { Update, FailedWrite, BufferRefused, PreCheck };

struct LinkCase {
    const char *name;
    Mode mode;
    bool dangling;  // the links lead nowhere yet; else to files of the system
};

void PrintTo(const LinkCase &c, std::ostream *out) { *out << c.name; }

class PlantedLinkTest : public testing::TestWithParam<LinkCase> {};

std::string Target(const std::string &path, bool dangling) {
    return std::string(dangling ? "/etc.defaults/made/" : "/etc.defaults/decoy/") + hostile::BaseName(path);
}

// Whatever the run does, nothing is written through the links: their
// targets keep their bytes and the dangling ones stay dangling. The run ends
// as it would without them, its status files of its own in their place.
TEST_P(PlantedLinkTest, NothingIsWrittenThroughThem) {
    const LinkCase &c = GetParam();
    Attack a;
    WithUserData(a);
    if (c.mode == Mode::FailedWrite) a.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
    if (c.mode == Mode::BufferRefused) a.reserve = EPERM;
    if (c.mode == Mode::PreCheck) {
        a.args = {"-p"};
        a.patch.files["texts/enu/strings"] = "confirm_continue=\"CONTINUE?\"\n";
    }
    for (const auto &path : kFixedTmpPaths) {
        if (c.dangling) continue;
        if (path == "/tmp/bootmnt") {
            a.files.push_back({Target(path, false) + "/keep", "kept"});
        } else {
            a.files.push_back({Target(path, false), "decoy of " + path + "\n"});
        }
    }
    a.files.push_back({"/etc.defaults/made/.dir", ""});
    a.plant = [&] {
        for (const auto &path : kFixedTmpPaths) ASSERT_EQ(symlink(Target(path, c.dangling).c_str(), path.c_str()), 0);
    };
    auto outcome = hostile::Run(a, [&](const Left &left) {
        ExpectContained(left);
        // The progress file is never opened through a link: a file of the
        // program's own takes the link's place.
        struct stat st;
        if (c.mode != Mode::PreCheck) {
            ASSERT_EQ(lstat("/tmp/update.progress", &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0);
        }
        switch (c.mode) {
            case Mode::Update:
                EXPECT_NE(left.log.find("Congratulations!!"), std::string::npos);
                ExpectUpdated(a, left);
                break;
            case Mode::FailedWrite:
                ExpectFailed(left, 20, "P:-20:");
                ExpectNothingLost(a, left);
                break;
            case Mode::BufferRefused:
                ExpectFailed(left, 23, "A:-23:");
                ExpectNothingLost(a, left);
                // Nor is the message file read through a link: rewritten in
                // its place, it would carry whatever the link leads to into
                // "/tmp". The message goes into a new file in its place.
                ASSERT_EQ(lstat("/tmp/update.message", &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0);
                EXPECT_EQ(left.message, "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
                break;
            case Mode::PreCheck:
                EXPECT_EQ(left.status, 0);
                ASSERT_EQ(lstat("/tmp/customized_reason", &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(tarqtest::ReadFileText("/tmp/customized_reason"), "can_continue=yes\nreason=\n");
                break;
        }
    });
    if (c.mode == Mode::Update) {
        ExpectFlashWritten(a, outcome);
    } else {
        ExpectFlashAsItWas(a, outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, PlantedLinkTest,
                         testing::Values(LinkCase{"a whole update, links to files", Mode::Update, false},
                                         LinkCase{"a whole update, dangling links", Mode::Update, true},
                                         LinkCase{"a failed flash write, links to files", Mode::FailedWrite, false},
                                         LinkCase{"a failed flash write, dangling links", Mode::FailedWrite, true},
                                         LinkCase{"a refused flash buffer, links to files", Mode::BufferRefused, false},
                                         LinkCase{"a refused flash buffer, dangling links", Mode::BufferRefused, true},
                                         LinkCase{"the pre-check, links to files", Mode::PreCheck, false},
                                         LinkCase{"the pre-check, dangling links", Mode::PreCheck, true}),
                         [](const testing::TestParamInfo<LinkCase> &info) { return Sanitized(info.param.name); });

// ---- A user who keeps taking those names for the whole run.

// The fixed names of "/tmp" that a run makes or rewrites. The dual-head
// markers are not among them: whatever stands at their names is the answer,
// whoever put it there.
const std::vector<std::string> kTakenNames = {
    "/tmp/update.progress",       "/tmp/update.message", "/tmp/cksum.tmp",   "/tmp/checksum.tarq.tmp",
    "/tmp/checksum.tarq.recover", "/tmp/bootmnt",        "/tmp/imgbuff.tmp", "/tmp/customized_reason",
};

// A process of user 65534 that puts, at each name in turn, a link to a file
// of root's, a dangling link, a file or a directory, from before the run
// until it is stopped: what it put there itself it takes back and puts the
// next kind, and a name it cannot take back it tries again on every round.
class Planter {
public:
    Planter() {
        for (const auto &path : kTakenNames) {
            paths_.push_back(path);
            decoys_.push_back(Target(path, false));
            dangling_.push_back(Target(path, true));
        }
    }
    Planter(const Planter &) = delete;
    Planter &operator=(const Planter &) = delete;
    ~Planter() { Stop(); }

    // Returns once every name holds something of the planter's.
    void Start() {
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            close(ready[0]);
            Plant(ready[1]);
        }
        close(ready[1]);
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 1) << "the planter did not start";
        close(ready[0]);
    }

    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    // In the child: system calls only, on what the parent prepared.
    [[noreturn]] void Plant(int ready) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0) {
            _exit(1);
        }
        for (unsigned round = 0;; ++round) {
            for (size_t i = 0; i < paths_.size(); ++i) {
                const char *path = paths_[i].c_str();
                unlink(path);
                rmdir(path);
                switch ((round + i) % 4) {
                    case 0:
                        if (symlink(decoys_[i].c_str(), path) != 0) continue;
                        break;
                    case 1:
                        if (symlink(dangling_[i].c_str(), path) != 0) continue;
                        break;
                    case 2: {
                        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                        if (fd >= 0) {
                            if (write(fd, "planted\n", 8) != 8) _exit(1);
                            close(fd);
                        }
                        break;
                    }
                    default: mkdir(path, 0777); break;
                }
            }
            if (round == 0) {
                if (write(ready, "x", 1) != 1) _exit(1);
                close(ready);
            }
        }
    }

    std::vector<std::string> paths_, decoys_, dangling_;
    pid_t pid_ = -1;
};

// Nothing changed outside the volume but the run's own places and what the
// planter put at them, kept under a name set aside beside them.
void ExpectNothingWrittenOutsideTheTakenNames(const Left &left) {
    for (const auto &path : hostile::Changed(left.before, left.after)) {
        if (hostile::Under(path, kVolume) || hostile::WritableOutsideVolume(path)) continue;
        bool aside = false;
        for (const auto &name : kTakenNames) aside = aside || path == name || path.rfind(name + ".aside.", 0) == 0;
        if (!aside) ADD_FAILURE() << "written outside: " << path;
    }
}

// Whatever the user puts at the names, a whole update and one that fails and
// rolls back end as they would without it, and nothing is written through
// what was planted.
TEST(TakenNamesTest, AUserTakingTheNamesForTheWholeRunChangesNothing) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "a failed flash write" : "a whole update");
        Attack a;
        WithUserData(a);
        if (failing) a.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
        for (const auto &path : kTakenNames) {
            a.files.push_back({Target(path, false), "decoy of " + path + "\n"});
        }
        a.files.push_back({"/etc.defaults/made/.dir", ""});
        Planter planter;
        a.plant = [&] { planter.Start(); };
        a.ended = [&] { planter.Stop(); };
        auto outcome = hostile::Run(a, [&](const Left &left) {
            ExpectNoCommandRan(left);
            ExpectNothingWrittenOutsideTheTakenNames(left);
            EXPECT_EQ(tarqtest::ReadFileText(kUserFile), kUserData);
            for (const auto &path : kTakenNames) {
                EXPECT_EQ(tarqtest::ReadFileText(Target(path, false)), "decoy of " + path + "\n");
            }
            EXPECT_EQ(tarqtest::TreeOf("/etc.defaults/made").size(), 1u) << "a dangling link was followed";
            struct stat st;
            ASSERT_EQ(lstat("/tmp/update.progress", &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0);
            if (failing) {
                ExpectFailed(left, 20, "P:-20:");
                ExpectNothingLost(a, left);
            } else {
                EXPECT_NE(left.log.find("Congratulations!!"), std::string::npos);
                ExpectUpdated(a, left);
            }
        });
        if (failing) {
            ExpectFlashAsItWas(a, outcome);
        } else {
            ExpectFlashWritten(a, outcome);
        }
    }
}

}  // namespace
