/*
 * Tests the two version readers. UPDTSysInfoGet reads an installed system under a root, and
 * UPDTPatchVersionGet reads a patch directory's VERSION file. Each test writes key=value files
 * into a sandbox scenario with KeyFile, often changing a single key with With. It runs the reader
 * inside tarqtest::RunSandboxed and checks the return value, the error out-parameter, the filled
 * record and the lines logged under "updater_util". Failure cases start from a record filled with
 * a marker byte and compare it byte for byte afterwards, which pins which failures leave the
 * record untouched and which still hand it back.
 */
#include <gmock/gmock.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox_test.h"
#include "updater.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keys of a key=value file, in the order written. A key set to nullopt is
// left out; one set to "" is written as a line without a value.
using Keys = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Returns a copy with the key changed in place, keeping its position, or appended if absent.
// Setting nullopt keeps the entry but KeyFile drops it, so With(k, "unique", std::nullopt) removes
// unique from the written file.
Keys With(Keys keys, const std::string &key, std::optional<std::string> value) {
    for (auto &entry : keys) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return keys;
        }
    }
    keys.emplace_back(key, std::move(value));
    return keys;
}

std::string KeyFile(const Keys &keys) {
    std::string text;
    for (const auto &[key, value] : keys) {
        if (!value) continue;
        // A non-empty value is quoted, and an empty one gives a bare line: {"minorversion", ""}
        // writes "minorversion=\n".
        text += value->empty() ? key + "=\n" : key + "=\"" + *value + "\"\n";
    }
    return text;
}

// Texts logged under the "updater_util" tag, compared in order and by count.
std::vector<std::string> UtilLog(const sim::Outcome &outcome) { return tarqtest::LogTexts(outcome, "updater_util"); }

const Keys kSysConf = {{"unique", "tarq_armv7_ds214"}, {"os_name", "HXT"}};
// Major 6 and minor 2 give versioncode 602 in the record.
const Keys kSysVersion = {{"majorversion", "6"},
                          {"minorversion", "2"},
                          {"buildphase", "3"},
                          {"productversion", "6.2"},
                          {"buildnumber", "7321"}};
// extractsize 5000000000 is above 2^32, so reading it back checks that nothing is lost in the size
// field.
const Keys kPatchVersion = {{"unique", "tarq_armv7_ds214"},
                            {"majorversion", "6"},
                            {"minorversion", "2"},
                            {"buildphase", "1"},
                            {"productversion", "6.2.1"},
                            {"buildnumber", "7390"},
                            {"extractsize", "5000000000"},
                            {"packageextractsize", "204800"},
                            {"indexdbextractsize", "1024"},
                            {"tarqhdpackimgextractsize", "77"}};

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kPatchFile[] = "/volume1/upd@te/VERSION";
// The readers' file names as they log them: "%s/%s" of the root "/" and the
// absolute name.
constexpr char kConfName[] = "///etc.defaults/tarqinfo.conf";
constexpr char kVersionName[] = "///etc.defaults/VERSION";

// An installed system under root, with its two files unless left out.
sim::Scenario System(const std::optional<Keys> &conf, const std::optional<Keys> &version,
                     const std::string &root = "/") {
    // A root of "/" maps to an empty prefix, so the paths start at /etc.defaults. Any other root
    // is prefixed as given.
    std::string base = root == "/" ? "" : root;
    sim::Scenario s;
    if (conf) s.files.push_back({base + "/etc.defaults/tarqinfo.conf", KeyFile(*conf)});
    if (version) s.files.push_back({base + "/etc.defaults/VERSION", KeyFile(*version)});
    return s;
}

sim::Scenario Patch(const Keys &version, mode_t mode = 0644) {
    sim::Scenario s;
    // The mode lets a test drop read bits from the patch's VERSION file.
    s.files.push_back({kPatchFile, KeyFile(version), mode});
    return s;
}

// A record that no reader would produce, to see whether a call touched it.
UPDT_SYS_INFO MarkedSysInfo() {
    UPDT_SYS_INFO info;
    // Every byte, padding included, gets the same fill, so a later memcmp shows whether a reader
    // wrote anything.
    memset(&info, 0x5a, sizeof info);
    return info;
}

