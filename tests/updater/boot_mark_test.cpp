// The mark a run leaves beside its backups while it changes the boot images.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "boot_mark.h"
#include "sandbox_test.h"
#include "test_util.h"

namespace {

constexpr char kDir[] = "/volume1/tarqb@ckup";
const char kSystemVersion[] =
    "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"5.2\"\nbuildnumber=\"5644\"\n";
const char kUpdatedVersion[] =
    "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"5.2\"\nbuildnumber=\"5645\"\n";

sim::Outcome RunWithDir(const std::function<void(int dir)> &body) {
    sim::Scenario scenario;
    scenario.modelConf = {{"unique", "tarq_ds114"}};
    scenario.files = {{"/etc.defaults/VERSION", kSystemVersion}, {std::string(kDir) + "/.present", ""}};
    scenario.volumes = {{"/volume1", 4ull << 20}};
    return tarqtest::RunSandboxed(scenario, [&body] {
        int dir = open(kDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        body(dir);
        close(dir);
    });
}

void WriteFile(const std::string &path, const std::string &text) {
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs(text.c_str(), file);
    ASSERT_EQ(fclose(file), 0);
}

TEST(BootMarkTest, ASetMarkIsFoundWithItsRecordUntilCleared) {
    RunWithDir([](int dir) {
        std::string record = "left";
        EXPECT_EQ(UPDTMarkFind(dir, &record), UPDT_MARK_NONE);
        ASSERT_EQ(UPDTMarkSet(dir, "zImage saved\nrd.gz absent\n"), 0);
        EXPECT_EQ(UPDTMarkFind(dir, &record), UPDT_MARK_FOUND);
        EXPECT_EQ(record, "zImage saved\nrd.gz absent\n");
        // Set again over an old mark and a part of one a cut run left.
        WriteFile(std::string(kDir) + "/.changing.new", "half");
        ASSERT_EQ(UPDTMarkSet(dir, "vendor saved"), 0);
        EXPECT_EQ(UPDTMarkFind(dir, &record), UPDT_MARK_FOUND);
        EXPECT_EQ(record, "vendor saved\n");
        EXPECT_EQ(tarqtest::TreeOf(kDir).count(".changing.new"), 0u);
        ASSERT_EQ(UPDTMarkClear(dir), 0);
        EXPECT_EQ(UPDTMarkFind(dir, &record), UPDT_MARK_NONE);
        EXPECT_EQ(UPDTMarkClear(dir), 0);
    });
}

// A system updated by other means since the mark was set must not be rolled
// back: its mark is removed and counts as none.
TEST(BootMarkTest, AMarkOfAnotherSystemIsStaleAndRemoved) {
    sim::Outcome outcome = RunWithDir([](int dir) {
        ASSERT_EQ(UPDTMarkSet(dir, "zImage saved"), 0);
        WriteFile("/etc.defaults/VERSION", kUpdatedVersion);
        std::string record;
        EXPECT_EQ(UPDTMarkFind(dir, &record), UPDT_MARK_NONE);
        struct stat st;
        EXPECT_NE(fstatat(dir, ".changing", &st, AT_SYMLINK_NOFOLLOW), 0);
    });
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ stale mark \[\.changing\] of \[.*5644.*\]: removed)"));
}

// Whatever stands at the name and cannot be read as a mark is reported, never
// taken for no mark, and never waited on.
TEST(BootMarkTest, WhatCannotBeReadAsAMarkIsNoAbsentMark) {
    RunWithDir([](int dir) {
        const std::string mark = std::string(kDir) + "/.changing";
        std::string record;
        ASSERT_EQ(mkfifo(mark.c_str(), 0600), 0);
        EXPECT_EQ(UPDTMarkFind(dir, &record), UPDT_MARK_UNREADABLE);
        ASSERT_EQ(unlink(mark.c_str()), 0);
        ASSERT_EQ(symlink("/etc.defaults/VERSION", mark.c_str()), 0);
        EXPECT_EQ(UPDTMarkFind(dir, &record), UPDT_MARK_UNREADABLE);
        ASSERT_EQ(unlink(mark.c_str()), 0);
        WriteFile(mark, "no system line\n");
        EXPECT_EQ(UPDTMarkFind(dir, &record), UPDT_MARK_UNREADABLE);
    });
}

TEST(BootMarkTest, WithoutTheSystemsVersionNoMarkIsSet) {
    RunWithDir([](int dir) {
        ASSERT_EQ(unlink("/etc.defaults/VERSION"), 0);
        EXPECT_EQ(UPDTMarkSet(dir, "zImage saved"), -1);
        EXPECT_EQ(tarqtest::TreeOf(kDir).count(".changing"), 0u);
    });
}

}  // namespace
