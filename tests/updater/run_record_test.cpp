// The record of an unfinished run: its text, read whole or not at all, and
// its one place, which only root may change.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "call_watch.h"
#include "run_record.h"
#include "sandbox_test.h"
#include "test_util.h"
#include "updater.h"

namespace {

std::string StepsText(const std::vector<UPDT_STAGED_STEP> &steps) {
    std::string text;
    for (const auto &step : steps) text += step.how + " [" + step.from + "] [" + step.staged + "]\n";
    return text;
}

void ExpectSame(const UPDT_RUN_RECORD &a, const UPDT_RUN_RECORD &b) {
    EXPECT_EQ(a.emmcDir, b.emmcDir);
    EXPECT_EQ(a.emmcEntries, b.emmcEntries);
    EXPECT_EQ(a.flashKind, b.flashKind);
    EXPECT_EQ(a.flashDir, b.flashDir);
    EXPECT_EQ(a.flashEntries, b.flashEntries);
    EXPECT_EQ(a.patchDir, b.patchDir);
    EXPECT_EQ(a.volumeDir, b.volumeDir);
    EXPECT_EQ(StepsText(a.staged), StepsText(b.staged));
    EXPECT_EQ(a.migration, b.migration);
}

UPDT_RUN_RECORD Whole() {
    UPDT_RUN_RECORD record;
    record.emmcDir = "/volume1/tarqb@ckup";
    record.emmcEntries = "saved 12 644 0 0 zImage\nabsent rd.bin\n";
    record.flashKind = "fis";
    record.flashDir = "/volume1/upd@te/b@ckup";
    record.flashEntries = "00000000 00040000 00020000 RedBoot\n00440000 00001000 00000000 RedBoot Config\n";
    record.patchDir = "/volume1/upd@te";
    record.volumeDir = "/volume1";
    record.staged = {{"moved", "hda1.tgz", "TarqUpgrade.tar.gz"}, {"made", "", "checksum.tarq"}};
    record.migration = true;
    return record;
}

// Every part goes and comes back as it was, paths with blanks, percent signs
// and line breaks too; a record of no part is one as well.
TEST(RunRecordTextTest, ReadsBackWhatItWrote) {
    UPDT_RUN_RECORD odd = Whole();
    odd.flashDir = "/volume1/up d%0A\n@te/b@ckup";
    odd.patchDir = "/volume1/up d%0A\n@te";
    UPDT_RUN_RECORD flashOnly;
    flashOnly.flashKind = "msys";
    flashOnly.flashDir = "/upd@te/b@ckup";
    flashOnly.flashEntries = "00000000 00040000 00020000 RedBoot\n";
    for (const UPDT_RUN_RECORD &record : {Whole(), odd, flashOnly, UPDT_RUN_RECORD{}}) {
        const std::string text = UPDTRecordText(record);
        SCOPED_TRACE(text);
        ASSERT_FALSE(text.empty());
        UPDT_RUN_RECORD read;
        ASSERT_TRUE(UPDTRecordParse(text, &read));
        ExpectSame(read, record);
    }
    EXPECT_EQ(UPDTRecordText(UPDT_RUN_RECORD{}), "end 0\n");
}

// Only a whole record reads: its end line counts the lines before it, so a
// record cut at the end of any line is refused, and so is anything that is
// no line of its own form.
TEST(RunRecordTextTest, RefusesWhatIsNoWholeRecord) {
    const std::string whole = UPDTRecordText(Whole());
    const size_t lines = size_t(std::count(whole.begin(), whole.end(), '\n'));
    UPDT_RUN_RECORD read;
    ASSERT_TRUE(UPDTRecordParse(whole, &read));
    const std::string body = whole.substr(0, whole.rfind("end "));
    const std::string count = std::to_string(lines - 1);
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"cut before its end line", body},
        {"cut within its end line", whole.substr(0, whole.size() - 1)},
        {"one line short of its count", body.substr(0, body.rfind('\n', body.size() - 2) + 1) + "end " + count + "\n"},
        {"a count one too high", body + "end " + std::to_string(lines) + "\n"},
        {"a count one too low", body + "end " + std::to_string(lines - 2) + "\n"},
        {"more after its end", whole + "migration\n"},
        {"a count that is no number", body + "end " + count + "x\n"},
        {"a line of no kind", "flash-mark /x\nend 1\n"},
        {"a relative path", "emmc-backup volume1/tarqb@ckup\nend 1\n"},
        {"an escape of no kind", "patch /volume1/up%0Bd\nvolume /volume1\nend 2\n"},
        {"a lone percent sign", "volume /volume1/%\nend 1\n"},
        {"a staged name with a slash", "moved ../hda1.tgz TarqUpgrade.tar.gz\nend 1\n"},
        {"a staged name with a blank", "made Tarq Upgrade.tar\nend 1\n"},
        {"a flash of no kind", "flash-backup nor /upd@te/b@ckup\nend 1\n"},
        {"an entry before its backup", "emmc absent zImage\nemmc-backup /volume1/tarqb@ckup\nend 2\n"},
        {"a backup named twice", "emmc-backup /a\nemmc-backup /b\nend 2\n"},
        {"nothing", ""},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(UPDTRecordParse(c.text, &read)) << c.what << ":\n" << c.text;
    }
    // The boundaries of the count: the right count reads.
    EXPECT_TRUE(UPDTRecordParse(body + "end " + count + "\n", &read));
}