UPDT_PATCH_VERSION MarkedPatchVersion() {
    UPDT_PATCH_VERSION version;
    memset(&version, 0x5a, sizeof version);
    return version;
}

// ---- UPDTSysInfoGet

TEST(SysInfoGetTest, FillsTheRecordFromEitherRoot) {
    // A subdirectory root must yield the same values as "/", with the files planted under that
    // root.
    for (const std::string root : {"/", "/tmpRoot"}) {
        SCOPED_TRACE(root);
        auto outcome = tarqtest::RunSandboxed(System(kSysConf, kSysVersion, root), [&] {
            UPDT_SYS_INFO info{};
            int error = -77;
            ASSERT_EQ(UPDTSysInfoGet(root.c_str(), &info, &error), 0);
            EXPECT_EQ(error, -77);
            EXPECT_EQ(info.majorversion, 6);
            EXPECT_EQ(info.minorversion, 2);
            EXPECT_EQ(info.versioncode, 602);
            EXPECT_EQ(info.buildnumber, 7321);
            EXPECT_EQ(info.buildphase, 3);
            EXPECT_STREQ(info.productversion, "6.2");
            EXPECT_STREQ(info.unique, "tarq_armv7_ds214");
            EXPECT_STREQ(info.os_name, "HXT");
        });
        // A successful read logs nothing.
        EXPECT_THAT(UtilLog(outcome), IsEmpty());
    }
}

TEST(SysInfoGetTest, ValuesFillTheirFieldsToTheLastCharacter) {
    // Each value is the longest the tests accept: 128 characters of unique, 32 of productversion,
    // 8 of os_name, four digits of majorversion and eight of buildnumber. One more fails in the
    // later tests.
    const std::string unique(128, 'u');
    const std::string product(32, 'p');
    Keys conf = With(With(kSysConf, "unique", unique), "os_name", "Abcdefgh");
    Keys version = With(With(kSysVersion, "productversion", product), "buildphase", std::string(16, '9'));
    version = With(With(version, "majorversion", "9999"), "buildnumber", "99999999");
    tarqtest::RunSandboxed(System(conf, version), [&] {
        UPDT_SYS_INFO info{};
        int error = 0;
        ASSERT_EQ(UPDTSysInfoGet("/", &info, &error), 0);
        // Comparing as std::string requires the field to end exactly after all 128 characters.
        EXPECT_EQ(unique, info.unique);
        EXPECT_EQ(product, info.productversion);
        EXPECT_STREQ(info.os_name, "Abcdefgh");
        EXPECT_EQ(info.majorversion, 9999);
        EXPECT_EQ(info.buildnumber, 99999999);
        // Sixteen digits exceed the field; the appliance's strtol stops at the limit.
        EXPECT_EQ(info.buildphase, INT32_MAX);
    });
}

TEST(SysInfoGetTest, OsNameFallsBackToHxt) {
    // An absent, empty or nine-character os_name falls back to "HXT". None of them logs or fails
    // the read.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "HXT"},       // absent
        {"", "HXT"},                 // present but empty
        {"Abcdefghi", "HXT"},        // nine characters do not fit
        {"TarqOS", "TarqOS"},
    };
    for (const auto &[value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(absent)"));
        // Captured by name: clang 14 cannot capture a structured binding.
        auto outcome = tarqtest::RunSandboxed(System(With(kSysConf, "os_name", value), kSysVersion), [&, &expected = expected] {
            UPDT_SYS_INFO info{};
            int error = 0;
            ASSERT_EQ(UPDTSysInfoGet("/", &info, &error), 0);
            EXPECT_EQ(expected, info.os_name);
        });
        EXPECT_THAT(UtilLog(outcome), IsEmpty());
    }
}

