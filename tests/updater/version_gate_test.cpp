/*
 * Tests the updater's version gate, UPDTVersionCheck, and its dotted-version comparator,
 * UPDTVersionStringCompare. Each gate test builds a system record and a patch record with the
 * helpers below. It runs the call inside tarqtest::RunSandboxed, sometimes with planted package
 * markers or files. It then checks the return value, the error out-parameter, the message file,
 * the update log and the lines logged under the "updater" tag. Several cases combine conditions
 * that would each refuse the upgrade, so the expected error and log show which check answers
 * first.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_test.h"
#include "test_util.h"
#include "updater.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tarqtest::ReadFileText;

// Exact HTML head of the message written when enabled blocked packages refuse the upgrade. The
// tests append the display names joined by "<br>" and compare whole files, so this must match the
// gate's text character for character.
constexpr char kBlockedPrefix[] =
    "<span style=\"color:red\">The following installed packages are not supported in HXT 6.0. You must "
    "uninstall/disable the packages below before upgrading to HXT 6.0.</span><br><br>";

// Texts the sandboxed run logged under the "updater" tag; the tests compare them in order and by
// count.
std::vector<std::string> GateLog(const sim::Outcome &outcome) { return tarqtest::LogTexts(outcome, "updater"); }

template <typename... Parts>
std::string Text(const Parts &...parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

// Builds a system record whose versioncode follows 100 * major + minor % 100, so System(5, 2, ...)
// has 502 and System(4, 99, ...) has 499. buildphase is always 3, which shows up in the
// four-number log name 6.1.3.7300. An empty product leaves productversion empty.
UPDT_SYS_INFO System(int major, int minor, int build, const char *product = "6.1") {
    UPDT_SYS_INFO info{};
    info.majorversion = major;
    info.minorversion = minor;
    info.versioncode = 100 * major + minor % 100;
    info.buildnumber = build;
    info.buildphase = 3;
    snprintf(info.productversion, sizeof info.productversion, "%s", product);
    snprintf(info.unique, sizeof info.unique, "tarq_armv7_ds214");
    snprintf(info.os_name, sizeof info.os_name, "HXT");
    return info;
}

// Patch record for the same model string as System. Its minor is always 2, so versioncode is 100 *
// major + 2, which is 602 for major 6.
UPDT_PATCH_VERSION Patch(int major, int build, const char *product = "6.2") {
    UPDT_PATCH_VERSION patch{};
    snprintf(patch.unique, sizeof patch.unique, "tarq_armv7_ds214");
    snprintf(patch.productversion, sizeof patch.productversion, "%s", product);
    patch.majorversion = major;
    patch.minorversion = 2;
    patch.buildnumber = build;
    patch.versioncode = 100 * major + 2;
    return patch;
}

// Expected message-file content: one line of the form UPDT_MESSAGE_KEY="text" ending in a newline.
std::string Message(const std::string &text) { return std::string(UPDT_MESSAGE_KEY) + "=\"" + text + "\"\n"; }

// Path whose presence as a regular file marks the blocked package at this table row as enabled.
std::string EnabledMarker(int row) {
    return std::string("/var/packages/") + gBlockedPackages[row].id + "/enabled";
}

// A system whose packages of the given rows are enabled.
sim::Scenario WithEnabled(const std::vector<int> &rows) {
    sim::Scenario s;
    for (int row : rows) s.files.push_back({EnabledMarker(row), ""});
    return s;
}

// True when stat succeeds, whatever the file type; used to assert that the message file or update
// log was or was not created.
bool Exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// The update log holds exactly one dated line with this text.
void ExpectOneUpdateLogLine(const std::string &text) {
    // The whole log must match, so a second line or a missing final newline fails. The regex wants
    // a yyyy/mm/dd hh:mm:ss stamp and a tab, then the text with every dot escaped, so "6.1.7300"
    // matches only literal dots.
    std::string log = ReadFileText(UPDT_LOG_PATH);
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t)" + std::regex_replace(text, std::regex(R"([.])"), R"(\.)") +
                    "\n");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
}

// ---- Arguments and majors

TEST(VersionCheckTest, RefusesNullArgumentsWithoutWritingTheError) {
    auto outcome = tarqtest::RunSandboxed({}, [] {
        UPDT_SYS_INFO system = System(6, 1, 7300);
        UPDT_PATCH_VERSION patch = Patch(6, 7321);
        // -77 is a sentinel: it is still there afterwards only if no call wrote the error.
        int error = -77;
        EXPECT_EQ(UPDTVersionCheck(nullptr, &patch, 0, 0, &error), -1);
        EXPECT_EQ(UPDTVersionCheck(&system, nullptr, 0, 0, &error), -1);
        EXPECT_EQ(UPDTVersionCheck(&system, &patch, 0, 0, nullptr), -1);
        EXPECT_EQ(error, -77);
        EXPECT_FALSE(Exists(UPDT_LOG_PATH));
    });
    // One "bad parameters" line per refused call, three in all.
    EXPECT_THAT(GateLog(outcome), ElementsAre("bad parameters", "bad parameters", "bad parameters"));
}

TEST(VersionCheckTest, RefusesMajorsBelowTwo) {
    struct Case {
        int systemMajor;
        int patchMajor;
        int netInstall;
    };
    // A major below two on either side refuses, with or without a network install.
    for (const Case &c : {Case{1, 6, 0}, Case{6, 1, 0}, Case{1, 6, 1}}) {
        SCOPED_TRACE(testing::Message() << c.systemMajor << " -> " << c.patchMajor << " net " << c.netInstall);
        // Old build and blocked package too: the major decides first.
        auto outcome = tarqtest::RunSandboxed(WithEnabled({0}), [&] {
            UPDT_SYS_INFO system = System(c.systemMajor, 0, 5000);
            UPDT_PATCH_VERSION patch = Patch(c.patchMajor, 7321);
            int error = 0;
            EXPECT_EQ(UPDTVersionCheck(&system, &patch, c.netInstall, 0, &error), -1);
            // Error 13, with neither file written, even though build 5000 and an enabled blocked
            // package would also refuse.
            EXPECT_EQ(error, 13);
            EXPECT_FALSE(Exists(UPDT_MESSAGE_PATH));
            EXPECT_FALSE(Exists(UPDT_LOG_PATH));
        });
        EXPECT_THAT(GateLog(outcome),
                    ElementsAre(Text("orgMajorVersion=", c.systemMajor, ", patch version: ", c.patchMajor)));
    }
}

// ---- Systems too old for a direct upgrade

TEST(VersionCheckTest, SendsOldBuildsToTheirIntermediateRelease) {
    struct Case {
        int major;
        int minor;
        int versioncode;
        const char *message;
    };
    // Boundary cases, all at build 5564: code 200 goes to 2.1, codes 201 and 402 to 4.3, codes 403
    // and 499 to 5.0, and code 500 to 5.2-5565.
    const std::vector<Case> cases = {
        {2, 0, 200, "Please upgrade to HXT 2.1 first."},
        {2, 1, 201, "Please upgrade to HXT 4.3 first."},
        {4, 2, 402, "Please upgrade to HXT 4.3 first."},
        {4, 3, 403, "Please upgrade to HXT 5.0 first."},
        {4, 99, 499, "Please upgrade to HXT 5.0 first."},
        {5, 0, 500, "Please upgrade to HXT 5.2-5565 first."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.versioncode);
        auto outcome = tarqtest::RunSandboxed({}, [&] {
            UPDT_SYS_INFO system = System(c.major, c.minor, 5564);
            // Guards the helper's arithmetic, so each case really reaches the code it names.
            ASSERT_EQ(system.versioncode, c.versioncode);
            UPDT_PATCH_VERSION patch = Patch(6, 7321);
            int error = 0;
            EXPECT_EQ(UPDTVersionCheck(&system, &patch, 0, 1, &error), -1);
            // Error 20 comes with a written message and no update log, unlike the build refusal's
            // error 10, which writes neither.
            EXPECT_EQ(error, 20);
            EXPECT_EQ(ReadFileText(UPDT_MESSAGE_PATH), Message(c.message));
            EXPECT_FALSE(Exists(UPDT_LOG_PATH));
        });
        // The old-build refusal logs only the system's version code.
        EXPECT_THAT(GateLog(outcome), ElementsAre(Text("orgHXTVersion=", c.versioncode)));
    }
}

TEST(VersionCheckTest, ReplacesAnEarlierMessageAndKeepsOtherKeys) {
    sim::Scenario s;
    // An unrelated key comes before a stale message line from an earlier run.
    s.files.push_back({UPDT_MESSAGE_PATH, "other=\"kept\"\nextramsg=\"from an earlier run\"\n"});
    tarqtest::RunSandboxed(s, [] {
        UPDT_SYS_INFO system = System(5, 2, 5000);
        UPDT_PATCH_VERSION patch = Patch(6, 7321);
        int error = 0;
        EXPECT_EQ(UPDTVersionCheck(&system, &patch, 0, 0, &error), -1);
        // System 5.2 gives code 502, which is refused like code 500. The unrelated key stays
        // first, the stale line is gone and the new message follows.
        EXPECT_EQ(ReadFileText(UPDT_MESSAGE_PATH),
                  "other=\"kept\"\n" + Message("Please upgrade to HXT 5.2-5565 first."));
    });
}

TEST(VersionCheckTest, AFailedMessageWriteIsLoggedAndStillRefuses) {
    auto outcome = tarqtest::RunSandboxed({}, [] {
        // Remounts /tmp as a read-only tmpfs inside the sandbox, so the message write fails.
        ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, "mode=01777"), 0) << strerror(errno);
        UPDT_SYS_INFO system = System(5, 2, 5000);
        UPDT_PATCH_VERSION patch = Patch(6, 7321);
        int error = 0;
        EXPECT_EQ(UPDTVersionCheck(&system, &patch, 0, 0, &error), -1);
        EXPECT_EQ(error, 20);
    });
    // The failed write adds a second log line, while the result and error 20 are unchanged.
    EXPECT_THAT(GateLog(outcome),
                ElementsAre("orgHXTVersion=502", StartsWith("Failed to VORNFileSetKeyValue[0x0900 file_set_key_value:")));
}

TEST(VersionCheckTest, NetworkInstallLeavesOldBuildsAndPackagesToTheBuildComparison) {
    struct Case {
        int systemBuild;
        int patchBuild;
        int result;
    };
    // Build 5000 is below the direct-upgrade line, 6000 has a blocked package.
    for (const Case &c : {Case{5000, 7321, 0}, Case{5000, 5000, 0}, Case{6000, 5999, -1}}) {
        SCOPED_TRACE(testing::Message() << c.systemBuild << " -> " << c.patchBuild);
        auto outcome = tarqtest::RunSandboxed(WithEnabled({0}), [&] {
            UPDT_SYS_INFO system = System(5, 2, c.systemBuild);
            UPDT_PATCH_VERSION patch = Patch(6, c.patchBuild);
            int error = -77;
            // With netInstall set, build 5000 and the enabled package no longer refuse. Equal
            // builds pass as well, so only the lower patch build 5999 against 6000 returns -1,
            // with error 10.
            EXPECT_EQ(UPDTVersionCheck(&system, &patch, 1, 0, &error), c.result);
            EXPECT_EQ(error, c.result == 0 ? -77 : 10);
            // The build refusal writes no message in any of these cases.
            EXPECT_FALSE(Exists(UPDT_MESSAGE_PATH));
        });
        EXPECT_THAT(GateLog(outcome), ElementsAre(Text("orgBuildNumber = ", c.systemBuild,
                                                                  ", newBuildNumber=", c.patchBuild)));
    }
}

// ---- Blocked packages

TEST(VersionCheckTest, EnabledBlockedPackagesRefuseTheBand) {
    struct Case {
        int systemBuild;
        std::vector<int> rows;
        std::string names;
    };
    // Builds 5565 and 7277 sit at the edges of the band the tests show, and 6000 lies inside it.
    // Rows 11, 0 and 5 are planted out of order to show the message lists the packages in table
    // order.
    const std::vector<Case> cases = {
        {7277, {4}, gBlockedPackages[4].displayName},
        {5565, {4}, gBlockedPackages[4].displayName},
        // Table order, whatever order the markers were made in.
        {6000,
         {11, 0, 5},
         std::string(gBlockedPackages[0].displayName) + "<br>" + gBlockedPackages[5].displayName + "<br>" +
             gBlockedPackages[11].displayName},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.names);
        auto outcome = tarqtest::RunSandboxed(WithEnabled(c.rows), [&] {
            UPDT_SYS_INFO system = System(6, 1, c.systemBuild);
            UPDT_PATCH_VERSION patch = Patch(6, 7321);
            int error = 0;
            EXPECT_EQ(UPDTVersionCheck(&system, &patch, 0, 1, &error), -1);
            EXPECT_EQ(error, 20);
            EXPECT_EQ(ReadFileText(UPDT_MESSAGE_PATH), Message(kBlockedPrefix + c.names));
            EXPECT_FALSE(Exists(UPDT_LOG_PATH));
        });
        // This refusal logs nothing under "updater", unlike the major, old-build and
        // build-comparison paths.
        EXPECT_THAT(GateLog(outcome), IsEmpty());
    }
}

TEST(VersionCheckTest, NamesEveryBlockedPackage) {
    std::vector<int> rows;
    std::string names;
    // Every table row is enabled. The expected names are joined by "<br>" with nothing before the
    // first.
    for (int row = 0; row < kBlockedPackageCount; ++row) {
        rows.push_back(row);
        names += std::string(row == 0 ? "" : "<br>") + gBlockedPackages[row].displayName;
    }
    tarqtest::RunSandboxed(WithEnabled(rows), [&] {
        UPDT_SYS_INFO system = System(6, 1, 7000);
        UPDT_PATCH_VERSION patch = Patch(6, 7321);
        int error = 0;
        EXPECT_EQ(UPDTVersionCheck(&system, &patch, 0, 0, &error), -1);
        EXPECT_EQ(error, 20);
        EXPECT_EQ(ReadFileText(UPDT_MESSAGE_PATH), Message(kBlockedPrefix + names));
    });
}

TEST(VersionCheckTest, OnlyAnEnabledFileCountsAndOnlyInTheBand) {
    struct Case {
        const char *name;
        int systemBuild;
        std::function<void()> prepare;
    };
    // Each case plants something that looks like an enabled package, yet the check must pass. The
    // cases are a directory named enabled, a package directory without a marker, a marker under a
    // name not in the table, and a real marker at build 7278, one above the band.
    const std::vector<Case> cases = {
        {"marker is a directory", 6000,
         [] {
             // The scenario is empty, so the package directory must be made before its marker.
             ASSERT_EQ(mkdir((std::string("/var/packages/") + gBlockedPackages[0].id).c_str(), 0755), 0);
             ASSERT_EQ(mkdir(EnabledMarker(0).c_str(), 0755), 0);
         }},
        {"package without marker", 6000,
         [] { ASSERT_EQ(mkdir((std::string("/var/packages/") + gBlockedPackages[0].id).c_str(), 0755), 0); }},
        {"marker of another package", 6000,
         [] {
             ASSERT_EQ(mkdir("/var/packages/Unrelated", 0755), 0);
             ASSERT_EQ(close(creat("/var/packages/Unrelated/enabled", 0644)), 0);
         }},
        {"build above the band", 7278, [] {
             ASSERT_EQ(mkdir((std::string("/var/packages/") + gBlockedPackages[4].id).c_str(), 0755), 0);
             ASSERT_EQ(close(creat(EnabledMarker(4).c_str(), 0644)), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tarqtest::RunSandboxed({}, [&] {
            c.prepare();
            UPDT_SYS_INFO system = System(6, 1, c.systemBuild);
            UPDT_PATCH_VERSION patch = Patch(6, 7321);
            int error = -77;
            // Passing returns 0, leaves the error sentinel alone and writes no message.
            EXPECT_EQ(UPDTVersionCheck(&system, &patch, 0, 0, &error), 0);
            EXPECT_EQ(error, -77);
            EXPECT_FALSE(Exists(UPDT_MESSAGE_PATH));
        });
    }
}

// ---- Build comparison and the update-log line

TEST(VersionCheckTest, PatchBuildMustBeNewerOnAnInstalledSystem) {
    struct Case {
        int systemBuild;
        int patchBuild;
        int netInstall;
        int onDisk;
        int result;
    };
    // With both flags off, an equal build is refused. Setting either flag lets an equal build
    // through, but a lower patch build is refused even with both set.
    const std::vector<Case> cases = {
        {5565, 5565, 0, 0, -1},  // same build, installed system
        {5565, 5565, 0, 1, 0},   // same build, system on disk
        {5565, 5565, 1, 0, 0},   // same build, network install
        {5565, 5566, 0, 0, 0},
        {7300, 7299, 0, 1, -1},
        {7300, 7299, 1, 1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.systemBuild << " -> " << c.patchBuild << " net " << c.netInstall
                                        << " disk " << c.onDisk);
        auto outcome = tarqtest::RunSandboxed({}, [&] {
            UPDT_SYS_INFO system = System(6, 1, c.systemBuild);
            UPDT_PATCH_VERSION patch = Patch(6, c.patchBuild);
            int error = -77;
            EXPECT_EQ(UPDTVersionCheck(&system, &patch, c.netInstall, c.onDisk, &error), c.result);
            EXPECT_EQ(error, c.result == 0 ? -77 : 10);
            // The update log exists exactly when the check passes.
            EXPECT_EQ(Exists(UPDT_LOG_PATH), c.result == 0);
            EXPECT_FALSE(Exists(UPDT_MESSAGE_PATH));
        });
        // The build comparison is logged on both outcomes, with the system build first.
        EXPECT_THAT(GateLog(outcome), ElementsAre(Text("orgBuildNumber = ", c.systemBuild,
                                                                  ", newBuildNumber=", c.patchBuild)));
    }
}

TEST(VersionCheckTest, LogsTheUpgradeInTheUpdateLog) {
    struct Case {
        const char *systemProduct;
        const char *patchProduct;
        const char *line;
    };
    // The patch side is always productversion, a dot and the build. An empty patch productversion
    // therefore yields ".7321", with no fallback like the system side's.
    const std::vector<Case> cases = {
        {"6.1", "6.2", "Upgrade from version 6.1.7300 to version 6.2.7321"},
        // Without a product version the system is named by its four numbers.
        {"", "6.2", "Upgrade from version 6.1.3.7300 to version 6.2.7321"},
        {"", "", "Upgrade from version 6.1.3.7300 to version .7321"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        tarqtest::RunSandboxed({}, [&] {
            UPDT_SYS_INFO system = System(6, 1, 7300, c.systemProduct);
            UPDT_PATCH_VERSION patch = Patch(6, 7321, c.patchProduct);
            int error = -77;
            // ASSERT, because after a refusal there would be no log line to match.
            ASSERT_EQ(UPDTVersionCheck(&system, &patch, 0, 0, &error), 0);
            EXPECT_EQ(error, -77);
            ExpectOneUpdateLogLine(c.line);
        });
    }
}

// ---- UPDTVersionStringCompare

TEST(VersionStringCompareTest, OrdersDottedVersions) {
    struct Case {
        const char *a;
        const char *b;
        int result;
    };
    // Sixteen "1"s and fifteen dots make 31 characters. Appending ".2" changes only what lies past
    // the 31st character, so the pair compares equal.
    const std::string thirtyOne = "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1";
    ASSERT_EQ(thirtyOne.size(), 31u);
    const std::string longer = thirtyOne + ".2";
    // Null on either side gives 0, and empty ranks below non-empty. Numbers compare by value, so
    // 5.10 is above 5.9. Word components compare without regard to case and order alpha, beta, rc,
    // x, all below 0. A trailing dot equals both "5.2" and "5.2.0", while "5.2" ranks below
    // "5.2.0".
    const std::vector<Case> cases = {
        {nullptr, "1", 0},
        {"1", nullptr, 0},
        {"", "", 0},
        {"", "1", -1},
        {"1", "", 1},
        {"5.2", "5.2", 0},
        {"5.10", "5.9", 1},
        {"5.9", "5.10", -1},
        {"6.0-rc", "6.0", 0},  // "0-rc" reads as 0: only a whole component is a word
        {"6.0", "6.0-rc", 0},
        {"1.rc", "1.beta", 1},
        {"1.alpha", "1.beta", -1},
        {"1.0", "1.rc", 1},
        {"1.RC", "1.rc", 0},
        {"1.Alpha", "1.x", -1},
        {"5.2", "5.2.0", -1},
        {"5.2.", "5.2.0", 0},
        {"5.2.", "5.2", 0},
        {"5.2.0", "5.2", 1},
        {"5.2.", "5.2.1", -1},
        {"5.2.1", "5.2.", 1},
        {"6", "5.9", 1},
        {thirtyOne.c_str(), longer.c_str(), 0},  // texts are cut to 31 characters
        // Components are read as the appliance's 32-bit long: beyond its
        // range they stop at its limits and compare equal.
        {"2147483647", "2147483648", 0},
        {"5.2147483648", "5.2147483647", 0},
        {"5.9999999999", "5.2147483647", 0},
        {"2147483646", "2147483647", -1},
        {"5.2147483647", "5.2147483646", 1},
        {"-2147483648", "-2147483649", 0},
        {"-2147483647", "-2147483648", 1},
        {"-2147483649", "-2147483647", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)"));
        // Each result must be exactly -1, 0 or 1.
        EXPECT_EQ(UPDTVersionStringCompare(c.a, c.b), c.result);
    }
}

}  // namespace
