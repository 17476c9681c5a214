// Staging of the system and package archives on the simulated appliance: the
// choice between moving and decompressing, the volume's checksum line, the
// package archives, the progress of a decompression, and what each failure
// leaves behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "call_watch.h"
#include "patch.h"
#include "seccomp_filter.h"
#include "sandbox_test.h"
#include "sandbox_util.h"
#include "staging.h"
#include "tarqsdk/checksum.h"
#include "test_util.h"

namespace {

using tarqtest::ReadFileText;
using tarqtest::ReplaceProgram;

// What a decompression of the default patch's "hda1.tgz" writes, in KB.
constexpr int64_t kSystemKB = 0x48000 / 1024;
constexpr char kStop[] = "STOP";
// The FIFO that holds a stand-in of xz until the test lets it go on.
constexpr char kXzGate[] = "/tmp/xz-gate";

// Every line written to the progress file, in order: the file is a FIFO that
// the test reads. A write end of the test's own keeps the FIFO from
// reporting a hang-up between two of the writer's opens, and carries the
// word that tells a waiting reader that the staging has returned.
class ProgressPipe {
public:
    ProgressPipe() = default;
    ProgressPipe(const ProgressPipe &) = delete;
    ProgressPipe &operator=(const ProgressPipe &) = delete;
    void Open() {
        ASSERT_EQ(mkfifo(UPDT_PROGRESS_PATH, 0644), 0);
        reader_ = open(UPDT_PROGRESS_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader_, 0);
        writer_ = open(UPDT_PROGRESS_PATH, O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer_, 0);
        fcntl(reader_, F_SETPIPE_SZ, 1 << 20);
    }
    ~ProgressPipe() {
        if (reader_ >= 0) close(reader_);
        if (writer_ >= 0) close(writer_);
    }

    // Takes the lines that have arrived; with `wait`, first waits for more
    // (a minute at most, so that a stage that never reports fails instead
    // of hanging).
    void Take(bool wait) {
        if (wait) {
            pollfd p = {reader_, POLLIN, 0};
            poll(&p, 1, 60000);
        }
        char buf[4096];
        ssize_t n;
        while ((n = read(reader_, buf, sizeof buf)) > 0) text_.append(buf, size_t(n));
        // A line is whole once the spaces after it have arrived.
        size_t end;
        while ((end = text_.find(' ')) != std::string::npos) {
            std::string word = text_.substr(0, end);
            const size_t next = text_.find_first_not_of(' ', end);
            text_.erase(0, next == std::string::npos ? text_.size() : next);
            if (word == kStop) {
                stopped_ = true;
            } else if (!word.empty()) {
                lines_.push_back(word);
            }
        }
    }
    void Stop() { ASSERT_EQ(write(writer_, "STOP ", 5), 5); }
    bool Stopped() const { return stopped_; }
    const std::vector<std::string> &Lines() const { return lines_; }

private:
    int reader_ = -1;
    int writer_ = -1;
    std::string text_;
    std::vector<std::string> lines_;
    bool stopped_ = false;
};

struct Staging {
    sim::Appliance appliance;
    sim::Patch patch;
    std::string volume = "/volume1";
    std::vector<sim::FileSpec> volumeFiles;  // left by an earlier run
    UPDT_PATCH_VERSION version{};
    int decompress = 0;
    int expect = UPDT_OK;
    // In the sandbox: before the staging, with the volume's free KB; while it
    // runs, on a thread of its own; after it returned.
    std::function<void(UPDT_PATCH_VERSION &, int64_t)> before;
    std::function<void(ProgressPipe &)> during;
    std::function<void(const std::vector<std::string> &)> after;
    // With `decide`, the staging's calls numbered in `watched` are held for
    // it (tarqtest::CallWatch).
    std::vector<long> watched;
    tarqtest::CallWatch::Decide decide;