TEST(SysInfoGetTest, ProductVersionIsOptional) {
    struct Case {
        std::optional<std::string> value;
        std::string expected;
        bool logged;
    };
    // An absent productversion leaves the field empty without a log line. With 33 characters the
    // field is also emptied, but a line is logged. 32 characters fit. The read succeeds in every
    // case.
    const std::vector<Case> cases = {
        {std::nullopt, "", false},
        {std::string(33, 'p'), "", true},
        {std::string(32, 'p'), std::string(32, 'p'), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.value_or("(absent)"));
        auto outcome = tarqtest::RunSandboxed(System(kSysConf, With(kSysVersion, "productversion", c.value)), [&] {
            UPDT_SYS_INFO info;
            // Filling with 'x' shows that the reader clears the field rather than leaving it as it
            // was.
            memset(&info, 'x', sizeof info);
            int error = 0;
            ASSERT_EQ(UPDTSysInfoGet("/", &info, &error), 0);
            EXPECT_EQ(c.expected, info.productversion);
            // The keys after productversion are still read.
            EXPECT_EQ(info.buildnumber, 7321);
        });
        if (c.logged) {
            EXPECT_THAT(UtilLog(outcome), ElementsAre(std::string("fail to read porduct version in ") + kVersionName));
        } else {
            EXPECT_THAT(UtilLog(outcome), IsEmpty());
        }
    }
}

TEST(SysInfoGetTest, UnreadableKeysFailWithoutTouchingTheRecord) {
    struct Case {
        const char *name;
        sim::Scenario scenario;
        int error;
        std::string log;
    };
    const std::string company = std::string("fail to read company in ") + kConfName;
    const std::string majorLog = std::string("fail to read major version in ") + kVersionName;
    const std::string minorLog = std::string("fail to read minor version in ") + kVersionName;
    const std::string phaseLog = std::string("fail to read buildphase in ") + kVersionName;
    const std::string buildLog = std::string("fail to read buildnumber in ") + kVersionName;
    // Every tarqinfo.conf failure gives error 8 and the company line. Every VERSION failure gives
    // error 6 and a line for the first bad key. The limits are unique above 128 characters,
    // five-digit major or minor, a 17-digit buildphase and a nine-digit buildnumber.
    const std::vector<Case> cases = {
        {"no tarqinfo.conf", System(std::nullopt, kSysVersion), 8, company},
        {"no unique", System(With(kSysConf, "unique", std::nullopt), kSysVersion), 8, company},
        {"empty unique", System(With(kSysConf, "unique", ""), kSysVersion), 8, company},
        {"unique too long", System(With(kSysConf, "unique", std::string(129, 'u')), kSysVersion), 8, company},
        {"no VERSION", System(kSysConf, std::nullopt), 6, majorLog},
        {"no majorversion", System(kSysConf, With(kSysVersion, "majorversion", std::nullopt)), 6, majorLog},
        {"majorversion too long", System(kSysConf, With(kSysVersion, "majorversion", "10000")), 6, majorLog},
        {"no minorversion", System(kSysConf, With(kSysVersion, "minorversion", std::nullopt)), 6, minorLog},
        {"minorversion too long", System(kSysConf, With(kSysVersion, "minorversion", "10000")), 6, minorLog},
        {"no buildphase", System(kSysConf, With(kSysVersion, "buildphase", std::nullopt)), 6, phaseLog},
        {"buildphase too long", System(kSysConf, With(kSysVersion, "buildphase", std::string(17, '1'))), 6,
         phaseLog},
        {"no buildnumber", System(kSysConf, With(kSysVersion, "buildnumber", std::nullopt)), 6, buildLog},
        {"buildnumber too long", System(kSysConf, With(kSysVersion, "buildnumber", "123456789")), 6, buildLog},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = tarqtest::RunSandboxed(c.scenario, [&] {
            UPDT_SYS_INFO info = MarkedSysInfo();
            const UPDT_SYS_INFO before = info;
            int error = 0;
            EXPECT_EQ(UPDTSysInfoGet("/", &info, &error), -1);
            EXPECT_EQ(error, c.error);
            // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): byte for byte, padding included: the record must be untouched
            EXPECT_EQ(memcmp(&info, &before, sizeof info), 0) << "the record was written";
        });
        // Exactly one line, so the reader stops at the first failure.
        EXPECT_THAT(UtilLog(outcome), ElementsAre(c.log));
    }
}