sim::Outcome InSandbox(const std::function<void()> &body) {
    sim::Scenario scenario;
    tarqtest::AddRunningSystem(scenario);
    scenario.volumes = {{"/volume1", 4ull << 20}};
    return tarqtest::RunSandboxed(scenario, [&body] {
        snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");
        snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", "/volume1/upd@te");
        body();
    });
}

UPDT_RECORD_STATE Read(UPDT_RUN_RECORD *record = nullptr) {
    UPDT_RUN_RECORD ignored;
    return UPDTRecordRead(record != nullptr ? record : &ignored);
}

// Runs `body` in a process of its own, whose record is another run's. Its
// result is the child's exit status.
int InAnotherProcess(const std::function<int()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each part is added in its turn and the whole record rewritten; it reads
// back whole from its one place, root's alone, until it is cleared in one
// step. Another process takes it for an interrupted run's.
TEST(RunRecordTest, IsWrittenWholeAtItsPlaceAndClearedInOneStep) {
    InSandbox([] {
        // A system without "/var/lib" gets one.
        ASSERT_EQ(rmdir("/var/lib"), 0);
        EXPECT_EQ(Read(), UPDT_RECORD_NONE);
        EXPECT_EQ(UPDTRecordForeign(), 0);
        ASSERT_EQ(UPDTRecordEmmcSet("/volume1/tarqb@ckup", "absent zImage\n"), 0);
        ASSERT_EQ(UPDTRecordFlashSet("fis", "/volume1/upd@te/b@ckup", "00000000 00040000 00020000 RedBoot\n"), 0);
        ASSERT_EQ(UPDTRecordStagedAdd("moved", "hda1.tgz", "TarqUpgrade.tar.gz"), 0);
        ASSERT_EQ(UPDTRecordMigrationSet(), 0);
        UPDT_RUN_RECORD read;
        ASSERT_EQ(Read(&read), UPDT_RECORD_FOUND);
        ExpectSame(read, UPDTRecordOwn());
        EXPECT_EQ(read.patchDir, "/volume1/upd@te");
        EXPECT_EQ(read.volumeDir, "/volume1");
        struct stat st;
        ASSERT_EQ(lstat(UPDT_RECORD_DIR, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(lstat(UPDT_RECORD_PATH, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(UPDTRecordForeign(), 0) << "this process's own";

        ASSERT_EQ(UPDTRecordFlashDrop(), 0);
        ASSERT_EQ(UPDTRecordStagedDrop(), 0);
        ASSERT_EQ(Read(&read), UPDT_RECORD_FOUND);
        EXPECT_TRUE(read.flashDir.empty());
        EXPECT_TRUE(read.staged.empty());
        EXPECT_EQ(read.emmcDir, "/volume1/tarqb@ckup");

        ASSERT_EQ(UPDTRecordClear(), 0);
        EXPECT_EQ(Read(), UPDT_RECORD_NONE);
        EXPECT_NE(lstat(UPDT_RECORD_PATH, &st), 0);
        EXPECT_EQ(UPDTRecordClear(), 0);
        EXPECT_EQ(tarqtest::TreeOf(UPDT_RECORD_DIR).size(), 0u) << "nothing left beside it";

        ASSERT_EQ(InAnotherProcess([] { return UPDTRecordEmmcSet("/volume1/tarqb@ckup", "absent zImage\n"); }), 0);
        EXPECT_EQ(UPDTRecordForeign(), 1) << "another run's";
    });
}

// A record that names another system (updated by other means since) is
// stale: logged, removed, nothing to put back.
TEST(RunRecordTest, ARecordOfAnotherSystemIsStale) {
    auto outcome = InSandbox([] {
        ASSERT_EQ(UPDTRecordEmmcSet("/volume1/tarqb@ckup", "absent zImage\n"), 0);
        std::string version = tarqtest::ReadFileText("/etc.defaults/VERSION");
        version.replace(version.find("5644"), 4, "5645");
        sim::WriteFile("/etc.defaults/VERSION", version);
        EXPECT_EQ(Read(), UPDT_RECORD_NONE);
        struct stat st;
        EXPECT_NE(lstat(UPDT_RECORD_PATH, &st), 0);
    });
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(updater:\d+ stale record \[/var/lib/tarqupdate/run\.record\] of \[system=.*5644.*\], the system is \[system=.*5645.*\]: removed)"));
}

// Only a place that no one but root may change holds a record: what stands
// in one that others may change, or is no regular file, cannot be read as
// one and is never taken for none; nor is a record written there.
TEST(RunRecordTest, NoRecordIsTrustedOrWrittenWhereOthersMayChangeIt) {
    struct Case {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"a directory others may write", [] { ASSERT_EQ(chmod(UPDT_RECORD_DIR, 0777), 0); }},
        {"a directory of another user", [] { ASSERT_EQ(chown(UPDT_RECORD_DIR, 65534, 65534), 0); }},
        {"a parent others may write", [] { ASSERT_EQ(chmod("/var/lib", 0777), 0); }},
        {"a directory that is a link", [] {
             ASSERT_EQ(rename(UPDT_RECORD_DIR, "/var/lib/elsewhere"), 0);
             ASSERT_EQ(symlink("/var/lib/elsewhere", UPDT_RECORD_DIR), 0);
         }},
        {"a record that is a link", [] {
             ASSERT_EQ(rename(UPDT_RECORD_PATH, "/var/lib/record"), 0);
             ASSERT_EQ(symlink("/var/lib/record", UPDT_RECORD_PATH), 0);
         }},
        {"a record that is a FIFO", [] {
             ASSERT_EQ(unlink(UPDT_RECORD_PATH), 0);
             ASSERT_EQ(mkfifo(UPDT_RECORD_PATH, 0600), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InSandbox([&c] {
            tarqtest::HangGuard guard;
            ASSERT_EQ(InAnotherProcess([] { return UPDTRecordEmmcSet("/volume1/tarqb@ckup", "absent zImage\n"); }), 0);
            c.make();
            EXPECT_EQ(Read(), UPDT_RECORD_UNREADABLE);
            EXPECT_EQ(UPDTRecordForeign(), 1);
            const bool placeTrusted = std::string(c.what).find("record that") != std::string::npos;
            EXPECT_EQ(UPDTRecordEmmcSet("/volume1/tarqb@ckup", "absent zImage\n") == 0, placeTrusted);
        });
    }
}

// A record is on the disk before the change it announces: when its file or
// its directory cannot be synced, it is not written, and nothing of it is
// left; a clear that cannot sync its directory fails.
TEST(RunRecordTest, ARecordThatCannotBeSyncedIsNotWritten) {
    for (const char *synced : {UPDT_RECORD_DIR "/" UPDT_RECORD_NAME ".new", UPDT_RECORD_DIR}) {
        SCOPED_TRACE(synced);
        InSandbox([synced] {
            ASSERT_EQ(mkdir(UPDT_RECORD_DIR, 0700), 0);
            {
                tarqtest::CallWatch watch({__NR_fsync, __NR_fdatasync}, [synced](const seccomp_notif &call) {
                    return tarqtest::CallWatch::FdPath(call) == synced ? std::optional<int>(EIO) : std::nullopt;
                });
                ASSERT_TRUE(watch.Ready());
                EXPECT_EQ(UPDTRecordEmmcSet("/volume1/tarqb@ckup", "absent zImage\n"), -1);
            }
            if (std::string(synced) == UPDT_RECORD_DIR) {
                // Renamed into place before the directory's sync failed: it
                // stands, and is no record the run may count on.
                EXPECT_EQ(InAnotherProcess([] { return UPDTRecordForeign(); }), 1);
            } else {
                EXPECT_EQ(Read(), UPDT_RECORD_NONE);
            }
            EXPECT_EQ(tarqtest::TreeOf(UPDT_RECORD_DIR).count(UPDT_RECORD_NAME ".new"), 0u);
        });
    }
    InSandbox([] {
        ASSERT_EQ(UPDTRecordEmmcSet("/volume1/tarqb@ckup", "absent zImage\n"), 0);
        tarqtest::CallWatch watch({__NR_fsync, __NR_fdatasync}, [](const seccomp_notif &call) {
            return tarqtest::CallWatch::FdPath(call) == UPDT_RECORD_DIR ? std::optional<int>(EIO) : std::nullopt;
        });
        ASSERT_TRUE(watch.Ready());
        EXPECT_EQ(UPDTRecordClear(), -1);
    });
}

}  // namespace
