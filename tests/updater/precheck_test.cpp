// The pre-check (-p) through the real program: what it writes for the user
// interface into "/tmp/customized_reason", and its exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "appliance.h"
#include "precheck.h"
#include "sandbox_test.h"
#include "tarqsdk/fs.h"
#include "test_util.h"
#include "updater.h"

namespace {

using tarqtest::HasLogMatching;
using tarqtest::ReadFileText;

constexpr int kMiB = 1 << 20;
constexpr char kAnswer[] = UPDT_CUSTOMIZED_REASON_PATH;
constexpr char kStringsPath[] = "/upd@te/texts/enu/strings";

// Texts short enough to read in an expected answer; each key's text is told
// apart from the others so a mix-up shows.
constexpr char kStrings[] =
    "not_enough_version=\"Upgrade to %s first.\"\n"
    "incompatible_desc=\"INCOMPATIBLE:\"\n"
    "never_support_desc=\"NEVER:\"\n"
    "full_volume_desc=\"FULL\"\n"
    "confirm_continue=\"CONTINUE?\"\n";

std::string Item(const std::string &name) { return "<li style=\"list-style-position: inside;\">" + name + "</li>"; }

std::string Answer(const std::string &canContinue, const std::string &reason) {
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

// The appliance with the program and its texts in "/upd@te", outside every
// data volume, so the volumes can be anything a case needs.
sim::Appliance WithProgram() {
    sim::Appliance a;
    a.program = UPDATER_PROGRAM;
    return a;
}

sim::Scenario WithStrings(const sim::Appliance &a, const std::string &strings = kStrings) {
    sim::Scenario s = a.ToScenario();
    s.files.push_back({kStringsPath, strings});
    return s;
}

void Enable(sim::Scenario &s, const std::string &package) {
    s.files.push_back({"/var/packages/" + package + "/enabled", ""});
}

struct Invocation {
    std::vector<std::string> args = {"-p"};
    std::string argv0 = "/upd@te/updater";  // as the program is called
    std::string workDir = "/";
    std::function<void()> prepare;
};

// Runs the program inside the sandbox; `check` then runs there with its exit
// status. A program that dies of a signal fails the test.
sim::Outcome RunPrecheck(const sim::Scenario &s, const Invocation &how, const std::function<void(int)> &check) {
    return tarqtest::RunSandboxed(s, [&] {
        if (how.prepare) {
            how.prepare();
            // ASSERT inside the prepare lambda only returns from that lambda, so a failed
            // preparation is caught here and the program is not run in a half-prepared sandbox.
            if (::testing::Test::HasFatalFailure()) return;
        }
        // The child changes to the working directory and then starts the program. Exit status 126
        // marks a failed chdir, which differs from the program's own 0 and 62.
        pid_t child = fork();
        if (child == 0) {
            if (chdir(how.workDir.c_str()) != 0) _exit(126);
            // The binary is always found by its absolute path, while argv0 is passed on
            // separately, so the program can be shown a bare name as its own call.
            tarqtest::ExecInChild("/upd@te/updater", how.argv0, how.args);
        }
        int status = 0;
        // These ASSERTs return from the sandbox lambda, so `check` runs only after a normal exit,
        // and it gets the plain exit code.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        check(WEXITSTATUS(status));
    });
}

// Logged matches a whole log text from the "updater_util" source exactly. LoggedContaining below
// accepts any text that contains the part.
bool Logged(const sim::Outcome &out, const std::string &text) {
    auto texts = tarqtest::LogTexts(out, "updater_util");
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool LoggedContaining(const sim::Outcome &out, const std::string &part) {
    for (const auto &text : tarqtest::LogTexts(out, "updater_util")) {
        if (text.find(part) != std::string::npos) return true;
    }
    return false;
}

// ---- A system too old for a direct upgrade is blocked ----

struct TooOldCase {
    // name labels the case in SCOPED_TRACE. major, minor and build fill the system version. answer
    // and status are what the run must produce.
    const char *name;
    const char *major;
    const char *minor;
    const char *build;
    const char *osName;  // nullptr: the model file names none
    std::string answer;
    int status;
};

// The case names read major and minor as one version code, so 5.2 is 502. Each range names a
// different next step: 502 and 500 give 5.2-5565, 499 and 403 give 5.0, 402 gives 4.3, 201 gives
// 4.3, and 200 gives 2.1. The OS name comes from the model, so the 201 case says TOS. The 500 case
// has no OS name in its model and still reads HXT.
TEST(PrecheckTest, BlocksASystemTooOldForADirectUpgrade) {
    const TooOldCase cases[] = {
        {"version code 502, named HXT", "5", "2", "5564", "HXT", Answer("no", "Upgrade to HXT 5.2-5565 first."), 62},
        {"version code 500", "5", "0", "5564", nullptr, Answer("no", "Upgrade to HXT 5.2-5565 first."), 62},
        {"version code 499", "4", "99", "5000", "HXT", Answer("no", "Upgrade to HXT 5.0 first."), 62},
        {"version code 403", "4", "3", "5000", "HXT", Answer("no", "Upgrade to HXT 5.0 first."), 62},
        {"version code 402", "4", "2", "4000", "HXT", Answer("no", "Upgrade to HXT 4.3 first."), 62},
        {"version code 201", "2", "1", "3000", "TOS", Answer("no", "Upgrade to TOS 4.3 first."), 62},
        {"version code 200", "2", "0", "3000", "HXT", Answer("no", "Upgrade to HXT 2.1 first."), 62},
        {"build 5565 is new enough", "5", "2", "5565", "HXT", Answer("yes", ""), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Appliance a = WithProgram();
        a.system["majorversion"] = c.major;
        a.system["minorversion"] = c.minor;
        a.system["buildnumber"] = c.build;
        if (c.osName != nullptr) a.model["os_name"] = c.osName;
        // The `{}` is the default Invocation: "-p", run from "/".
        auto out = RunPrecheck(WithStrings(a), {}, [&](int status) {
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(ReadFileText(kAnswer), c.answer);
        });
        // A blocked run exits with 62. A run that passes exits with 0 and goes on to the space
        // check.
        bool blocked = c.status != 0;
        EXPECT_EQ(Logged(out, "Version not enough"), blocked) << out.Describe();
        // A blocked system is told nothing else: no space check follows.
        EXPECT_EQ(LoggedContaining(out, "CheckPackageSizeFullVolume"), !blocked) << out.Describe();
    }
}

// A blocked system is not also told about its packages: the block comes first.
TEST(PrecheckTest, BlocksBeforeItLooksAtPackages) {
    sim::Appliance a = WithProgram();
    // Only the build is set here. The log line expected below shows that the default major and
    // minor give code 502, one build short of 5565.
    a.system["buildnumber"] = "5564";
    sim::Scenario s = WithStrings(a);
    // LegacyBackup would normally bring a NEVER section into the reason, as
    // InformsAboutPackagesAndSpace shows. Here it must not appear.
    Enable(s, "LegacyBackup");
    auto out = RunPrecheck(s, {}, [](int status) {
        EXPECT_EQ(status, 62);
        EXPECT_EQ(ReadFileText(kAnswer), Answer("no", "Upgrade to HXT 5.2-5565 first."));
    });
    EXPECT_TRUE(Logged(out, "orgHXTVersion=502")) << out.Describe();
}

// The text comes from the translation file: only its first "%s" takes the
// version and "%%" reads as "%"; every other "%" stays as written and reaches
// for no argument.
TEST(PrecheckTest, TakesOnlyTheFirstPlaceholderOfTheVersionText) {
    struct Case {
        const char *name;
        const char *text;
        std::string reason;
    };
    // Traces: "%s %n %s %x" puts "HXT 5.2-5565" only in place of the first %s. In "%d%p %s!" the
    // conversions before it stay literal and take nothing. "100%%" becomes "100%". A trailing lone
    // "%" stays. A text without %s is written as it is, and it still blocks with 62.
    const Case cases[] = {
        {"further conversions", "%s %n %s %x", "HXT 5.2-5565 %n %s %x"},
        {"conversions before it", "%d%p %s!", "%d%p HXT 5.2-5565!"},
        {"a doubled percent sign", "100%% sure: %s", "100% sure: HXT 5.2-5565"},
        {"a lone percent sign at the end", "%s 5%", "HXT 5.2-5565 5%"},
        {"no placeholder", "Upgrade first.", "Upgrade first."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Appliance a = WithProgram();
        a.system["buildnumber"] = "5564";
        // The strings file holds only not_enough_version. The block comes before any other key is
        // needed.
        RunPrecheck(WithStrings(a, std::string("not_enough_version=\"") + c.text + "\"\n"), {}, [&](int status) {
            EXPECT_EQ(status, 62);
            EXPECT_EQ(ReadFileText(kAnswer), Answer("no", c.reason));
        });
    }
}

// The text is read into 512 bytes. A longer translation still blocks: it is
// cut to the 511 bytes that fit, and never inside a UTF-8 character.
TEST(PrecheckTest, CutsAnOverlongVersionTextAndStillBlocks) {
    // digits(n) gives n bytes that cycle through 0 to 9, for example digits(12) = "012345678901",
    // so the last digit shows where a cut fell.
    auto digits = [](size_t n) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text += char('0' + i % 10);
        return text;
    };
    const std::string euro = "\xE2\x82\xAC";      // three bytes
    const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
    struct Case {
        const char *name;
        std::string text;
        std::string reason;
    };
    // The cut is made on the raw text before the version goes in. "Upgrade to %s first. " is 21
    // bytes, so 490 digits survive, and the final reason is longer than 511 bytes. UTF-8 traces:
    // 509 digits plus two two-byte é characters make 513 bytes, and 511 ends right after the first
    // é, so one é is kept. 508 digits plus a four-byte character: 511 holds only three of its
    // bytes, so all four are dropped. 507 digits plus the four-byte character ends exactly at 511,
    // so it stays whole.
    const Case cases[] = {
        {"511 bytes fit whole", digits(511), digits(511)},
        {"512 bytes are cut to 511", digits(512), digits(511)},
        {"600 bytes are cut to 511", digits(600), digits(511)},
        {"the placeholder before the cut", "Upgrade to %s first. " + digits(600),
         "Upgrade to HXT 5.2-5565 first. " + digits(511 - 21)},
        {"a cut between two characters", digits(509) + "\xC3\xA9" + "\xC3\xA9", digits(509) + "\xC3\xA9"},
        {"a two-byte character split", digits(510) + "\xC3\xA9", digits(510)},
        {"a three-byte character split after its first byte", digits(510) + euro, digits(510)},
        {"a three-byte character split after its second byte", digits(509) + euro, digits(509)},
        {"a four-byte character split", digits(508) + smile + digits(10), digits(508)},
        {"a four-byte character that ends at the cut", digits(507) + smile + digits(10), digits(507) + smile},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Appliance a = WithProgram();
        a.system["buildnumber"] = "5564";
        auto out = RunPrecheck(WithStrings(a, "not_enough_version=\"" + c.text + "\"\n"), {}, [&](int status) {
            EXPECT_EQ(status, 62);
            EXPECT_EQ(ReadFileText(kAnswer), Answer("no", c.reason));
        });
        EXPECT_TRUE(Logged(out, "Version not enough")) << out.Describe();
        // A text that is too long is still found under its key. It is cut, not rejected as
        // missing.
        EXPECT_FALSE(LoggedContaining(out, "Failed to find key")) << out.Describe();
    }
}

// Without a not_enough_version text there is no reason to block, and the
// other checks decide.
TEST(PrecheckTest, AnEmptyVersionTextLetsTheOtherChecksDecide) {
    sim::Appliance a = WithProgram();
    // Build 5564 would block if the key were there, as the earlier tests show. The missing key is
    // logged and the run passes with "yes" and 0.
    a.system["buildnumber"] = "5564";
    auto out = RunPrecheck(WithStrings(a, "confirm_continue=\"CONTINUE?\"\n"), {}, [](int status) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ReadFileText(kAnswer), Answer("yes", ""));
    });
    EXPECT_TRUE(LoggedContaining(out, "Failed to find key")) << out.Describe();
    EXPECT_FALSE(Logged(out, "Version not enough")) << out.Describe();
}

// ---- Packages the new release drops, and room for the package archives ----

const std::vector<std::string> kIncompatibleIds = {"MediaIndexer", "PhotoGallery", "AudioServer",
                                                   "VideoLibrary", "DownloadCenter", "MailServer",
                                                   "CloudSync", "DirectoryServer", "VirusScanner",
                                                   "SurveillanceRecorder"};
// The display names line up index by index with kIncompatibleIds, and they are the names the
// program lists in its reason.
const std::vector<std::string> kIncompatibleNames = {"Media Indexer", "Photo Gallery", "Audio Server",
                                                     "Video Library", "Download Center", "Mail Server",
                                                     "Cloud Sync", "Directory Server", "Virus Scanner",
                                                     "Surveillance Recorder"};

// The items are joined in vector order. The "in table order" case expects this order whatever
// order the packages were enabled in.
std::string AllIncompatibleItems() {
    std::string items;
    for (const auto &name : kIncompatibleNames) items += Item(name);
    return items;
}

// `change` may edit the appliance before it becomes a scenario, or add files to a separate
// scenario, which is appended afterwards.
struct ReasonCase {
    const char *name;
    std::vector<std::string> enabled;  // package ids
    std::vector<sim::Volume> volumes;
    std::string reason;
    std::function<void(sim::Appliance &, sim::Scenario &)> change = {};
};

TEST(PrecheckTest, InformsAboutPackagesAndSpace) {
    // The default patch's packages take 1000 KB, so 2000 KB are needed.
    const std::vector<sim::Volume> roomy = {{"/volume1", 64ull * kMiB}};
    // A 1 MiB volume has less free space than the 2000 KB needed. A 64 MiB volume has enough.
    const std::vector<sim::Volume> small = {{"/volume1", 1ull * kMiB}};
    const std::string never = "NEVER:" + Item("Legacy Backup") + "<br>";
    // The reason is built as an INCOMPATIBLE section, then a NEVER section, each a list followed
    // by "<br>". After them comes "FULL" when space is short, and then "<br>CONTINUE?". The "both
    // kinds" case enables CloudSync before MediaIndexer, yet Media Indexer is listed first.
    // Volumes that are missing, USB only or read-only give no FULL. One roomy internal volume is
    // enough. can_continue is "yes" in every case.
    const ReasonCase cases[] = {
        {"nothing to say", {}, roomy, ""},
        {"one package never supported", {"LegacyBackup"}, roomy, never + "<br>CONTINUE?"},
        {"both never supported, the gate's last row first",
         {"LegacyBackup", "RemoteBackupServer"},
         roomy,
         "NEVER:" + Item("Remote Backup Server") + Item("Legacy Backup") + "<br><br>CONTINUE?"},
        {"every incompatible package, in table order",
         kIncompatibleIds,
         roomy,
         "INCOMPATIBLE:" + AllIncompatibleItems() + "<br><br>CONTINUE?"},
        {"both kinds",
         {"LegacyBackup", "CloudSync", "MediaIndexer"},
         roomy,
         "INCOMPATIBLE:" + Item("Media Indexer") + Item("Cloud Sync") + "<br>" + never + "<br>CONTINUE?"},
        {"no room on the only internal volume", {}, small, "FULL<br>CONTINUE?"},
        {"a package and no room", {"LegacyBackup"}, small, never + "FULL<br>CONTINUE?"},
        {"no data volume at all", {}, {}, ""},
        {"only a USB volume", {}, {{"/volumeUSB1", 1ull * kMiB}}, ""},
        {"the only internal volume read-only", {}, {{"/volume1", 1ull * kMiB, true}}, ""},
        {"a roomy USB volume does not count", {}, {{"/volumeUSB1", 64ull * kMiB}, {"/volume1", 1ull * kMiB}},
         "FULL<br>CONTINUE?"},
        {"any roomy internal volume will do", {}, {{"/volume1", 1ull * kMiB}, {"/volume2", 64ull * kMiB}}, ""},
        {"an enabled marker that is a directory does not count",
         {},
         roomy,
         "",
         [](sim::Appliance &, sim::Scenario &s) { s.files.push_back({"/var/packages/LegacyBackup/enabled/x", ""}); }},
        {"packages count beyond the gate's last blocking build",
         {"LegacyBackup"},
         roomy,
         never + "<br>CONTINUE?",
         [](sim::Appliance &a, sim::Scenario &) { a.system["buildnumber"] = "7278"; }},
        {"space counts beyond the gate's last checking build",
         {},
         small,
         "FULL<br>CONTINUE?",
         [](sim::Appliance &a, sim::Scenario &) { a.system["buildnumber"] = "9000"; }},
        {"from build 5565 on",
         {"LegacyBackup"},
         roomy,
         never + "<br>CONTINUE?",
         [](sim::Appliance &a, sim::Scenario &) { a.system["buildnumber"] = "5565"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Appliance a = WithProgram();
        a.volumes = c.volumes;
        sim::Scenario extra;
        // The change runs before WithStrings turns the appliance into a scenario, so its edits to
        // the appliance are part of the run.
        if (c.change) c.change(a, extra);
        sim::Scenario s = WithStrings(a);
        s.files.insert(s.files.end(), extra.files.begin(), extra.files.end());
        for (const auto &id : c.enabled) Enable(s, id);
        // Exit status 62 here means there is something to tell the user, not a block: the answer
        // still says can_continue=yes.
        const int expected = c.reason.empty() ? 0 : 62;
        auto out = RunPrecheck(s, {}, [&](int status) {
            EXPECT_EQ(status, expected);
            EXPECT_EQ(ReadFileText(kAnswer), Answer("yes", c.reason));
        });
        EXPECT_EQ(Logged(out, "Inform user or block update flow"), expected != 0) << out.Describe();
        bool full = c.reason.find("FULL") != std::string::npos;
        // The space check runs and logs its result in every case, including those with no data
        // volume at all.
        EXPECT_TRUE(Logged(out, full ? "CheckPackageSizeFullVolume, err=-1" : "CheckPackageSizeFullVolume, err=0"))
            << out.Describe();
    }
}

// The need is more than twice the package archives: free space of exactly
// that much is too little, one KB less of need is enough.
TEST(PrecheckTest, FreeSpaceOfExactlyTheNeedIsTooLittle) {
    sim::Appliance a = WithProgram();
    a.volumes = {{"/volume1", 8ull * kMiB}};
    tarqtest::RunSandboxed(WithStrings(a), [&] {
        const long long freeKB = static_cast<long long>(TARQFSGetFSAvailSize("/volume1") / 1024);
        // freeKB has to be above 2 so that freeKB / 2 - 1 stays positive.
        ASSERT_GT(freeKB, 2);
        ASSERT_EQ(freeKB % 2, 0);  // free space comes in 4 KB pages
        // Each call rewrites the package size and runs the program again in the same sandbox. For
        // example, 7000 KB free: 3500 needs 7000 and gives FULL, while 3499 needs 6998 and passes.
        auto precheck = [&](long long packageKB) {
            // The copy keeps `a.patch` unchanged between the two calls.
            sim::Appliance sized = a;
            sized.patch["packageextractsize"] = std::to_string(packageKB);
            // trunc replaces the whole patch VERSION file, so the second call does not see the
            // first call's size.
            std::ofstream(a.updateDir + "/VERSION", std::ios::trunc) << sim::KeyValueText(sized.patch);
            pid_t child = fork();
            if (child == 0) {
                // Exit status 127 marks a failed execl.
                execl("/upd@te/updater", "/upd@te/updater", "-p", static_cast<char *>(nullptr));
                _exit(127);
            }
            int status = 0;
            EXPECT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status));
            return std::make_pair(WEXITSTATUS(status), ReadFileText(kAnswer));
        };
        EXPECT_EQ(precheck(freeKB / 2), std::make_pair(62, Answer("yes", "FULL<br>CONTINUE?")));
        EXPECT_EQ(precheck(freeKB / 2 - 1), std::make_pair(0, Answer("yes", "")));
    });
}

// ---- When the pre-check cannot run ----

TEST(PrecheckTest, GivesUpWithoutAnAnswerWhenItCannotRun) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::function<void(sim::Appliance &)> change;
        bool withStrings;
        // The errorNum values are matched literally as the program logs them.
        std::string log;  // regular expression for the line that tells why
    };
    // Every case must end with 62 and leave no answer file. With "-l ger" the strings exist only
    // under enu, so the ger file is missing.
    const Case cases[] = {
        {"no strings file", {"-p"}, [](sim::Appliance &) {}, false,
         R"(updater_util:\d+ Failed to get strings! /upd@te/texts/enu/strings\[0x[0-9A-F]{4} .*:\d+\])"},
        {"no strings in the chosen language", {"-l", "ger", "-p"}, [](sim::Appliance &) {}, true,
         R"(updater_util:\d+ Failed to get strings! /upd@te/texts/ger/strings\[0x[0-9A-F]{4} .*:\d+\])"},
        {"no system version", {"-p"}, [](sim::Appliance &a) { a.system.clear(); }, true,
         R"(updater_util:\d+ Failed to get system info, errorNum = 6)"},
        {"no patch version", {"-p"}, [](sim::Appliance &a) { a.hasPatchVersion = false; }, true,
         R"(updater_util:\d+ Failed to get patch info, errorNum = 7)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Appliance a = WithProgram();
        c.change(a);
        // Without strings, the scenario has no translation file at all.
        sim::Scenario s = c.withStrings ? WithStrings(a) : a.ToScenario();
        Invocation how;
        how.args = c.args;
        // An earlier pre-check's answer must not be taken for this one's.
        how.prepare = [] {
            // A stale answer is planted first. Its absence after the run shows that the program
            // removed it even though it gave up.
            std::ofstream(kAnswer) << Answer("yes", "");
        };
        auto out = RunPrecheck(s, how, [](int status) {
            EXPECT_EQ(status, 62);
            // access failing with F_OK means that no answer file exists at the path.
            EXPECT_NE(access(kAnswer, F_OK), 0);
        });
        EXPECT_TRUE(HasLogMatching(out, c.log)) << out.Describe();
    }
}

// A program called without a directory part finds its texts and its patch
// in the working directory.
TEST(PrecheckTest, FindsItsTextsInTheWorkingDirectoryWhenCalledByName) {
    sim::Appliance a = WithProgram();
    sim::Scenario s = WithStrings(a);
    Enable(s, "LegacyBackup");
    Invocation how;
    // argv0 has no directory part. The binary is still started by its absolute path, so only the
    // name the program sees changes.
    how.argv0 = "updater";
    how.workDir = "/upd@te";
    RunPrecheck(s, how, [](int status) {
        EXPECT_EQ(status, 62);
        // The NEVER section proves that both the strings file and the package markers were found
        // from /upd@te.
        EXPECT_EQ(ReadFileText(kAnswer), Answer("yes", "NEVER:" + Item("Legacy Backup") + "<br><br>CONTINUE?"));
    });
}

// The answer lies in "/tmp", where anyone may leave a link under its name:
// the program, running as root, must neither write through it nor create
// its target, and the user interface must read this run's answer.
TEST(PrecheckTest, DoesNotFollowALinkLeftAtTheAnswer) {
    const std::string precious = "keep: these bytes\n";
    struct Case {
        const char *name;
        const char *target;
        const char *build;
        std::string answer;
    };
    // Build 5644 passes the version gate and 5564 is blocked, so both the passing and the blocking
    // paths write the answer through a planted link. The dangling link's target does not exist and
    // must stay that way.
    const Case cases[] = {
        {"a link to a file", "/etc.defaults/precious", "5644", Answer("yes", "")},
        {"a dangling link", "/etc.defaults/made-by-root", "5644", Answer("yes", "")},
        {"a link to a file, blocked system", "/etc.defaults/precious", "5564",
         Answer("no", "Upgrade to HXT 5.2-5565 first.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Appliance a = WithProgram();
        a.system["buildnumber"] = c.build;
        sim::Scenario s = WithStrings(a);
        s.files.push_back({"/etc.defaults/precious", precious, 0600});
        Invocation how;
        // The link is planted at the answer path before the program starts. If symlink fails,
        // RunPrecheck sees the fatal failure and skips the run.
        how.prepare = [&] { ASSERT_EQ(symlink(c.target, kAnswer), 0); };
        RunPrecheck(s, how, [&](int) {
            struct stat st;
            // lstat examines the path itself, not a link target, so the link must have been
            // replaced by a regular file.
            ASSERT_EQ(lstat(kAnswer, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(ReadFileText(kAnswer), c.answer);
            EXPECT_EQ(ReadFileText("/etc.defaults/precious"), precious);
            ASSERT_EQ(stat("/etc.defaults/precious", &st), 0);
            // The target's permission bits must still be 0600, as the scenario created them.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_NE(access("/etc.defaults/made-by-root", F_OK), 0);
        });
    }
}

}  // namespace