// One set of raw texts for majorversion, minorversion and buildnumber, shared by both readers'
// tests, with the versioncode, buildnumber and acceptance expected from them.
struct VersionCase {
    const char *major;
    const char *minor;
    const char *build;
    int32_t versioncode;
    int32_t buildnumber;
    bool valid;
};

// Decimal text as strtol reads it, the truncating remainder, and validity.
const std::vector<VersionCase> kVersionCases = {
    {"4", "3", "1", 403, 1, true},
    {"1", "0", "1", 100, 1, true},      // valid here; the gate refuses majors below 2
    {"0", "99", "1", 99, 1, false},
    {"5", "105", "1", 505, 1, true},    // the same code as 5.5
    {"6", "-5", "1", 595, 1, true},     // the remainder keeps the minor's sign
    {"+6", "2abc", "7321x", 602, 7321, true},
    {"6", "2", "0", 602, 0, false},
    {"6", "2", "abc", 602, 0, false},
    {"x6", "2", "1", 2, 1, false},
};

// Worked cases: major 5 with minor 105 gives 500 + 5 = 505. Minor -5 gives 600 + (-5) = 595. "+6"
// and "2abc" read as 6 and 2, giving 602. "x6" reads as 0, giving 2. Major 0 and builds of 0,
// including "abc", are refused.
TEST(SysInfoGetTest, VersionCodeAndValidity) {
    for (const auto &c : kVersionCases) {
        SCOPED_TRACE(std::string(c.major) + " " + c.minor + " " + c.build);
        Keys version = With(With(With(kSysVersion, "majorversion", c.major), "minorversion", c.minor), "buildnumber",
                            c.build);
        auto outcome = tarqtest::RunSandboxed(System(kSysConf, version), [&] {
            UPDT_SYS_INFO info{};
            int error = -77;
            EXPECT_EQ(UPDTSysInfoGet("/", &info, &error), c.valid ? 0 : -1);
            // Invalid numbers give error 6, the same as a VERSION key that cannot be read.
            EXPECT_EQ(error, c.valid ? -77 : 6);
            // An invalid record is still handed back whole.
            EXPECT_EQ(info.versioncode, c.versioncode);
            EXPECT_EQ(info.buildnumber, c.buildnumber);
            EXPECT_STREQ(info.unique, "tarq_armv7_ds214");
            EXPECT_STREQ(info.productversion, "6.2");
        });
        if (c.valid) {
            EXPECT_THAT(UtilLog(outcome), IsEmpty());
        } else {
            // The line lists the raw texts as build, major, minor.
            EXPECT_THAT(UtilLog(outcome), ElementsAre(std::string("bad buildnumber or version of system in [/]: ") +
                                                      c.build + ", " + c.major + ", " + c.minor));
        }
    }
}

TEST(SysInfoGetTest, NeverReadsACutFileName) {
    // With this root the configuration file's name needs 128 characters and
    // its buffer holds 127: cut, it would name the file planted here.
    const std::string root = "/tmp/" + std::string(95, 'r');
    // "/tmp/" plus 95 characters is 100, and "//etc.defaults/tarqinfo.conf" adds 28, giving 128.
    ASSERT_EQ((root + "//etc.defaults/tarqinfo.conf").size(), 128u);
    sim::Scenario s = System(kSysConf, kSysVersion, root);
    // A decoy at the cut name, one character short, holding valid keys.
    s.files.push_back({root + "/etc.defaults/tarqinfo.con", KeyFile(kSysConf)});
    auto outcome = tarqtest::RunSandboxed(s, [&] {
        UPDT_SYS_INFO info{};
        int error = 0;
        EXPECT_EQ(UPDTSysInfoGet(root.c_str(), &info, &error), -1);
        EXPECT_EQ(error, 8);
    });
    // The log shows the cut name, yet the reader fails with error 8 rather than reading the decoy.
    EXPECT_THAT(UtilLog(outcome), ElementsAre("fail to read company in " + root + "//etc.defaults/tarqinfo.con"));
}