    Staging() {
        appliance.flash.reset();
        appliance.hasPatchVersion = false;  // the patch brings its own
        patch = sim::DefaultPatch(appliance.patch);
        // Unless a test says otherwise, more than any volume here holds: the
        // archive is moved.
        version.extractsize = int64_t(1) << 40;
        version.packageextractsize = 16;
        version.indexdbextractsize = 4;
        version.tarqhdpackimgextractsize = 4;
    }
    std::string Upd(const std::string &name) const { return patch.dir + "/" + name; }
    std::string Vol(const std::string &name) const { return volume + "/" + name; }
};

int64_t FreeKB(const std::string &path) {
    struct statfs64 st;
    EXPECT_EQ(statfs64(path.c_str(), &st), 0);
    return int64_t(int32_t(st.f_bsize)) * int64_t(st.f_bavail) / 1024;
}

sim::Outcome Stage(const Staging &run) {
    sim::Scenario scenario = run.appliance.ToScenario();
    for (auto &patchFile : sim::BuildPatch(run.patch)) scenario.files.push_back(patchFile);
    for (auto &patchFile : run.volumeFiles) scenario.files.push_back(patchFile);
    return tarqtest::RunSandboxed(scenario, [&run] {
        snprintf(gszVolumePath, sizeof gszVolumePath, "%s", run.volume.c_str());
        snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", run.patch.dir.c_str());
        ASSERT_EQ(chdir(run.patch.dir.c_str()), 0);
        ProgressPipe progress;
        progress.Open();
        if (::testing::Test::HasFatalFailure()) return;
        UPDT_PATCH_VERSION version = run.version;
        if (run.before) run.before(version, FreeKB(run.volume));
        if (::testing::Test::HasFatalFailure()) return;
        std::thread during;
        if (run.during) during = std::thread(run.during, std::ref(progress));
        {
            tarqtest::HangGuard guard;  // a staging that waits on a FIFO of the volume or the patch
            std::optional<tarqtest::CallWatch> watch;
            if (run.decide) {
                watch.emplace(run.watched, run.decide);
                ASSERT_TRUE(watch->Ready());
            }
            EXPECT_EQ(UPDTStage(&version, run.decompress), run.expect);
        }
        if (during.joinable()) {
            progress.Stop();
            // Frees a gate still waiting for the decompressor that never came.
            int unblock = open(kXzGate, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            during.join();
            if (unblock >= 0) close(unblock);
        }
        char cwd[1024];
        EXPECT_STREQ(getcwd(cwd, sizeof cwd), run.patch.dir.c_str()) << "the staging returns to the upd@te directory";
        progress.Take(false);
        if (run.after) run.after(progress.Lines());
    });
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// NOLINTNEXTLINE(cert-err34-c): a bad figure reads as 0 and fails the comparisons
int Value(const std::string &line) { return atoi(line.c_str() + 2); }

// The volume's checksum file holds one data line for the staged archive:
// the tool's line for its base name, size + sample offset, and the sum of
// the four bytes there; the library's verifier accepts it.
void ExpectChecksumLine(const std::string &volume, const std::string &base) {
    ASSERT_EQ(access((volume + "/" + base).c_str(), F_OK), 0) << base;
    const std::string text = ReadFileText(volume + "/checksum.tarq");
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    std::istringstream words(text);
    std::string checksum, size, name;
    long position = -1, sum = -1;
    words >> checksum >> size >> name >> position >> sum;
    EXPECT_EQ(checksum + " " + size + " " + name + "\n", sim::RunCapture({"/usr/bin/cksum", "-o", "3", base}, volume));
    const std::string content = ReadFileText(volume + "/" + base);
    const long offset = position - long(content.size());
    ASSERT_GE(offset, 0) << text;
    ASSERT_LE(offset + 4, long(content.size())) << text;
    long expected = 0;
    for (long i = offset; i < offset + 4; ++i) expected += static_cast<unsigned char>(content[size_t(i)]);
    EXPECT_EQ(sum, expected) << text;
    EXPECT_EQ(TARQChecksumVerify(volume.c_str()), 0) << text;
}

// The system archive staged (decompressed or moved), its checksum line, and
// the package archives moved out of the patch.
void ExpectStaged(const Staging &run, bool decompressed) {
    const std::string archive = run.patch.files.at("hda1.tgz");
    if (decompressed) {
        EXPECT_EQ(ReadFileText(run.Upd("hda1.tgz")), archive) << "decompressing leaves the patch as it is";
        EXPECT_FALSE(Exists(run.Vol(UPDT_STAGED_TGZ)));
        const std::string tar = ReadFileText(run.Vol(UPDT_STAGED_TAR));
        EXPECT_EQ(tar.size(), size_t(kSystemKB * 1024));
        EXPECT_TRUE(tar == sim::RunCapture({"/usr/bin/xz", "-dc", "hda1.tgz"}, run.patch.dir));
        ExpectChecksumLine(run.volume, UPDT_STAGED_TAR);
    } else {
        EXPECT_FALSE(Exists(run.Upd("hda1.tgz")));
        EXPECT_FALSE(Exists(run.Vol(UPDT_STAGED_TAR)));
        EXPECT_TRUE(ReadFileText(run.Vol(UPDT_STAGED_TGZ)) == archive);
        ExpectChecksumLine(run.volume, UPDT_STAGED_TGZ);
    }
    EXPECT_TRUE(ReadFileText(run.Vol("TarqUpgradePackages/Backup.spk")) == run.patch.files.at("packages/Backup.spk"));
    EXPECT_TRUE(ReadFileText(run.Vol("TarqUpgradePackages/Media.spk")) == run.patch.files.at("packages/Media.spk"));
    EXPECT_TRUE(ReadFileText(run.Vol(UPDT_STAGED_INDEXDB)) == run.patch.files.at("indexdb.txz"));
    EXPECT_TRUE(ReadFileText(run.Vol(UPDT_STAGED_HDPACK)) == run.patch.files.at("tarqhdpack_img.txz"));
    for (const char *name : {"packages", "indexdb.txz", "tarqhdpack_img.txz"}) EXPECT_FALSE(Exists(run.Upd(name)));
}

// Whether the test put something at the volume's `name` (or below it).
bool Planted(const Staging &run, const char *name) {
    const std::string path = run.Vol(name);
    return std::any_of(run.volumeFiles.begin(), run.volumeFiles.end(), [&path](const sim::FileSpec &file) {
        return file.path == path || file.path.rfind(path + "/", 0) == 0;
    });
}

// Nothing this staging staged is left on the volume; the archive is in the
// patch again with its own content, and the package archives were not
// touched. What an earlier run staged of the package archives stays; of the
// system archive, it went before the staging chose its form, unless the
// staging stopped before (`chosen` false).
void ExpectNothingStaged(const Staging &run, const std::vector<std::string> &progress, bool chosen = true) {
    for (const char *name : {UPDT_STAGED_TAR, UPDT_STAGED_TGZ}) {
        EXPECT_EQ(Exists(run.Vol(name)), !chosen && Planted(run, name)) << name;
    }
    for (const char *name : {UPDT_STAGED_PACKAGES, UPDT_STAGED_INDEXDB, UPDT_STAGED_HDPACK}) {
        EXPECT_EQ(Exists(run.Vol(name)), Planted(run, name)) << name;
    }
    EXPECT_TRUE(ReadFileText(run.Upd("hda1.tgz")) == run.patch.files.at("hda1.tgz"));
    for (const char *name : {"packages/Backup.spk", "indexdb.txz", "tarqhdpack_img.txz"}) {
        EXPECT_TRUE(Exists(run.Upd(name))) << name;
    }
    EXPECT_EQ(std::count(progress.begin(), progress.end(), "C:70:"), 0) << "no package archive was moved";
}

bool Logged(const sim::Outcome &outcome, const std::string &text) {
    auto log = tarqtest::PlainLogTexts(outcome, "updater");
    return std::find(log.begin(), log.end(), text) != log.end();
}

// The figures of the "Require" line: need + 10240 and the free space.
bool RequireFigures(const sim::Outcome &outcome, long long *need, long long *free) {
    for (const auto &text : tarqtest::PlainLogTexts(outcome, "updater")) {
        // NOLINTNEXTLINE(cert-err34-c): the figures the updater printed; the callers compare them
        if (sscanf(text.c_str(), "Require %lld KB > free space %lld KB", need, free) == 2) return true;
    }
    return false;
}

// The archive is decompressed with -x or when the volume has room for every
// extract size and 10 MB besides; otherwise it is moved.
TEST(StagingTest, MovesOrDecompressesByTheOptionAndTheFreeSpace) {
    struct Case {
        const char *what;
        int decompress;
        std::function<void(UPDT_PATCH_VERSION &, int64_t)> sizes;
        bool decompressed;
        const char *log;
    } cases[] = {
        {"-x on a volume too small", 1, [](UPDT_PATCH_VERSION &v, int64_t free) { v.extractsize = free * 2; }, true,
         nullptr},
        // The package archives need 24 KB of the figure.
        {"need + 10239 one below the free space", 0,
         [](UPDT_PATCH_VERSION &v, int64_t free) { v.extractsize = free - 10240 - 24; }, true, nullptr},
        {"need + 10239 equal to the free space", 0,
         [](UPDT_PATCH_VERSION &v, int64_t free) { v.extractsize = free - 10239 - 24; }, false, nullptr},
        {"need 0", 0,
         [](UPDT_PATCH_VERSION &v, int64_t) {
             v.extractsize = v.packageextractsize = v.indexdbextractsize = v.tarqhdpackimgextractsize = 0;
         },
         false, "Bad parameters 0"},
        {"a negative need", 0, [](UPDT_PATCH_VERSION &v, int64_t) { v.extractsize = -30; }, false,
         "Bad parameters -6"},
    };
    for (const auto &c : cases) {
        Staging run;
        run.decompress = c.decompress;
        run.before = c.sizes;
        run.after = [&](const std::vector<std::string> &progress) {
            ExpectStaged(run, c.decompressed);
            ASSERT_FALSE(progress.empty()) << c.what;
            EXPECT_EQ(progress.back(), "C:70:") << c.what;
            if (!c.decompressed) {
                EXPECT_EQ(progress, std::vector<std::string>{"C:70:"}) << c.what;
            }
            int last = 0;
            for (const auto &line : progress) {
                EXPECT_EQ(line.rfind("C:", 0), 0u) << c.what << " " << line;
                EXPECT_GE(Value(line), last) << c.what << " " << line;
                EXPECT_LE(Value(line), 70) << c.what << " " << line;
                last = Value(line);
            }
        };
        auto outcome = Stage(run);
        EXPECT_TRUE(Logged(outcome, c.decompressed ? "Decompress hda1.tgz to TarqUpgrade.tar"
                                                   : "Move hda1.tgz to TarqUpgrade.tar.gz"))
            << c.what;
        if (c.log != nullptr) {
            EXPECT_TRUE(Logged(outcome, c.log)) << c.what;
        }
        long long need = 0, free = 0;
        bool require = RequireFigures(outcome, &need, &free);
        EXPECT_EQ(require, c.log == nullptr && !c.decompressed) << c.what;
        if (require) {
            EXPECT_EQ(need, free + 1) << c.what << ": need + 10240 against the free space";
        }
    }
}

// xz that waits until the test has opened and closed the gate.
void GateDecompressor() {
    ASSERT_EQ(mkfifo(kXzGate, 0644), 0);
    ReplaceProgram("/usr/bin/xz", "/tmp/real-xz",
                   std::string("#!/bin/sh\ncat ") + kXzGate + " >/dev/null\nexec /tmp/real-xz \"$@\"\n");
}

// Stands in for a slow decompression: once xz has started (its output made),
// the target is given `bytes` bytes of the test's own; two progress reports
// pass that were made after that; then xz goes on, and its output replaces
// the stand-in bytes. The two reports are handed back.
std::function<void(ProgressPipe &)> SlowDecompression(const Staging &run, size_t bytes,
                                                      std::vector<std::string> *seen) {
    return [&run, bytes, seen](ProgressPipe &progress) {
        int in = open(kXzGate, O_WRONLY | O_CLOEXEC);  // waits for xz
        ASSERT_GE(in, 0);
        progress.Take(false);
        if (!progress.Stopped()) {
            int out = open(run.Vol(UPDT_STAGED_TAR).c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_GE(out, 0) << "the target is made before xz reads";
            const std::string standIn(bytes, 's');
            EXPECT_EQ(pwrite(out, standIn.data(), standIn.size(), 0), ssize_t(standIn.size()));
            close(out);
            progress.Take(false);
            const size_t mark = progress.Lines().size();
            while (progress.Lines().size() < mark + 2 && !progress.Stopped()) progress.Take(true);
            seen->assign(progress.Lines().begin() + long(mark), progress.Lines().end());
        }
        close(in);
    };
}

// While xz runs, the parent reports the target's size against "extractsize"
// once a second: half of it is 35 of the 70 the decompression has. Without a
// usable extract size the reports stay at 0.
TEST(StagingTest, ReportsTheDecompressionsProgress) {
    struct Case {
        const char *what;
        int64_t extractKB;
        std::vector<std::string> reports;  // the second of the two fresh ones is what counts
    } cases[] = {
        {"half of the extract size", kSystemKB, {"C:35:"}},
        {"an extract size of 0", 0, {"C:0:"}},
        {"a negative extract size", -1, {"C:0:"}},
    };
    for (const auto &c : cases) {
        Staging run;
        run.decompress = 1;
        run.version.extractsize = c.extractKB;
        std::vector<std::string> seen;
        run.before = [](UPDT_PATCH_VERSION &, int64_t) { GateDecompressor(); };
        run.during = SlowDecompression(run, size_t(kSystemKB) * 1024 / 2, &seen);
        run.after = [&](const std::vector<std::string> &progress) {
            ASSERT_EQ(umount("/usr/bin/xz"), 0) << "the real xz back for the checks";
            ASSERT_EQ(seen.size(), 2u) << c.what;
            EXPECT_EQ(seen[1], c.reports[0]) << c.what;
            for (const auto &line : progress) {
                EXPECT_EQ(line.rfind("C:", 0), 0u) << c.what << " " << line;
                EXPECT_GE(Value(line), 0) << c.what << " " << line;
                EXPECT_LE(Value(line), 70) << c.what << " " << line;
            }
            EXPECT_EQ(progress.back(), "C:70:") << c.what;
            const std::string tar = ReadFileText(run.Vol(UPDT_STAGED_TAR));
            EXPECT_EQ(tar.size(), size_t(kSystemKB * 1024)) << c.what;
            // The default archive ends in 0x40000 bytes of "r", a stretch that
            // the stand-in bytes overlap.
            EXPECT_TRUE(tar.substr(0x8000) == std::string(0x40000, 'r')) << c.what << ": xz's output is all there";
            ExpectChecksumLine(run.volume, UPDT_STAGED_TAR);
        };
        Stage(run);
    }
}

// What an earlier run may have left on the volume.
std::vector<sim::FileSpec> EarlierStaging(const std::string &volume, bool checksumFile = true) {
    std::vector<sim::FileSpec> files = {
        {volume + "/" UPDT_STAGED_TAR, "old tar"},
        {volume + "/" UPDT_STAGED_TGZ, "old tgz"},
        {volume + "/" UPDT_STAGED_PACKAGES "/Old.spk", "old package"},
        {volume + "/" UPDT_STAGED_INDEXDB, "old index"},
        {volume + "/" UPDT_STAGED_HDPACK, "old image"},
    };
    if (checksumFile) files.push_back({volume + "/checksum.tarq", "old line\n"});
    return files;
}

// A failed move, decompression or checksum line fails the staging with 26
// and takes back what it staged; an archive it had moved is back in the
// patch. What an earlier run left of the system archive went before the
// staging chose its form; that run's package archives stay.
TEST(StagingTest, AFailedSystemArchiveTakesBackWhatWasStaged) {
    struct Case {
        const char *what;
        std::function<void(Staging &)> spoil;
        std::vector<std::string> log;
    } cases[] = {
        {"a read-only volume",
         [](Staging &s) { s.appliance.volumes[0].readOnly = true; },
         {"Move hda1.tgz to TarqUpgrade.tar.gz",
          "UPDTExecute(/bin/mv -f -T /upd@te/hda1.tgz /volume1/TarqUpgrade.tar.gz) fail."}},
        {"a volume that is not there",
         [](Staging &s) { s.volume = "/volume9"; },
         {"Failed to statfs /volume9 [No such file or directory]", "Move hda1.tgz to TarqUpgrade.tar.gz",
          "UPDTExecute(/bin/mv -f -T /upd@te/hda1.tgz /volume9/TarqUpgrade.tar.gz) fail."}},
        {"an archive xz cannot read",
         [](Staging &s) {
             s.decompress = 1;
             s.patch.files["hda1.tgz"] = "not xz data";
             s.volumeFiles = EarlierStaging(s.volume);
         },
         {"Decompress hda1.tgz to TarqUpgrade.tar",
          "UPDTExecute(/usr/bin/xz -cd /upd@te/hda1.tgz > /volume1/TarqUpgrade.tar) fail."}},
        {"a checksum file that cannot be written, after a move",
         [](Staging &s) {
             s.volumeFiles = EarlierStaging(s.volume, false);
             s.volumeFiles.push_back({s.volume + "/checksum.tarq/inside", "a directory"});
         },
         {"Failed to open file /volume1/checksum.tarq",
          "Failed to write checksum of /volume1/TarqUpgrade.tar.gz under /volume1"}},
        {"a checksum file that cannot be written, after a decompression",
         [](Staging &s) {
             s.decompress = 1;
             s.volumeFiles = EarlierStaging(s.volume, false);
             s.volumeFiles.push_back({s.volume + "/checksum.tarq/inside", "a directory"});
         },
         {"Failed to open file /volume1/checksum.tarq",
          "Failed to write checksum of /volume1/TarqUpgrade.tar under /volume1"}},
    };
    for (const auto &c : cases) {
        Staging run;
        c.spoil(run);
        run.expect = UPDT_ERR_STAGING;
        run.after = [&](const std::vector<std::string> &progress) {
            ExpectNothingStaged(run, progress);
            if (Exists(run.Vol("checksum.tarq/inside"))) {
                EXPECT_EQ(ReadFileText(run.Vol("checksum.tarq/inside")), "a directory") << c.what;
            } else if (!run.volumeFiles.empty()) {
                EXPECT_EQ(ReadFileText(run.Vol("checksum.tarq")), "old line\n") << c.what;
            }
        };
        auto outcome = Stage(run);
        auto log = tarqtest::PlainLogTexts(outcome, "updater");
        for (const auto &text : c.log) {
            EXPECT_NE(std::find(log.begin(), log.end(), text), log.end()) << c.what << ": " << text;
        }
        ASSERT_FALSE(log.empty()) << c.what;
        EXPECT_EQ(log.back(), "Fail to move/extract hda1 and packages!!") << c.what;
    }
}

// Puts a script in place of the checksum tool for the rest of the body; the
// real tool stays at "/tmp/real-cksum".
void ReplaceChecksumTool(const std::string &script) { ReplaceProgram("/usr/bin/cksum", "/tmp/real-cksum", script); }

// The checksum line is the tool's last output line whatever the tool exits
// with; a line that cannot be made (no output, no sample) fails the staging
// like any other failure of the archive.
TEST(StagingTest, TheChecksumLineComesFromTheToolsLastLine) {
    struct Case {
        const char *what;
        const char *script;
        int expect;
        const char *log;
    } cases[] = {
        {"an earlier line and a failing exit",
         "#!/bin/sh\necho '1 1 earlier'\n/tmp/real-cksum \"$@\"\nexit 3\n", UPDT_OK, nullptr},
        {"a last line without a line feed", "#!/bin/sh\nprintf '%s' \"$(/tmp/real-cksum \"$@\")\"\n", UPDT_OK,
         nullptr},
        {"no output at all", "#!/bin/sh\nexit 0\n", UPDT_ERR_STAGING, nullptr},
        {"an archive gone before its sample", "#!/bin/sh\n/tmp/real-cksum \"$@\"\nrm -f \"$3\"\n", UPDT_ERR_STAGING,
         "Failed to calculate checksum of /volume1/TarqUpgrade.tar.gz"},
    };
    for (const auto &c : cases) {
        Staging run;
        run.expect = c.expect;
        run.before = [&c](UPDT_PATCH_VERSION &, int64_t) { ReplaceChecksumTool(c.script); };
        run.after = [&](const std::vector<std::string> &progress) {
            ASSERT_EQ(umount("/usr/bin/cksum"), 0) << "the real tool back for the checks";
            if (c.expect == UPDT_OK) {
                ExpectStaged(run, false);
            } else if (c.log == nullptr) {
                ExpectNothingStaged(run, progress);
            } else {
                EXPECT_FALSE(Exists(run.Vol(UPDT_STAGED_TGZ))) << c.what;
            }
        };
        auto outcome = Stage(run);
        if (c.log != nullptr) {
            EXPECT_TRUE(Logged(outcome, c.log)) << c.what;
        }
        EXPECT_EQ(Logged(outcome, "Failed to write checksum of /volume1/TarqUpgrade.tar.gz under /volume1"),
                  c.expect != UPDT_OK)
            << c.what;
        EXPECT_EQ(Logged(outcome, "checksum of /volume1/TarqUpgrade.tar.gz is written"), c.expect == UPDT_OK)
            << c.what;
    }
}

// An archive moved back does not replace one that appeared in the patch
// meanwhile: that one stays, and the staged copy goes.
TEST(StagingTest, AnArchiveInThePatchIsNotReplacedByTheOneMovedBack) {
    Staging run;
    run.expect = UPDT_ERR_STAGING;
    run.before = [](UPDT_PATCH_VERSION &, int64_t) {
        ReplaceChecksumTool("#!/bin/sh\necho newer > /upd@te/hda1.tgz\n");
    };
    run.after = [&run](const std::vector<std::string> &) {
        EXPECT_EQ(ReadFileText(run.Upd("hda1.tgz")), "newer\n");
        EXPECT_FALSE(Exists(run.Vol(UPDT_STAGED_TGZ)));
    };
    Stage(run);
}

// Without a system archive there is no checksum line, and the package
// archives are moved all the same.
TEST(StagingTest, APatchWithoutSystemArchiveStagesItsPackages) {
    Staging run;
    run.patch.files.erase("hda1.tgz");
    run.volumeFiles = {{run.Vol("checksum.tarq"), "old line\n"}};
    run.after = [&run](const std::vector<std::string> &progress) {
        EXPECT_EQ(progress, std::vector<std::string>{"C:70:"});
        EXPECT_EQ(ReadFileText(run.Vol("checksum.tarq")), "old line\n");
        EXPECT_FALSE(Exists(run.Vol(UPDT_STAGED_TAR)));
        EXPECT_FALSE(Exists(run.Vol(UPDT_STAGED_TGZ)));
        EXPECT_TRUE(ReadFileText(run.Vol("TarqUpgradePackages/Media.spk")) == run.patch.files.at("packages/Media.spk"));
        EXPECT_TRUE(ReadFileText(run.Vol(UPDT_STAGED_INDEXDB)) == run.patch.files.at("indexdb.txz"));
        EXPECT_TRUE(ReadFileText(run.Vol(UPDT_STAGED_HDPACK)) == run.patch.files.at("tarqhdpack_img.txz"));
    };
    Stage(run);
}

std::vector<std::string> DirectoryNames(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What an earlier run left under the staged names is replaced: a directory
// there, or a link, would otherwise take the new archive inside it.
TEST(StagingTest, ThePackageArchivesReplaceWhatAnEarlierRunLeft) {
    Staging run;
    run.volumeFiles = {{run.Vol("TarqUpgradePackages/Old.spk"), "old package"},
                       {run.Vol("TarqUpgradeIndexdb.txz/inside"), "a directory"},
                       {run.Vol("TarqUpgradeTarqhdpackImg.txz"), "old image"},
                       {"/etc/keep/file", "keep"}};
    run.before = [&run](UPDT_PATCH_VERSION &, int64_t) {
        ASSERT_EQ(symlink("/etc/keep", run.Vol("TarqUpgradeTarqhdpackImg.txz").c_str()) == 0 ||
                      (unlink(run.Vol("TarqUpgradeTarqhdpackImg.txz").c_str()) == 0 &&
                       symlink("/etc/keep", run.Vol("TarqUpgradeTarqhdpackImg.txz").c_str()) == 0),
                  true);
    };
    run.after = [&run](const std::vector<std::string> &) {
        ExpectStaged(run, false);
        EXPECT_EQ(DirectoryNames(run.Vol(UPDT_STAGED_PACKAGES)), (std::vector<std::string>{"Backup.spk", "Media.spk"}));
        EXPECT_EQ(DirectoryNames("/etc/keep"), std::vector<std::string>{"file"});
        struct stat st;
        ASSERT_EQ(lstat(run.Vol(UPDT_STAGED_HDPACK).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    };
    Stage(run);
}

// The package archives never fail the staging: a volume that fills up while
// they are copied over only costs the log line.
TEST(StagingTest, AFailedPackageMoveStillSucceeds) {
    Staging run;
    run.appliance.volumes[0].sizeBytes = 1 << 20;
    run.patch.files["packages/Big.spk"] = std::string(2 << 20, 'b');
    run.after = [&run](const std::vector<std::string> &progress) {
        EXPECT_EQ(progress, std::vector<std::string>{"C:70:"});
        EXPECT_TRUE(ReadFileText(run.Vol(UPDT_STAGED_TGZ)) == run.patch.files.at("hda1.tgz"));
        ExpectChecksumLine(run.volume, UPDT_STAGED_TGZ);
    };
    auto outcome = Stage(run);
    EXPECT_TRUE(Logged(outcome, "mv packages to /volume1/TarqUpgradePackages fail."));
}

// Paths with blanks, quotes and shell syntax reach every program as
// themselves and run nothing.
TEST(StagingTest, HostilePathsRunNothing) {
    for (int decompress : {0, 1}) {
        Staging run;
        run.decompress = decompress;
        run.patch.dir = "/upd@te x'$(touch pwned);y";
        run.volume = "/vol $(touch pwned)'q;z";
        run.appliance.volumes[0].mountPoint = run.volume;
        run.after = [&run, decompress](const std::vector<std::string> &) {
            ExpectStaged(run, decompress != 0);
            for (const std::string &dir : {std::string("/"), run.patch.dir, run.volume, std::string("/tmp")}) {
                EXPECT_FALSE(Exists(dir + "/pwned")) << dir;
            }
        };
        Stage(run);
    }
}

// Files of the system that a link on the volume or in the patch may lead to.
constexpr char kDecoy[] = "/etc.defaults/decoy";
constexpr char kDecoyDir[] = "/etc.defaults/decoydir";
const std::vector<sim::FileSpec> kDecoys = {{kDecoy, "a file of the system\n"},
                                            {std::string(kDecoyDir) + "/keep", "kept"}};

void ExpectDecoysAsTheyWere() {
    EXPECT_EQ(ReadFileText(kDecoy), "a file of the system\n");
    EXPECT_EQ(DirectoryNames(kDecoyDir), std::vector<std::string>{"keep"});
    EXPECT_EQ(ReadFileText(std::string(kDecoyDir) + "/keep"), "kept");
}

bool IsKind(const std::string &path, mode_t kind) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

enum class Entry { LinkToFile, LinkToDir, Fifo, Directory, DanglingLink };

void Plant(const std::string &path, Entry entry) {
    switch (entry) {
        case Entry::LinkToFile: ASSERT_EQ(symlink(kDecoy, path.c_str()), 0); break;
        case Entry::LinkToDir: ASSERT_EQ(symlink(kDecoyDir, path.c_str()), 0); break;
        case Entry::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); break;
        case Entry::Directory:
            ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
            sim::WriteFile(path + "/inside", "left there");
            break;
        case Entry::DanglingLink: ASSERT_EQ(symlink("/etc.defaults/nothing", path.c_str()), 0); break;
    }
}

// A regular file at the packages' staged name (left there, or planted) goes
// first, since mv cannot put a directory over a file: the packages are
// staged, not left in the patch behind a run that reports success.
TEST(StagingTest, ARegularFileAtThePackagesNameGivesWayToThePackages) {
    Staging run;
    run.volumeFiles = {{run.Vol(UPDT_STAGED_PACKAGES), "a file in the directory's place"}};
    run.after = [&run](const std::vector<std::string> &progress) {
        EXPECT_EQ(progress, std::vector<std::string>{"C:70:"});
        EXPECT_TRUE(IsKind(run.Vol(UPDT_STAGED_PACKAGES), S_IFDIR));
        EXPECT_EQ(DirectoryNames(run.Vol(UPDT_STAGED_PACKAGES)), (std::vector<std::string>{"Backup.spk", "Media.spk"}));
        ExpectStaged(run, false);
    };
    auto outcome = Stage(run);
    EXPECT_FALSE(Logged(outcome, "mv packages to /volume1/TarqUpgradePackages fail."));
}

// Whatever stands at the system archive's staged name but a regular file
// goes before the archive is staged there, never followed: nothing is
// written where a link leads, a FIFO holds nothing up, and the archive lands
// at the name, not inside a directory.
TEST(StagingTest, WhatStandsAtTheStagedNameIsReplacedNotFollowed) {
    struct Case {
        const char *what;
        int decompress;
        Entry entry;
    } cases[] = {
        {"decompressed onto a link to a file of the system", 1, Entry::LinkToFile},
        {"decompressed onto a link to a directory", 1, Entry::LinkToDir},
        {"decompressed onto a FIFO", 1, Entry::Fifo},
        {"decompressed onto a directory", 1, Entry::Directory},
        {"moved onto a link to a file of the system", 0, Entry::LinkToFile},
        {"moved onto a link to a directory", 0, Entry::LinkToDir},
        {"moved onto a FIFO", 0, Entry::Fifo},
        {"moved onto a directory", 0, Entry::Directory},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Staging run;
        run.decompress = c.decompress;
        run.volumeFiles = kDecoys;
        const std::string name = run.Vol(c.decompress ? UPDT_STAGED_TAR : UPDT_STAGED_TGZ);
        run.before = [&](UPDT_PATCH_VERSION &, int64_t) { Plant(name, c.entry); };
        run.after = [&](const std::vector<std::string> &) {
            EXPECT_TRUE(IsKind(name, S_IFREG));
            ExpectStaged(run, c.decompress != 0);
            ExpectDecoysAsTheyWere();
        };
        Stage(run);
    }
}

// A user of the volume may plant a link at a staged name after the staging
// cleared it (here the stand-in of rm, which removed a directory there): the
// decompression then stops rather than write through it, and a move still
// lands at the name itself or not at all, never inside the directory linked.
TEST(StagingTest, ALinkPlantedAfterTheNameWasClearedIsNotFollowed) {
    struct Case {
        const char *what;
        int decompress;
        const char *name;   // where a directory stands, and the link comes
        const char *target;  // what the link leads to
        int expect;
        const char *log;  // nullptr: the name holds the patch's file
    } cases[] = {
        {"the decompressed archive", 1, UPDT_STAGED_TAR, kDecoy, UPDT_ERR_STAGING,
         "Failed to create /volume1/TarqUpgrade.tar [File exists]"},
        {"the moved archive", 0, UPDT_STAGED_TGZ, kDecoyDir, UPDT_OK, nullptr},
        {"the packages", 0, UPDT_STAGED_PACKAGES, kDecoyDir, UPDT_OK, "mv packages to /volume1/TarqUpgradePackages fail."},
        {"the index archive", 0, UPDT_STAGED_INDEXDB, kDecoyDir, UPDT_OK, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Staging run;
        run.decompress = c.decompress;
        run.expect = c.expect;
        run.volumeFiles = kDecoys;
        run.volumeFiles.push_back({run.Vol(c.name) + "/inside", "left there"});
        run.before = [&](UPDT_PATCH_VERSION &, int64_t) {
            sim::WriteFile("/tmp/rm-link-target", c.target);
            ReplaceProgram("/bin/rm", "/tmp/real-rm",
                           "#!/bin/sh\n/tmp/real-rm \"$@\" || exit\n[ -e /tmp/rm-planted ] && exit 0\n"
                           ": > /tmp/rm-planted\nfor last; do :; done\nln -s \"$(cat /tmp/rm-link-target)\" \"$last\"\n");
        };
        run.after = [&](const std::vector<std::string> &progress) {
            ASSERT_EQ(access("/tmp/rm-planted", F_OK), 0) << "the name was cleared";
            ExpectDecoysAsTheyWere();
            if (c.expect != UPDT_OK) {
                ExpectNothingStaged(run, progress);
            } else if (c.log == nullptr) {
                EXPECT_TRUE(IsKind(run.Vol(c.name), S_IFREG));
                ExpectStaged(run, false);
            } else {
                EXPECT_TRUE(IsKind(run.Vol(c.name), S_IFLNK)) << "the link is left, and nothing went through it";
                EXPECT_TRUE(IsKind(run.Upd("packages"), S_IFDIR)) << "the packages stay in the patch";
            }
        };
        auto outcome = Stage(run);
        if (c.log != nullptr) {
            EXPECT_TRUE(Logged(outcome, c.log));
        }
    }
}

// The patch's archives are staged only as what they are: "hda1.tgz" absent
// skips the system archive, but anything there other than a regular file
// fails the staging as an archive that cannot be read would, and stays as
// it is; the staging of an earlier run stays, since this one staged nothing.
TEST(StagingTest, ASystemArchiveThatIsNoRegularFileFailsTheStaging) {
    struct Case {
        const char *what;
        int decompress;
        Entry entry;
        mode_t kind;
    } cases[] = {
        {"a link to an archive, decompressed", 1, Entry::LinkToFile, S_IFLNK},
        {"a link to an archive, moved", 0, Entry::LinkToFile, S_IFLNK},
        {"a FIFO, decompressed", 1, Entry::Fifo, S_IFIFO},
        {"a FIFO, moved", 0, Entry::Fifo, S_IFIFO},
        {"a dangling link", 0, Entry::DanglingLink, S_IFLNK},
        {"a directory", 0, Entry::Directory, S_IFDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Staging run;
        run.decompress = c.decompress;
        run.expect = UPDT_ERR_STAGING;
        run.volumeFiles = EarlierStaging(run.volume);
        // The link leads to a good archive: what it is, not what it holds,
        // decides.
        run.volumeFiles.push_back({kDecoy, run.patch.files.at("hda1.tgz")});
        run.before = [&](UPDT_PATCH_VERSION &, int64_t) {
            ASSERT_EQ(unlink(run.Upd("hda1.tgz").c_str()), 0);
            Plant(run.Upd("hda1.tgz"), c.entry);
        };
        run.after = [&](const std::vector<std::string> &progress) {
            EXPECT_TRUE(IsKind(run.Upd("hda1.tgz"), c.kind)) << "left as it was";
            EXPECT_TRUE(ReadFileText(kDecoy) == run.patch.files.at("hda1.tgz"));
            // The run staged nothing: the earlier run's staging stays whole.
            for (const auto &file : EarlierStaging(run.volume)) {
                EXPECT_EQ(ReadFileText(file.path), file.content) << file.path;
            }
            EXPECT_TRUE(Exists(run.Upd("packages/Backup.spk")));
            EXPECT_EQ(std::count(progress.begin(), progress.end(), "C:70:"), 0) << "no package archive was moved";
        };
        auto outcome = Stage(run);
        EXPECT_TRUE(Logged(outcome, "/upd@te/hda1.tgz is not a regular file"));
        EXPECT_TRUE(Logged(outcome, "Fail to move/extract hda1 and packages!!"));
    }
}

// A package archive of another kind than it should be (a link for the
// directory "packages", a FIFO or a link for an archive file) is not moved:
// each counts as a failed move, and the staging still succeeds.
TEST(StagingTest, PackageArchivesOfTheWrongKindAreNotMoved) {
    Staging run;
    run.volumeFiles = kDecoys;
    run.before = [&run](UPDT_PATCH_VERSION &, int64_t) {
        sim::RunProgram({"/bin/rm", "-rf", run.Upd("packages"), run.Upd("indexdb.txz"), run.Upd("tarqhdpack_img.txz")});
        Plant(run.Upd("packages"), Entry::LinkToDir);
        Plant(run.Upd("indexdb.txz"), Entry::Fifo);
        Plant(run.Upd("tarqhdpack_img.txz"), Entry::LinkToFile);
    };
    run.after = [&run](const std::vector<std::string> &progress) {
        EXPECT_EQ(progress, std::vector<std::string>{"C:70:"});
        ExpectChecksumLine(run.volume, UPDT_STAGED_TGZ);
        for (const char *name : {UPDT_STAGED_PACKAGES, UPDT_STAGED_INDEXDB, UPDT_STAGED_HDPACK}) {
            EXPECT_FALSE(Exists(run.Vol(name))) << name;
        }
        EXPECT_TRUE(IsKind(run.Upd("packages"), S_IFLNK));
        EXPECT_TRUE(IsKind(run.Upd("indexdb.txz"), S_IFIFO));
        EXPECT_TRUE(IsKind(run.Upd("tarqhdpack_img.txz"), S_IFLNK));
        ExpectDecoysAsTheyWere();
    };
    auto outcome = Stage(run);
    for (const char *text : {"mv packages to /volume1/TarqUpgradePackages fail.",
                             "mv indexdb.txz to /volume1/TarqUpgradeIndexdb.txz fail.",
                             "mv tarqhdpack_img.txz to /volume1/TarqUpgradeTarqhdpackImg.txz fail."}) {
        EXPECT_TRUE(Logged(outcome, text)) << text;
    }
}

// Fills the volume but for `pagesLeft` pages.
void FillVolume(const std::string &volume, long pagesLeft) {
    const long page = sysconf(_SC_PAGESIZE);
    const int fd = open((volume + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "the filler: " << strerror(errno);
        return;
    }
    const std::string bytes(size_t(page), 'f');
    off_t size = 0;
    ssize_t n;
    while ((n = write(fd, bytes.data(), bytes.size())) > 0) size += n;
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_GE(size, pagesLeft * page);
    EXPECT_EQ(ftruncate(fd, size - pagesLeft * page), 0);
    close(fd);
    EXPECT_EQ(FreeKB(volume), pagesLeft * page / 1024);
}

// The archive is moved within the volume, which takes no room; the checksum
// line then needs a page. A line not on the disk whole fails the staging,
// which puts the archive back into the patch: the boot flash is new by then,
// and the archive could never be verified when the system starts.
TEST(StagingTest, AChecksumLineNotWrittenWholeFailsTheStaging) {
    for (long pagesLeft : {0L, 1L}) {
        SCOPED_TRACE(std::to_string(pagesLeft) + " pages left");
        Staging run;
        run.appliance.volumes[0].sizeBytes = 8 << 20;
        run.patch.dir = run.volume + "/upd@te";
        run.expect = pagesLeft == 0 ? UPDT_ERR_STAGING : UPDT_OK;
        run.before = [&](UPDT_PATCH_VERSION &, int64_t) { FillVolume(run.volume, pagesLeft); };
        run.after = [&](const std::vector<std::string> &progress) {
            if (run.expect == UPDT_OK) {
                ExpectStaged(run, false);
            } else {
                ExpectNothingStaged(run, progress);
            }
        };
        auto outcome = Stage(run);
        EXPECT_EQ(Logged(outcome, "writing unequal bytes to file"), pagesLeft == 0);
        EXPECT_EQ(Logged(outcome, "Failed to write checksum of /volume1/TarqUpgrade.tar.gz under /volume1"),
                  pagesLeft == 0);
    }
}

// An archive or a line written whole but not brought to the disk is as good
// as missing after a power cut: the staging fails, and the archive is back in
// the patch. The archive is synced before its line is written.
TEST(StagingTest, AStagedArchiveOrChecksumLineThatCannotBeSyncedFailsTheStaging) {
    struct Case {
        const char *path;
        const char *log;
        bool lineWritten;
    } cases[] = {
        {"/volume1/TarqUpgrade.tar.gz", "Failed to sync /volume1/TarqUpgrade.tar.gz [Input/output error]", false},
        {"/volume1/checksum.tarq", "Failed to sync file /volume1/checksum.tarq [Input/output error]", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Staging run;
        run.expect = UPDT_ERR_STAGING;
        run.watched = {__NR_fsync, __NR_fdatasync};
        run.decide = [&c](const seccomp_notif &call) {
            return tarqtest::CallWatch::FdPath(call) == c.path ? std::optional<int>(EIO) : std::nullopt;
        };
        run.after = [&run](const std::vector<std::string> &progress) {
            ExpectNothingStaged(run, progress);
            EXPECT_FALSE(Exists(run.Vol("checksum.tarq"))) << "a line the run wrote goes with its archive";
        };
        auto outcome = Stage(run);
        EXPECT_TRUE(Logged(outcome, c.log));
        EXPECT_EQ(Logged(outcome, "Failed to write checksum of /volume1/TarqUpgrade.tar.gz under /volume1"),
                  c.lineWritten);
    }
}

// The volume's "checksum.tarq" is written only as a regular file of its
// own: not through a link to a file of the system, nor into a FIFO that
// would hold the staging for ever. The staging fails, as with a directory
// there, and what stood at the name it was to write goes, never followed.
TEST(StagingTest, TheChecksumFileIsNeverALinkOrAFifo) {
    for (Entry entry : {Entry::LinkToFile, Entry::Fifo}) {
        SCOPED_TRACE(entry == Entry::Fifo ? "a FIFO" : "a link");
        Staging run;
        run.expect = UPDT_ERR_STAGING;
        run.volumeFiles = kDecoys;
        run.before = [&](UPDT_PATCH_VERSION &, int64_t) { Plant(run.Vol("checksum.tarq"), entry); };
        run.after = [&](const std::vector<std::string> &progress) {
            ExpectNothingStaged(run, progress);
            ExpectDecoysAsTheyWere();
            EXPECT_FALSE(Exists(run.Vol("checksum.tarq")));
        };
        auto outcome = Stage(run);
        EXPECT_TRUE(Logged(outcome, "Failed to open file /volume1/checksum.tarq"));
    }
}

// The line replaces a longer "checksum.tarq" that an earlier run left:
// nothing of the old file stays behind the new line, where the verifier
// would read it as lines of files that are not there.
TEST(StagingTest, TheChecksumFileHoldsOnlyTheNewLine) {
    std::string earlier;
    for (int i = 0; i < 64; ++i) earlier += "1234567890 4096 TarqUpgrade.old" + std::to_string(i) + " 4100 510\n";
    for (int decompress : {0, 1}) {
        SCOPED_TRACE(decompress);
        Staging run;
        run.decompress = decompress;
        run.volumeFiles = {{run.Vol("checksum.tarq"), earlier}};
        run.after = [&](const std::vector<std::string> &) {
            ExpectStaged(run, decompress != 0);
            const std::string text = ReadFileText(run.Vol("checksum.tarq"));
            EXPECT_LT(text.size(), earlier.size() / 8);
            EXPECT_EQ(text.find("TarqUpgrade.old"), std::string::npos) << text;
        };
        Stage(run);
    }
}

// "C" 70 is written after the system archive is staged and before the first
// package archive moves: a stand-in of mv puts what it moves, when it moves
// it, into the progress file among the progress lines.
TEST(StagingTest, TheProgressReaches70BeforeThePackageArchivesMove) {
    Staging run;
    run.before = [](UPDT_PATCH_VERSION &, int64_t) {
        ReplaceProgram("/bin/mv", "/tmp/real-mv",
                       "#!/bin/sh\nfor last; do source=$previous; previous=$last; done\n"
                       "printf 'mv:%s ' \"${source##*/}\" >> " UPDT_PROGRESS_PATH "\nexec /tmp/real-mv \"$@\"\n");
    };
    run.after = [&run](const std::vector<std::string> &progress) {
        EXPECT_EQ(progress, (std::vector<std::string>{"mv:hda1.tgz", "C:70:", "mv:packages", "mv:indexdb.txz",
                                                      "mv:tarqhdpack_img.txz"}));
        ExpectStaged(run, false);
    };
    Stage(run);
}

}  // namespace