// ---- UPDTPatchVersionGet

TEST(PatchVersionGetTest, FillsTheRecord) {
    auto outcome = tarqtest::RunSandboxed(Patch(kPatchVersion), [] {
        UPDT_PATCH_VERSION version{};
        int error = -77;
        // A valid patch leaves the error sentinel alone and fills every field, sizes included.
        ASSERT_EQ(UPDTPatchVersionGet(kPatchDir, &version, &error), 0);
        EXPECT_EQ(error, -77);
        EXPECT_STREQ(version.unique, "tarq_armv7_ds214");
        EXPECT_STREQ(version.productversion, "6.2.1");
        EXPECT_EQ(version.majorversion, 6);
        EXPECT_EQ(version.minorversion, 2);
        EXPECT_EQ(version.buildphase, 1);
        EXPECT_EQ(version.buildnumber, 7390);
        EXPECT_EQ(version.versioncode, 602);
        EXPECT_EQ(version.extractsize, 5000000000LL);  // beyond 32 bits
        EXPECT_EQ(version.packageextractsize, 204800);
        EXPECT_EQ(version.indexdbextractsize, 1024);
        EXPECT_EQ(version.tarqhdpackimgextractsize, 77);
    });
    EXPECT_THAT(UtilLog(outcome), IsEmpty());
}

TEST(PatchVersionGetTest, VersionCodeAndValidity) {
    for (const auto &c : kVersionCases) {
        SCOPED_TRACE(std::string(c.major) + " " + c.minor + " " + c.build);
        Keys version = With(With(With(kPatchVersion, "majorversion", c.major), "minorversion", c.minor),
                            "buildnumber", c.build);
        auto outcome = tarqtest::RunSandboxed(Patch(version), [&] {
            UPDT_PATCH_VERSION patch{};
            int error = -77;
            EXPECT_EQ(UPDTPatchVersionGet(kPatchDir, &patch, &error), c.valid ? 0 : -1);
            // The same texts as the system reader, but an invalid patch gives error 7 and a line
            // naming the patch file.
            EXPECT_EQ(error, c.valid ? -77 : 7);
            EXPECT_EQ(patch.versioncode, c.versioncode);
            EXPECT_EQ(patch.buildnumber, c.buildnumber);
        });
        if (c.valid) {
            EXPECT_THAT(UtilLog(outcome), IsEmpty());
        } else {
            EXPECT_THAT(UtilLog(outcome), ElementsAre(std::string("bad buildnumber or version of patch in [") +
                                                      kPatchFile + "]: " + c.build + ", " + c.major + ", " + c.minor));
        }
    }
}

TEST(PatchVersionGetTest, RefusesAVersionFileThatIsNotAReadableNonEmptyFile) {
    struct Case {
        const char *name;
        sim::Scenario scenario;
        std::function<void()> prepare;
    };
    // The only file here is another one, so the patch directory exists but VERSION does not.
    sim::Scenario bare;
    bare.files.push_back({"/volume1/upd@te/zImage", "kernel"});
    // None of these cases leaves a readable, non-empty regular file at VERSION. Each gives error
    // 7, one line naming the path and an untouched record. Mode 0044 lets group and others read
    // but not the owner.
    const std::vector<Case> cases = {
        {"missing", bare, [] {}},
        {"empty", Patch({}), [] {}},
        {"no owner read bit", Patch(kPatchVersion, 0044), [] {}},
        {"a directory", bare, [] { ASSERT_EQ(mkdir(kPatchFile, 0755), 0); }},
        {"a dangling link", bare, [] { ASSERT_EQ(symlink("/volume1/gone", kPatchFile), 0); }},
        // Read as the patch's, a link would let the patch have root read
        // any file.
        {"a link to a regular file", Patch(kPatchVersion),
         [] {
             // The valid file is moved aside and replaced by a relative link to it, so only the
             // link makes the read fail.
             ASSERT_EQ(rename(kPatchFile, "/volume1/upd@te/real"), 0);
             ASSERT_EQ(symlink("real", kPatchFile), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = tarqtest::RunSandboxed(c.scenario, [&] {
            c.prepare();
            UPDT_PATCH_VERSION version = MarkedPatchVersion();
            const UPDT_PATCH_VERSION before = version;
            int error = 0;
            EXPECT_EQ(UPDTPatchVersionGet(kPatchDir, &version, &error), -1);
            EXPECT_EQ(error, 7);
            // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): byte for byte, padding included: the record must be untouched
            EXPECT_EQ(memcmp(&version, &before, sizeof version), 0) << "the record was written";
        });
        EXPECT_THAT(UtilLog(outcome), ElementsAre(std::string("the file [") + kPatchFile + "]"));
    }
}

TEST(PatchVersionGetTest, AcceptsAnOwnerOnlyFile) {
    struct Case {
        const char *name;
        sim::Scenario scenario;
        std::function<void()> prepare;
    };
    // Mode 0400 is accepted while 0044 is refused, so in these cases the owner read bit decides.
    const std::vector<Case> cases = {
        {"mode 0400", Patch(kPatchVersion, 0400), [] {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tarqtest::RunSandboxed(c.scenario, [&] {
            c.prepare();
            UPDT_PATCH_VERSION version{};
            int error = 0;
            EXPECT_EQ(UPDTPatchVersionGet(kPatchDir, &version, &error), 0);
            EXPECT_EQ(version.buildnumber, 7390);
        });
    }
}

TEST(PatchVersionGetTest, MissingModelIdentityIsErrorNineWithoutALogLine) {
    // A missing unique, or one of 129 characters, gives error 9, not 7, and logs nothing.
    for (const std::optional<std::string> &unique : {std::optional<std::string>(), std::optional(std::string(129, 'u'))}) {
        SCOPED_TRACE(unique ? "too long" : "absent");
        auto outcome = tarqtest::RunSandboxed(Patch(With(kPatchVersion, "unique", unique)), [] {
            UPDT_PATCH_VERSION version = MarkedPatchVersion();
            const UPDT_PATCH_VERSION before = version;
            int error = 0;
            EXPECT_EQ(UPDTPatchVersionGet(kPatchDir, &version, &error), -1);
            EXPECT_EQ(error, 9);
            // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): byte for byte, padding included: the record must be untouched
            EXPECT_EQ(memcmp(&version, &before, sizeof version), 0);
        });
        EXPECT_THAT(UtilLog(outcome), IsEmpty());
    }
}

TEST(PatchVersionGetTest, UnreadableKeysFailWithErrorSeven) {
    struct Case {
        const char *key;
        std::optional<std::string> value;
        const char *log;
    };
    // Every other required key fails with error 7 and its own log line. An empty minorversion
    // counts as unreadable, and the major and build limits match the system reader.
    const std::vector<Case> cases = {
        {"majorversion", std::nullopt, "Fail to read new major version"},
        {"majorversion", "10000", "Fail to read new major version"},
        {"minorversion", "", "Fail to read new minor version"},
        {"buildphase", std::nullopt, "Fail to read new build phase"},
        {"buildnumber", std::nullopt, "Fail to read new build number"},
        {"buildnumber", "123456789", "Fail to read new build number"},
        {"extractsize", std::nullopt, "Fail to get patch size"},
        {"extractsize", std::string(128, '1'), "Fail to get patch size"},
        {"packageextractsize", std::nullopt, "Fail to get package size"},
        {"indexdbextractsize", std::nullopt, "Fail to get indexdb size"},
        {"tarqhdpackimgextractsize", std::nullopt, "Fail to get tarqhdpack size"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.value_or("(absent)"));
        auto outcome = tarqtest::RunSandboxed(Patch(With(kPatchVersion, c.key, c.value)), [] {
            UPDT_PATCH_VERSION version = MarkedPatchVersion();
            const UPDT_PATCH_VERSION before = version;
            int error = 0;
            EXPECT_EQ(UPDTPatchVersionGet(kPatchDir, &version, &error), -1);
            EXPECT_EQ(error, 7);
            // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): byte for byte, padding included: the record must be untouched
            EXPECT_EQ(memcmp(&version, &before, sizeof version), 0);
        });
        EXPECT_THAT(UtilLog(outcome), ElementsAre(c.log));
    }
}

TEST(PatchVersionGetTest, ProductVersionIsOptional) {
    // An absent or 33-character productversion leaves the field empty and the read succeeds. Only
    // the too-long value logs.
    for (const std::optional<std::string> &product : {std::optional<std::string>(), std::optional(std::string(33, 'p'))}) {
        SCOPED_TRACE(product ? "too long" : "absent");
        auto outcome = tarqtest::RunSandboxed(Patch(With(kPatchVersion, "productversion", product)), [] {
            UPDT_PATCH_VERSION version;
            // Filling with 'x' shows that the reader clears the field, and the last size key is
            // still read.
            memset(&version, 'x', sizeof version);
            int error = 0;
            ASSERT_EQ(UPDTPatchVersionGet(kPatchDir, &version, &error), 0);
            EXPECT_STREQ(version.productversion, "");
            EXPECT_EQ(version.tarqhdpackimgextractsize, 77);
        });
        if (product) {
            EXPECT_THAT(UtilLog(outcome), ElementsAre("Fail to read new product version"));
        } else {
            EXPECT_THAT(UtilLog(outcome), IsEmpty());
        }
    }
}

TEST(PatchVersionGetTest, NeverReadsACutFileName) {
    // "<dir>/VERSION" needs 512 characters here and its buffer holds 511:
    // cut, it would name the file planted here.
    const std::string dir = "/volume1/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                            std::string(93, 'c');
    // "/volume1/" is 9 characters, the three parts with their separator add 495, giving 504, and
    // "/VERSION" adds 8, giving 512.
    ASSERT_EQ(dir.size() + strlen("/VERSION"), 512u);
    sim::Scenario s;
    // A decoy at the cut name, holding valid patch keys.
    s.files.push_back({dir + "/VERSIO", KeyFile(kPatchVersion)});
    auto outcome = tarqtest::RunSandboxed(s, [&] {
        UPDT_PATCH_VERSION version{};
        int error = 0;
        EXPECT_EQ(UPDTPatchVersionGet(dir.c_str(), &version, &error), -1);
        EXPECT_EQ(error, 7);
    });
    EXPECT_THAT(UtilLog(outcome), ElementsAre("the file [" + dir + "/VERSIO]"));
}

// ---- Both readers

TEST(VersionReadersTest, RefuseNullArgumentsWithoutWritingTheError) {
    sim::Scenario s = System(kSysConf, kSysVersion);
    // Both readers have valid files, so only the null argument can make each call fail.
    s.files.push_back({kPatchFile, KeyFile(kPatchVersion)});
    auto outcome = tarqtest::RunSandboxed(s, [] {
        UPDT_SYS_INFO info{};
        UPDT_PATCH_VERSION version{};
        int error = -77;
        EXPECT_EQ(UPDTSysInfoGet(nullptr, &info, &error), -1);
        EXPECT_EQ(UPDTSysInfoGet("/", nullptr, &error), -1);
        EXPECT_EQ(UPDTSysInfoGet("/", &info, nullptr), -1);
        EXPECT_EQ(UPDTPatchVersionGet(nullptr, &version, &error), -1);
        EXPECT_EQ(UPDTPatchVersionGet(kPatchDir, nullptr, &error), -1);
        EXPECT_EQ(UPDTPatchVersionGet(kPatchDir, &version, nullptr), -1);
        // The sentinel survives, and the zero-initialized records keep buildnumber 0.
        EXPECT_EQ(error, -77);
        EXPECT_EQ(info.buildnumber, 0);
        EXPECT_EQ(version.buildnumber, 0);
    });
    // Six calls, one "bad parameters" line each.
    EXPECT_THAT(UtilLog(outcome), ElementsAre("bad parameters", "bad parameters", "bad parameters", "bad parameters",
                                              "bad parameters", "bad parameters"));
}

}  // namespace
