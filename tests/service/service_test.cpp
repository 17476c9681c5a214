/*
 * Tests the layered service configuration library: each layer's file path, reading a single layer,
 * the merged view of base, override and runtime layers, validation of base files, writing a whole
 * file, enumeration of the base directory, the resource-list keys and single string values. Each
 * test seeds files through a sim::Scenario and runs its body inside tarqtest::RunSandboxed. Where
 * logging matters, it then compares the lines one function logged, fetched from the returned
 * outcome through LogTexts. Helpers build each layer's path for a service name, compare json-c
 * values by parsing instead of by printed text, and list directories sorted so that results do not
 * depend on readdir order. MarkRecord plants a known error record before a call, so ExpectRecorded
 * can tell a call that set the record from one that left it alone.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <linux/capability.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox_test.h"
#include "test_util.h"
#include "tarqsdk/error.h"
#include "tarqsdk/list.h"
#include "tarqsdk/service.h"

namespace {

using tarqtest::LogTexts;
using tarqtest::ReadFileText;
using Strings = std::vector<std::string>;

// Directory of base layer files; enumeration scans it and moves the files that fail validation
// into kErrorDir below it.
constexpr char kBaseDir[] = "/usr/tarq/etc/tarqservice.d";
// Target of those moves; its absence after a call shows that no base file was moved aside.
constexpr char kErrorDir[] = "/usr/tarq/etc/tarqservice.d/error";

// Every layer names a service's file <service>.cfg under that layer's own directory.
std::string BasePath(const std::string &service) { return std::string(kBaseDir) + "/" + service + ".cfg"; }
std::string OverridePath(const std::string &service) {
    return "/usr/tarq/etc/tarqservice.override/" + service + ".cfg";
}
// For "smb" this path is 32 characters long, which the buffer-size checks of the path test rely
// on.
std::string RuntimePath(const std::string &service) { return "/run/tarqservice/service/" + service + ".cfg"; }
std::string LayerPath(SERVICE_CFG_TYPE type, const std::string &service) {
    // Any type other than base or override falls through to the runtime path, so callers pass only
    // the three known types.
    return type == SERVICE_CFG_TYPE_BASE ? BasePath(service)
           : type == SERVICE_CFG_TYPE_OVERRIDE ? OverridePath(service)
                                               : RuntimePath(service);
}

// A base configuration that passes every rule, with further members.
std::string ValidBase(const std::string &more = "") {
    // With more empty the result holds just the two required keys; otherwise more is spliced in
    // after a comma, e.g. ValidBase(R"("a": 1)") gives the two keys followed by "a": 1.
    return R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]})" + (more.empty() ? "" : ", " + more) + "}";
}

// Deleter that drops one json-c reference, so a Json handle releases the value it owns when it
// leaves scope.
struct JsonPut {
    void operator()(json_object *value) const { json_object_put(value); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

// Values are compared parsed: json-c's printing differs between versions.
::testing::AssertionResult JsonEq(json_object *actual, const std::string &expected) {
    // A parse failure of the expected text is reported as a mistake in the test itself, before the
    // actual value is looked at.
    Json want(json_tokener_parse(expected.c_str()));
    if (!want) return ::testing::AssertionFailure() << "the expected text is no JSON: " << expected;
    if (actual == nullptr) return ::testing::AssertionFailure() << "no value; expected " << expected;
    // The two trees are compared by value, so spacing and printing style do not affect the
    // outcome.
    if (json_object_equal(actual, want.get())) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << json_object_to_json_string(actual) << "\n  expected " << expected;
}

::testing::AssertionResult FileJsonEq(const std::string &path, const std::string &expected) {
    // A missing or unparsable file gives no object; the failure message then shows the raw text to
    // make the cause visible.
    Json actual(json_object_from_file(path.c_str()));
    if (!actual) return ::testing::AssertionFailure() << path << " holds no JSON: [" << ReadFileText(path) << "]";
    return JsonEq(actual.get(), expected);
}

bool Exists(const std::string &path) {
    struct stat st;
    // lstat, not stat, so a symbolic link counts as present even when its target is missing, and
    // it is not followed.
    return lstat(path.c_str(), &st) == 0;
}

// Lists a directory's entries by name, sorted, without "." and "..".
Strings DirNames(const std::string &dir) {
    Strings names;
    // A directory that cannot be opened yields an empty list instead of a failure, so a test can
    // expect an absent and an empty directory alike.
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    // readdir order is unspecified; sorting makes the result comparable with literal lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Copies a VORN_LIST's strings in list order; the list must not be null.
Strings Items(const VORN_LIST *list) {
    Strings items;
    for (int i = 0; i < list->count; ++i) items.emplace_back(VORNListGet(list, i));
    return items;
}

// Takes its argument by value so the caller's vector keeps its order; used where only the set of
// items is checked.
Strings Sorted(Strings items) {
    std::sort(items.begin(), items.end());
    return items;
}

// Checks both the code and the function name the library recorded for its last error.
void ExpectRecorded(int code, const char *file) {
    EXPECT_EQ(VORNErrorCodeGet(), code);
    EXPECT_STREQ(VORNErrorFileGet(), file);
}

// Marks the record so that a call that records nothing is seen to leave it.
void MarkRecord() { VORNErrorSet(VORN_ERR_SYSTEM, "earlier", 1); }

// Root without the right to read or search whatever its mode bits refuse,
// so that a file can be present and unreadable. Only for a sandbox body.
void LoseFileOverride() {
    // Version 3 headers use two data words, covering capabilities 0 to 31 and 32 to 63; pid 0
    // selects the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Zeroed, so capget fills both words.
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Each capability is one bit in word cap / 32; CAP_DAC_OVERRIDE, capability 1, is bit 1u
        // << 1 of data[0], and CAP_DAC_READ_SEARCH, capability 2, is bit 1u << 2 of the same word.
        const unsigned bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        // Clearing the permitted set as well means the process cannot raise them again, so the
        // loss lasts for the rest of the sandbox body.
        data[cap / 32].inheritable &= ~bit;
    }
    // An ASSERT in a void helper returns only from the helper; the calling test body keeps running
    // after a failed assertion here.
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

// ---- Layer paths ----

TEST(ServiceCfgConfigPathGetTest, FormatsTheLayersPathAndCutsItToTheBuffer) {
    // The scenario is empty: forming a path needs no files.
    auto outcome = tarqtest::RunSandboxed({}, [] {
        // Far longer than any layer path here, so the first loop never cuts a path short.
        char buf[4095];
        for (SERVICE_CFG_TYPE type : {SERVICE_CFG_TYPE_BASE, SERVICE_CFG_TYPE_OVERRIDE, SERVICE_CFG_TYPE_RUNTIME}) {
            ASSERT_EQ(TARQServiceCfgConfigPathGet(type, "smb", buf, sizeof buf), 0);
            EXPECT_EQ(std::string(buf), LayerPath(type, "smb"));
        }
        // The whole path needs 33 bytes; one fewer cuts its last character.
        const std::string full = RuntimePath("smb");
        // 32 characters plus the terminator make 33 bytes; this assertion guards the size
        // arithmetic of the checks below.
        ASSERT_EQ(full.size(), 32u);
        char exact[33];
        EXPECT_EQ(TARQServiceCfgConfigPathGet(SERVICE_CFG_TYPE_RUNTIME, "smb", exact, sizeof exact), 0);
        EXPECT_EQ(std::string(exact), full);
        // With 32 bytes only 31 characters and the terminator fit, so the final "g" of "smb.cfg"
        // is lost; the call still returns 0.
        EXPECT_EQ(TARQServiceCfgConfigPathGet(SERVICE_CFG_TYPE_RUNTIME, "smb", exact, 32), 0);
        EXPECT_EQ(std::string(exact), full.substr(0, 31));
        // A one-byte buffer holds only the terminator: the result is the empty string, not a
        // failure.
        EXPECT_EQ(TARQServiceCfgConfigPathGet(SERVICE_CFG_TYPE_RUNTIME, "smb", exact, 1), 0);
        EXPECT_EQ(std::string(exact), "");

        // Eight refusals give six log lines: the two bad types, 3 and -1, log nothing, and the
        // mixed cases show the checks run service, buffer, size, then type; e.g. type 9 with a
        // null buffer logs only the buffer check.
        struct Refused {
            SERVICE_CFG_TYPE type;
            const char *service;
            char *buf;
            int size;
        };
        // Only the first failed check is logged.
        for (const Refused &r : {Refused{0, nullptr, buf, 10}, Refused{0, "smb", nullptr, 10}, Refused{0, "smb", buf, 0},
                                 Refused{0, "smb", buf, -1}, Refused{3, "smb", buf, 10}, Refused{-1, "smb", buf, 10},
                                 Refused{0, nullptr, nullptr, 0}, Refused{9, "smb", nullptr, 0}}) {
            // A planted record and a known buffer content, so each refusal is seen to replace the
            // record and leave the buffer as it was.
            MarkRecord();
            strcpy(buf, "untouched");
            // The streamed type and size only label a failing case in the output.
            EXPECT_EQ(TARQServiceCfgConfigPathGet(r.type, r.service, r.buf, r.size), -1) << r.type << " " << r.size;
            ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_config_path_get");
            EXPECT_STREQ(buf, "untouched");
        }
    });
    // The checks come in the documented order, and a refused type is silent.
    EXPECT_EQ(LogTexts(outcome, "servicecfg_config_path_get"),
              (Strings{"Invaild Argument (((void *)0) != szServ)=[0]\n", "Invaild Argument (((void *)0) != szPath)=[0]\n",
                       "Invaild Argument (0 < cbPath)=[0]\n", "Invaild Argument (0 < cbPath)=[0]\n",
                       "Invaild Argument (((void *)0) != szServ)=[0]\n", "Invaild Argument (((void *)0) != szPath)=[0]\n"}));
}

// ---- Reading one layer ----

struct LayerCase {
    const char *name;
    SERVICE_CFG_TYPE type;
    std::optional<std::string> content;  // none: no file
    const char *expected;                 // the value read; nullptr: the read fails
    bool fileStays;                       // the file is there afterwards, as it was
    Strings log;                          // what the layer read logs, "%P" standing for the path
};

// Reads the case's layer of service "svc" from its file alone.
void ExpectLayerRead(const LayerCase &c) {
    // Every failure inside is tagged with the case name, since all cases run from one loop.
    SCOPED_TRACE(c.name);
    const std::string path = LayerPath(c.type, "svc");
    sim::Scenario s;
    // Only a case with content seeds the file; otherwise the sandbox starts without it.
    if (c.content) s.files.push_back({path, *c.content});
    auto outcome = tarqtest::RunSandboxed(s, [&] {
        // The returned value is owned by the Json handle, so it is released whether or not the
        // checks pass.
        Json value(TARQServiceCfgRootObjectGetByType("svc", c.type));
        if (c.expected == nullptr) {
            // On an unexpected value the message prints what was returned.
            EXPECT_EQ(value, nullptr) << json_object_to_json_string(value.get());
        } else {
            EXPECT_TRUE(JsonEq(value.get(), c.expected));
        }
        // fileStays false covers both a file never seeded and one the read deleted, as the
        // override and runtime layers do with a non-object root.
        EXPECT_EQ(Exists(path), c.fileStays);
        if (c.fileStays) {
            // A kept file is unchanged byte for byte: the read neither rewrites nor reformats it.
            EXPECT_EQ(ReadFileText(path), *c.content);
        }
        // A direct read never moves a base file aside.
        EXPECT_FALSE(Exists(kErrorDir));
    });
    Strings log;
    for (std::string line : c.log) {
        // %P is replaced once per line with the layer path, e.g. "remove file [%P]" becomes
        // "remove file [" + OverridePath("svc") + "]" for an override case.
        if (size_t at = line.find("%P"); at != std::string::npos) line.replace(at, 2, path);
        log.push_back(line);
    }
    // Only the lines logged by servicecfg_root_object_get are compared, in order; an empty
    // expected log asserts that the read was silent.
    EXPECT_EQ(LogTexts(outcome, "servicecfg_root_object_get"), log);
}

// The cases show how the layers differ: a base that is missing, unparsed, a non-object or invalid
// reads as NULL and stays, while the higher layers read a missing, unparsed, empty or null file as
// {} and delete a file whose root is a non-null non-object.
TEST(ServiceCfgRootObjectGetByTypeTest, TreatsEachLayersMissingBrokenAndForeignFilesAsDocumented) {
    // Kept alive for the whole case list, since the valid case stores its c_str() as the expected
    // text.
    const std::string valid = ValidBase(R"("display_name": "Samba")");
    const std::vector<LayerCase> cases = {
        {"base missing", SERVICE_CFG_TYPE_BASE, std::nullopt, nullptr, false,
         {"service config for service [svc] is not exist"}},
        {"base not parsed", SERVICE_CFG_TYPE_BASE, R"({"auto_start": )", nullptr, true,
         {"Failed to validate service file [%P]"}},
        {"base an array", SERVICE_CFG_TYPE_BASE, R"(["auto_start"])", nullptr, true,
         {"Incorrect object format on service [svc]"}},
        {"base invalid", SERVICE_CFG_TYPE_BASE, R"({"init_job_map": {"upstart": ["job"]}})", nullptr, true,
         {"Failed to validate service file [%P]"}},
        {"base valid", SERVICE_CFG_TYPE_BASE, valid, valid.c_str(), true, {}},
        {"override missing", SERVICE_CFG_TYPE_OVERRIDE, std::nullopt, "{}", false, {}},
        {"override not parsed", SERVICE_CFG_TYPE_OVERRIDE, R"({"a": )", "{}", true, {}},
        {"override empty", SERVICE_CFG_TYPE_OVERRIDE, "", "{}", true, {}},
        {"override null", SERVICE_CFG_TYPE_OVERRIDE, "null", "{}", true, {}},
        {"override an array", SERVICE_CFG_TYPE_OVERRIDE, R"([{"a": 1}])", nullptr, false,
         {"Incorrect object format on service [svc] type [1] config, remove file [%P]"}},
        {"override an object", SERVICE_CFG_TYPE_OVERRIDE, R"({"a": [1, "b"]})", R"({"a": [1, "b"]})", true, {}},
        {"runtime missing", SERVICE_CFG_TYPE_RUNTIME, std::nullopt, "{}", false, {}},
        {"runtime not parsed", SERVICE_CFG_TYPE_RUNTIME, "{]", "{}", true, {}},
        {"runtime a string", SERVICE_CFG_TYPE_RUNTIME, R"("text")", nullptr, false,
         {"Incorrect object format on service [svc] type [2] config, remove file [%P]"}},
        {"runtime an object", SERVICE_CFG_TYPE_RUNTIME, R"({"custom": ["x"]})", R"({"custom": ["x"]})", true, {}},
    };
    // Each case runs in its own sandbox, so no file of one case is seen by the next.
    for (const LayerCase &c : cases) ExpectLayerRead(c);
}

// The end of the file ends a value: a bare value reads the same whether a
// newline follows it or not. As for json-c's file reader, the first value
// counts and what follows it is not read.
TEST(ServiceCfgRootObjectGetByTypeTest, ReadsAValueEndedByTheFileEnd) {
    // The bracketed type in the message is the layer: [1] for the override layer and [2] for the
    // runtime layer.
    const char *removed = "Incorrect object format on service [svc] type [1] config, remove file [%P]";
    // A lone "-" is no value, so it reads as unparsed and is kept; "5 x" yields the number 5 and
    // is removed, while an object followed by text or by a second object keeps the first object.
    const std::vector<LayerCase> cases = {
        {"a number", SERVICE_CFG_TYPE_OVERRIDE, "5", nullptr, false, {removed}},
        {"a number and a newline", SERVICE_CFG_TYPE_OVERRIDE, "5\n", nullptr, false, {removed}},
        {"true", SERVICE_CFG_TYPE_OVERRIDE, "true", nullptr, false, {removed}},
        {"true and a newline", SERVICE_CFG_TYPE_OVERRIDE, "true\n", nullptr, false, {removed}},
        {"a negative fraction", SERVICE_CFG_TYPE_OVERRIDE, "-2.5", nullptr, false, {removed}},
        {"a negative fraction and a newline", SERVICE_CFG_TYPE_OVERRIDE, "-2.5\n", nullptr, false, {removed}},
        {"a number in the runtime layer", SERVICE_CFG_TYPE_RUNTIME, "7", nullptr, false,
         {"Incorrect object format on service [svc] type [2] config, remove file [%P]"}},
        {"a number cut short", SERVICE_CFG_TYPE_OVERRIDE, "-", "{}", true, {}},
        {"a number and text", SERVICE_CFG_TYPE_OVERRIDE, "5 x", nullptr, false, {removed}},
        {"an object and text", SERVICE_CFG_TYPE_OVERRIDE, R"({"a": 1} x)", R"({"a": 1})", true, {}},
        {"an object and a second one", SERVICE_CFG_TYPE_OVERRIDE, R"({"a": 1}{"b": 2})", R"({"a": 1})", true, {}},
        {"an object", SERVICE_CFG_TYPE_OVERRIDE, R"({"a": 1})", R"({"a": 1})", true, {}},
        {"an object and a newline", SERVICE_CFG_TYPE_OVERRIDE, "{\"a\": 1}\n", R"({"a": 1})", true, {}},
    };
    for (const LayerCase &c : cases) ExpectLayerRead(c);
}

// A link is followed to the regular file it names, but a directory at a layer path is treated as
// no file.
TEST(ServiceCfgRootObjectGetByTypeTest, CountsOnlyRegularFilesLinksFollowed) {
    sim::Scenario s;
    s.files.push_back({"/tmp/real.cfg", R"({"linked": "yes"})"});
    // Seeding a file inside "dir.cfg" makes that path a directory, here in both the override and
    // the base layer.
    s.files.push_back({OverridePath("dir") + "/inside", "x"});
    s.files.push_back({BasePath("dir") + "/inside", "x"});
    auto outcome = tarqtest::RunSandboxed(s, [] {
        // The runtime directories are made by hand because the scenario seeds nothing there, and
        // the link must sit where the runtime file belongs.
        ASSERT_EQ(mkdir("/run/tarqservice", 0755), 0);
        ASSERT_EQ(mkdir("/run/tarqservice/service", 0755), 0);
        ASSERT_EQ(symlink("/tmp/real.cfg", RuntimePath("link").c_str()), 0);
        Json linked(TARQServiceCfgRootObjectGetByType("link", SERVICE_CFG_TYPE_RUNTIME));
        // The link path is read through to the content of the file it names.
        EXPECT_TRUE(JsonEq(linked.get(), R"({"linked": "yes"})"));

        // A directory at the override's path is no override file.
        Json overridden(TARQServiceCfgRootObjectGetByType("dir", SERVICE_CFG_TYPE_OVERRIDE));
        // An override that is a directory reads like a missing override, {}, and the directory is
        // not removed.
        EXPECT_TRUE(JsonEq(overridden.get(), "{}"));
        EXPECT_EQ(DirNames(OverridePath("dir")), Strings{"inside"});
        // A directory as base reads like a missing base; that is the only line the reads log, so
        // the link read was silent.
        EXPECT_EQ(TARQServiceCfgRootObjectGetByType("dir", SERVICE_CFG_TYPE_BASE), nullptr);
    });
    EXPECT_EQ(LogTexts(outcome, "servicecfg_root_object_get"),
              Strings{"service config for service [dir] is not exist"});
}

TEST(ServiceCfgRootObjectGetByTypeTest, RefusesANullServiceAndAnUnknownLayer) {
    auto outcome = tarqtest::RunSandboxed({}, [] {
        MarkRecord();
        // A null service is refused by the single-layer reader itself.
        EXPECT_EQ(TARQServiceCfgRootObjectGetByType(nullptr, SERVICE_CFG_TYPE_OVERRIDE), nullptr);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_root_object_get");
        MarkRecord();
        // Type 3 passes the service check and fails in the path step, so the record names
        // servicecfg_config_path_get while the reader logs its own failure line.
        EXPECT_EQ(TARQServiceCfgRootObjectGetByType("svc", 3), nullptr);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_config_path_get");
        MarkRecord();
        // The merged reader refuses a null service itself, logging the same line as the
        // single-layer reader.
        EXPECT_EQ(TARQServiceCfgRootObjectGet(nullptr), nullptr);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_root_object_get");
    });
    EXPECT_EQ(LogTexts(outcome, "servicecfg_root_object_get"),
              (Strings{"Invaild Argument (((void *)0) != szServ)=[0]\n", "Fail to get config for service [svc]",
                       "Invaild Argument (((void *)0) != szServ)=[0]\n"}));
}

// ---- The merged view ----

TEST(ServiceCfgRootObjectGetTest, LaysTheOverrideAndThenTheRuntimeOverTheBaseKeyByKey) {
    // Each key comes from the highest layer that has it: a from the base, b from the override, c
    // from the runtime layer, and d only from the runtime layer.
    sim::Scenario s;
    s.files.push_back({BasePath("svc"), ValidBase(R"("a": "base", "b": "base", "c": "base",
        "required_resource": {"volume": ["v1"], "share": ["s1"]})")});
    s.files.push_back({OverridePath("svc"), R"({"b": "override", "c": "override", "required_resource": {"volume": ["v2"]}})"});
    s.files.push_back({RuntimePath("svc"), R"({"c": "runtime", "d": ["r"]})"});
    tarqtest::RunSandboxed(s, [] {
        Json merged(TARQServiceCfgRootObjectGet("svc"));
        // "required_resource" of the override replaces the base's whole: no "share".
        EXPECT_TRUE(JsonEq(merged.get(), R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]},
            "a": "base", "b": "override", "c": "runtime", "d": ["r"], "required_resource": {"volume": ["v2"]}})"));
        // The merge leaves the layer files as they were: the higher layers' values go into the
        // view, and the view is not written back.
        EXPECT_TRUE(FileJsonEq(OverridePath("svc"),
                               R"({"b": "override", "c": "override", "required_resource": {"volume": ["v2"]}})"));
        EXPECT_TRUE(FileJsonEq(RuntimePath("svc"), R"({"c": "runtime", "d": ["r"]})"));
    });
}

TEST(ServiceCfgRootObjectGetTest, ReadsNoOtherLayerWithoutAValidBase) {
    // Were the higher layers read, their foreign roots would be deleted.
    for (std::optional<std::string> base : {std::optional<std::string>(), std::optional<std::string>(R"({"auto_start": "yes"})")}) {
        // The trace tells the two rounds apart in a failure message.
        SCOPED_TRACE(base ? "invalid base" : "no base");
        sim::Scenario s;
        // The invalid base has auto_start but lacks init_job_map, which the rules require.
        if (base) s.files.push_back({BasePath("svc"), *base});
        s.files.push_back({OverridePath("svc"), "[1]"});
        s.files.push_back({RuntimePath("svc"), "[2]"});
        tarqtest::RunSandboxed(s, [] {
            EXPECT_EQ(TARQServiceCfgRootObjectGet("svc"), nullptr);
            // Checked as text, since a layer that was never read stays exactly as seeded.
            EXPECT_EQ(ReadFileText(OverridePath("svc")), "[1]");
            EXPECT_EQ(ReadFileText(RuntimePath("svc")), "[2]");
        });
    }
}

// A higher layer that reads as nothing adds nothing to the view, while the layer above it still
// applies.
TEST(ServiceCfgRootObjectGetTest, LeavesABrokenHigherLayerOutOfTheView) {
    struct Case {
        const char *name;
        const char *override;
        bool overrideStays;
    };
    // The array override is deleted by the read and the unparsed one is kept, yet in both rounds
    // the base's b shows and the runtime c wins.
    for (const Case &c : {Case{"an array, deleted", R"(["b"])", false}, Case{"not parsed, kept", R"({"b": )", true}}) {
        SCOPED_TRACE(c.name);
        sim::Scenario s;
        s.files.push_back({BasePath("svc"), ValidBase(R"("b": "base", "c": "base")")});
        s.files.push_back({OverridePath("svc"), c.override});
        s.files.push_back({RuntimePath("svc"), R"({"c": "runtime"})"});
        tarqtest::RunSandboxed(s, [&] {
            Json merged(TARQServiceCfgRootObjectGet("svc"));
            // ValidBase with b and c gives the expected view, since only c is overridden.
            EXPECT_TRUE(JsonEq(merged.get(), ValidBase(R"("b": "base", "c": "runtime")")));
            EXPECT_EQ(Exists(OverridePath("svc")), c.overrideStays);
        });
    }
}

TEST(ServiceCfgObjectMergeTest, SharesTheHigherLayersValuesAndIgnoresWhatIsNoObject) {
    Json dst(json_tokener_parse(R"({"keep": 1, "swap": {"x": 1}})"));
    Json src(json_tokener_parse(R"({"swap": {"y": [2]}, "new": "n"})"));
    ASSERT_TRUE(dst && src);
    // A pointer taken before the merge, to check afterwards that the destination holds this very
    // value.
    json_object *swap = json_object_object_get(src.get(), "swap");
    // Arguments are source first, then destination: the source's members are added to the
    // destination, replacing any member of the same key.
    ServiceCfgObjectMerge(src.get(), dst.get());
    EXPECT_TRUE(JsonEq(dst.get(), R"({"keep": 1, "swap": {"y": [2]}, "new": "n"})"));
    // The source keeps its own members, so both objects now hold the shared values.
    EXPECT_TRUE(JsonEq(src.get(), R"({"swap": {"y": [2]}, "new": "n"})"));
    // The same value, not a copy, and it outlives the layer it came from.
    EXPECT_EQ(json_object_object_get(dst.get(), "swap"), swap);
    // Releasing the source must not free the shared value, which shows that the destination holds
    // its own reference to it.
    src.reset();
    EXPECT_TRUE(JsonEq(json_object_object_get(dst.get(), "swap"), R"({"y": [2]})"));

    Json array(json_tokener_parse(R"([{"a": 1}])"));
    Json other(json_tokener_parse(R"({"a": 2})"));
    // None of the following calls changes anything: a non-object source or destination, a null on
    // either side, or an object merged into itself.
    ServiceCfgObjectMerge(array.get(), dst.get());
    ServiceCfgObjectMerge(other.get(), array.get());
    ServiceCfgObjectMerge(nullptr, dst.get());
    ServiceCfgObjectMerge(other.get(), nullptr);
    ServiceCfgObjectMerge(dst.get(), dst.get());
    // The destination is the same as after the first merge, and the array is untouched.
    EXPECT_TRUE(JsonEq(dst.get(), R"({"keep": 1, "swap": {"y": [2]}, "new": "n"})"));
    EXPECT_TRUE(JsonEq(array.get(), R"([{"a": 1}])"));
}

// ---- Validation ----

struct Rule {
    const char *key;
    // Name of the object holding the key; nullptr for the root object.
    const char *parent;
    json_type type;
    // True when a file without the key still passes.
    bool optional;
};

// The rules of base files, in the order they are checked.
const std::vector<Rule> kRules = {
    {"service_name", nullptr, json_type_string, true},
    {"ip_sensitive", nullptr, json_type_string, true},
    {"mtu_sensitive", nullptr, json_type_string, true},
    {"link_sensitive", nullptr, json_type_string, true},
    {"hostname_sensitive", nullptr, json_type_string, true},
    {"user_controllable", nullptr, json_type_string, true},
    {"support_one_click_enable", nullptr, json_type_string, true},
    {"auto_start", nullptr, json_type_string, false},
    {"volume", "required_resource", json_type_array, true},
    {"share", "required_resource", json_type_array, true},
    {"custom", "required_resource", json_type_array, true},
    {"init_job_map", nullptr, json_type_object, false},
    {"upstart", "init_job_map", json_type_array, false},
    {"sysv", "init_job_map", json_type_array, true},
    {"required_tarqservice", nullptr, json_type_array, true},
    {"conflict_tarqservice", nullptr, json_type_array, true},
    {"firewall_section_map", nullptr, json_type_array, true},
    {"status_hook", nullptr, json_type_string, true},
    {"start_hook", nullptr, json_type_string, true},
    {"stop_hook", nullptr, json_type_string, true},
    {"restart_hook", nullptr, json_type_string, true},
    {"reload_hook", nullptr, json_type_string, true},
    {"display_name", nullptr, json_type_string, true},
    {"skip_bootup_check", nullptr, json_type_string, true},
    {"request_service", nullptr, json_type_array, true},
    {"set_start_on_bootup", nullptr, json_type_string, true},
    {"set_stop_on_bootup", nullptr, json_type_string, true},
};

// A base file with every rule's key in a good form, unknown keys and array
// elements of any type: valid.
const char kFullBase[] = R"({
    "service_name": "s", "ip_sensitive": "no", "mtu_sensitive": "no", "link_sensitive": "no",
    "hostname_sensitive": "no", "user_controllable": "yes", "support_one_click_enable": "no",
    "auto_start": "yes",
    "required_resource": {"volume": ["v"], "share": [1], "custom": [{"x": 1}], "other": 5},
    "init_job_map": {"upstart": ["job"], "sysv": [null]},
    "required_tarqservice": ["a"], "conflict_tarqservice": ["b"], "firewall_section_map": ["c"],
    "status_hook": "h", "start_hook": "h", "stop_hook": "h", "restart_hook": "h", "reload_hook": "h",
    "display_name": "d", "skip_bootup_check": "no", "request_service": ["r"],
    "set_start_on_bootup": "yes", "set_stop_on_bootup": "no", "unknown": {"deep": []}, "custom": 7})";

struct ValidationCase {
    std::string name;
    // Written to its own file and validated by path.
    std::string text;
    // Compared with the validator's first log line for the case.
    std::string message;  // the failure; empty: valid
};

// A copy of kFullBase with rules' keys set to values written in JSON, or
// removed for NULL, in the order given.
std::string WithRuleKeys(const std::vector<std::pair<Rule, const char *>> &changes) {
    // Parsed afresh for each call, so changes never leak into kFullBase or another case.
    Json root(json_tokener_parse(kFullBase));
    for (const auto &[rule, value] : changes) {
        json_object *container = root.get();
        // A child rule's change goes into its parent object, e.g. volume into required_resource;
        // rules without a parent change the root.
        if (rule.parent != nullptr) container = json_object_object_get(root.get(), rule.parent);
        if (value == nullptr) {
            // Deleting a key removes the member; for a required key that makes the file invalid.
            json_object_object_del(container, rule.key);
        } else {
            // "null" parses to no value, which json-c stores as a null member.
            json_object_object_add(container, rule.key, json_tokener_parse(value));
        }
    }
    // The printed root becomes the content of the case file.
    return json_object_to_json_string(root.get());
}

// One change only.
std::string WithRuleKey(const Rule &rule, const char *value) { return WithRuleKeys({{rule, value}}); }

// A value of the wrong type for the rule: the number 1 where a string is wanted, the string "x"
// for an array or object rule.
const char *WrongValue(const Rule &rule) { return rule.type == json_type_string ? "1" : R"("x")"; }

std::vector<ValidationCase> ValidationCases() {
    // The written cases fix the order across rows: with init_job_map empty and both
    // set_stop_on_bootup and service_name wrong, the first row, service_name, is named; a missing
    // required auto_start outranks display_name's type error further down; and a non-object
    // required_resource has its own message.
    std::vector<ValidationCase> cases = {
        {"all keys good", kFullBase, ""},
        {"the least a base needs", ValidBase(), ""},
        // As json-c's file reader, the first value counts and the rest is not read.
        {"text after the value", ValidBase() + R"( {"auto_start": 1)", ""},
        {"no required_resource", ValidBase(R"("sysv_unknown": 1)"), ""},
        {"required_resource a string", ValidBase(R"("required_resource": "volume")"),
         "[required_resource] is not a json type object"},
        {"required_resource without lists", ValidBase(R"("required_resource": {})"), ""},
        {"root an array", R"([{"auto_start": "yes"}])", "[(null)] is not a json type object"},
        {"init_job_map missing stops at its own row", R"({"auto_start": "yes"})",
         "required key [init_job_map] not exist"},
        {"earlier row first", R"({"init_job_map": {}, "set_stop_on_bootup": 1, "service_name": 2})",
         "[service_name] json type is not correct"},
        {"required row before a later type error", R"({"init_job_map": {}, "display_name": 3})",
         "required key [auto_start] not exist"},
    };
    // For each rule up to five cases: failing together with the next row, wrong type, null, empty
    // array where the rule wants an array, and missing.
    for (size_t i = 0; i < kRules.size(); ++i) {
        const Rule &rule = kRules[i];
        const std::string key = rule.key;
        // With the next row failing as well, this row's failure is the one
        // named. A parent is set last, so that its key replaces the child's.
        if (i + 1 < kRules.size()) {
            // E.g. at auto_start the next row is volume: volume gets "x" and auto_start gets 1,
            // and the message must name auto_start.
            cases.push_back({key + " before " + kRules[i + 1].key,
                             WithRuleKeys({{kRules[i + 1], WrongValue(kRules[i + 1])}, {rule, WrongValue(rule)}}),
                             "[" + key + "] json type is not correct"});
        }
        cases.push_back({key + " of another type", WithRuleKey(rule, WrongValue(rule)),
                         "[" + key + "] json type is not correct"});
        // A member present with a JSON null counts as a wrong type, not as a missing key, even for
        // an optional rule.
        cases.push_back({key + " null", WithRuleKey(rule, "null"), "[" + key + "] json type is not correct"});
        if (rule.type == json_type_array) {
            // Only array rules reject an empty array, and they do so even where the key itself is
            // optional.
            cases.push_back({key + " empty", WithRuleKey(rule, "[]"), "[" + key + "] json array is empty"});
        }
        // Removing an optional key keeps the file valid; removing a required one names it, e.g.
        // "required key [auto_start] not exist".
        cases.push_back({key + " missing", WithRuleKey(rule, nullptr),
                         rule.optional ? "" : "required key [" + key + "] not exist"});
    }
    return cases;
}

TEST(ServiceCfgValidateTest, AppliesEachRuleInOrder) {
    const std::vector<ValidationCase> cases = ValidationCases();
    sim::Scenario s;
    // Each case gets its own file /tmp/case<i>.cfg, seeded before the sandbox starts.
    for (size_t i = 0; i < cases.size(); ++i) s.files.push_back({"/tmp/case" + std::to_string(i) + ".cfg", cases[i].text});
    auto outcome = tarqtest::RunSandboxed(s, [&] {
        for (size_t i = 0; i < cases.size(); ++i) {
            // The record is planted for every case: a valid file must leave it, an invalid one
            // must replace it with a bad-format record from the validator.
            MarkRecord();
            const std::string path = "/tmp/case" + std::to_string(i) + ".cfg";
            // An empty message marks the case as valid.
            const bool valid = cases[i].message.empty();
            EXPECT_EQ(TARQServiceCfgValidate(path.c_str()), valid ? 0 : -1) << cases[i].name;
            if (valid) {
                ExpectRecorded(VORN_ERR_SYSTEM, "earlier");
            } else {
                ExpectRecorded(VORN_ERR_BAD_FORMAT, "servicecfg_validate");
            }
        }
    });
    // Each invalid case logs two lines in this order, the rule's message and then the failure line
    // naming the file; valid cases log nothing.
    Strings expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].message.empty()) continue;
        expected.push_back(cases[i].message);
        expected.push_back("[/tmp/case" + std::to_string(i) + ".cfg] CheckFromat failed");
    }
    EXPECT_EQ(LogTexts(outcome, "servicecfg_validate"), expected);
}

TEST(ServiceCfgValidateTest, TellsAMissingFileFromOneThatIsNoJson) {
    sim::Scenario s;
    s.files.push_back({"/tmp/cut.cfg", R"({"auto_start": "yes", )"});
    // Empty, cut and "null" files all count as no JSON and record a bad format, unlike a missing
    // file, which records its own code.
    s.files.push_back({"/tmp/empty.cfg", ""});
    s.files.push_back({"/tmp/null.cfg", "null"});
    auto outcome = tarqtest::RunSandboxed(s, [] {
        MarkRecord();
        // A null path is refused before any file access, with its own log line.
        EXPECT_EQ(TARQServiceCfgValidate(nullptr), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_validate");
        EXPECT_EQ(TARQServiceCfgValidate("/tmp/missing.cfg"), -1);
        ExpectRecorded(VORN_ERR_NO_SUCH_FILE, "servicecfg_validate");
        for (const char *path : {"/tmp/cut.cfg", "/tmp/empty.cfg", "/tmp/null.cfg"}) {
            MarkRecord();
            EXPECT_EQ(TARQServiceCfgValidate(path), -1) << path;
            ExpectRecorded(VORN_ERR_BAD_FORMAT, "servicecfg_validate");
        }
    });
    EXPECT_EQ(LogTexts(outcome, "servicecfg_validate"),
              (Strings{"Bad Parameters.", "[/tmp/cut.cfg] is not a json format file.",
                       "[/tmp/empty.cfg] is not a json format file.", "[/tmp/null.cfg] is not a json format file."}));
}

// ---- Writing ----

TEST(ServiceCfgRootObjectWriteTest, ReplacesTheFileWholeWithMode0644AndMakesItsDirectories) {
    sim::Scenario s;
    // The old override has mode 0600, so 0644 afterwards shows that the mode is set by the write,
    // not taken from the old file.
    s.files.push_back({OverridePath("old"), R"({"old": true})", 0600});
    // A file where the runtime layer's directory belongs is replaced.
    s.files.push_back({"/run/tarqservice", "in the way"});
    tarqtest::RunSandboxed(s, [] {
        // A umask of 077 would strip group and other bits from a plain create; the 0644 and 0755
        // checks show the modes are set despite it.
        umask(077);
        Json value(json_tokener_parse(R"({"custom": ["a", "b"], "n": {"deep": [1, null]}})"));
        ASSERT_TRUE(value);

        // Set with the runtime type writes to RuntimePath, making the missing directories on the
        // way.
        ASSERT_EQ(TARQServiceCfgRootObjectSet("new", value.get(), SERVICE_CFG_TYPE_RUNTIME), 0);
        EXPECT_TRUE(FileJsonEq(RuntimePath("new"), R"({"custom": ["a", "b"], "n": {"deep": [1, null]}})"));
        struct stat st;
        ASSERT_EQ(stat(RuntimePath("new").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        for (const char *dir : {"/run/tarqservice", "/run/tarqservice/service"}) {
            ASSERT_EQ(stat(dir, &st), 0) << dir;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
        }
        // Only the target name remains, so no temporary file is left beside it.
        EXPECT_EQ(DirNames("/run/tarqservice/service"), Strings{"new.cfg"});

        // Write takes a full path instead of a service and a layer.
        ASSERT_EQ(TARQServiceCfgRootObjectWrite(OverridePath("old").c_str(), value.get()), 0);
        EXPECT_TRUE(FileJsonEq(OverridePath("old"), R"({"custom": ["a", "b"], "n": {"deep": [1, null]}})"));
        ASSERT_EQ(stat(OverridePath("old").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // Again no temporary file remains beside the replaced one.
        EXPECT_EQ(DirNames("/usr/tarq/etc/tarqservice.override"), Strings{"old.cfg"});
    });
}

TEST(ServiceCfgRootObjectWriteTest, ReplacesALinkAtThePathInsteadOfWritingThroughIt) {
    sim::Scenario s;
    // The file the link will point to; its content and its 0600 mode must survive the write.
    s.files.push_back({"/tmp/victim", "victim", 0600});
    tarqtest::RunSandboxed(s, [] {
        ASSERT_EQ(mkdir("/run/tarqservice", 0755), 0);
        ASSERT_EQ(mkdir("/run/tarqservice/service", 0755), 0);
        ASSERT_EQ(symlink("/tmp/victim", RuntimePath("svc").c_str()), 0);
        Json value(json_tokener_parse(R"({"custom": ["c"]})"));
        ASSERT_EQ(TARQServiceCfgRootObjectSet("svc", value.get(), SERVICE_CFG_TYPE_RUNTIME), 0);
        struct stat st;
        // lstat looks at the path itself: a regular file there means the link was replaced, not
        // written through.
        ASSERT_EQ(lstat(RuntimePath("svc").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_TRUE(FileJsonEq(RuntimePath("svc"), R"({"custom": ["c"]})"));
        EXPECT_EQ(ReadFileText("/tmp/victim"), "victim");
        ASSERT_EQ(stat("/tmp/victim", &st), 0);
        // The link's target keeps its mode as well as its content.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    });
}

TEST(ServiceCfgRootObjectWriteTest, LeavesTheOldFileAndNoTemporaryFileWhenItFails) {
    sim::Scenario s;
    // A 256 KiB volume, which the filler file below exhausts so that a 64 KiB value cannot be
    // written.
    sim::Volume small;
    small.mountPoint = "/volume1";
    small.sizeBytes = 256 * 1024;
    s.volumes.push_back(small);
    // Seeding a file inside dir.cfg makes dir.cfg a directory, which no rename can replace with a
    // file.
    s.files.push_back({"/tmp/conf/dir.cfg/inside", "x"});
    auto outcome = tarqtest::RunSandboxed(s, [] {
        Json value(json_tokener_parse(R"({"a": 1})"));
        ASSERT_TRUE(value);

        // The target is a directory: the rename fails.
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgRootObjectWrite("/tmp/conf/dir.cfg", value.get()), -1);
        // The failed rename is recorded under the writer's name, and only dir.cfg is left, so the
        // temporary file was removed.
        ExpectRecorded(VORN_ERR_RENAME_FAILED, "servicecfg_root_object_set");
        EXPECT_EQ(DirNames("/tmp/conf"), Strings{"dir.cfg"});
        EXPECT_EQ(DirNames("/tmp/conf/dir.cfg"), Strings{"inside"});

        // A full file system: writing fails.
        {
            // The block closes the stream so the old content is on disk before the volume is
            // filled.
            std::ofstream old("/volume1/x.cfg");
            old << R"({"old": 1})";
        }
        {
            std::ofstream fill("/volume1/fill", std::ios::binary);
            const std::string block(4096, 'f');
            // Writes 4 KiB blocks until a write or a flush fails, which happens once the volume
            // has no free space.
            while (fill.write(block.data(), std::streamsize(block.size())) && fill.flush()) {
            }
        }
        Json big(json_object_new_object());
        // A 64 KiB string, more than the full volume can still take.
        json_object_object_add(big.get(), "text", json_object_new_string(std::string(64 * 1024, 't').c_str()));
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgRootObjectWrite("/volume1/x.cfg", big.get()), -1);
        ExpectRecorded(VORN_ERR_WRITE_FAILED, "servicecfg_root_object_set");
        // The old content survives the failed write.
        EXPECT_EQ(ReadFileText("/volume1/x.cfg"), R"({"old": 1})");
        // Only the filler and x.cfg remain: no temporary file survives the failed write.
        EXPECT_EQ(DirNames("/volume1"), (Strings{"fill", "x.cfg"}));

        // A directory that cannot be made.
        MarkRecord();
        // No directory can be made under /proc, so making /proc/none fails and the record comes
        // from fs_mkdir_p.
        EXPECT_EQ(TARQServiceCfgRootObjectWrite("/proc/none/x.cfg", value.get()), -1);
        ExpectRecorded(VORN_ERR_MKDIR_FAILED, "fs_mkdir_p");
    });
    // The writer logs the failed directory call with the recorded error appended; the digits after
    // each colon vary, so they are matched loosely.
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(servicecfg_root_object_set:\d+ TARQFSMkdirP\(/proc/none\) failed\. \[0x3C00 fs_mkdir_p:\d+\] \(.+\))"))
        << outcome.Describe();
}

TEST(ServiceCfgRootObjectWriteTest, RefusesMissingArguments) {
    auto outcome = tarqtest::RunSandboxed({}, [] {
        Json value(json_object_new_object());
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgRootObjectWrite(nullptr, value.get()), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_root_object_set");
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgRootObjectWrite("/tmp/x.cfg", nullptr), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_root_object_set");
        // An empty path passes the null check but has no directory part, which logs the third
        // line; the record of this call is not checked.
        EXPECT_EQ(TARQServiceCfgRootObjectWrite("", value.get()), -1);
        MarkRecord();
        // Set's refusals record under servicecfg_root_object_set but add no line to that
        // function's log, which holds only the three lines from Write.
        EXPECT_EQ(TARQServiceCfgRootObjectSet(nullptr, value.get(), SERVICE_CFG_TYPE_OVERRIDE), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_root_object_set");
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgRootObjectSet("svc", nullptr, SERVICE_CFG_TYPE_OVERRIDE), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_root_object_set");
        MarkRecord();
        // Type 7 is refused by the path step, so the record names that step.
        EXPECT_EQ(TARQServiceCfgRootObjectSet("svc", value.get(), 7), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_config_path_get");
        EXPECT_FALSE(Exists("/tmp/x.cfg"));
        // No refusal creates a file or a directory.
        EXPECT_FALSE(Exists("/usr/tarq/etc/tarqservice.override"));
    });
    EXPECT_EQ(LogTexts(outcome, "servicecfg_root_object_set"),
              (Strings{"Invaild Argument (((void *)0) != szPath)=[0]\n", "Invaild Argument (NULL != pObj)=[0]\n",
                       "faild to get dir path []"}));
}

// ---- Enumeration ----

TEST(ServiceCfgEnumTest, ListsValidBaseFilesAndMovesInvalidOnesAside) {
    sim::Scenario s;
    s.files.push_back({BasePath("good"), ValidBase()});
    // An empty upstart array fails validation, so this file is moved to kErrorDir.
    s.files.push_back({BasePath("no_upstart"), R"({"auto_start": "yes", "init_job_map": {"upstart": []}})"});
    s.files.push_back({BasePath("cut"), R"({"auto_start": )"});
    // Only names ending in ".cfg" are considered: notes.txt, cfg and good.cfg.bak stay in place
    // and are not listed.
    s.files.push_back({std::string(kBaseDir) + "/notes.txt", "{"});
    s.files.push_back({std::string(kBaseDir) + "/cfg", "{"});
    s.files.push_back({std::string(kBaseDir) + "/good.cfg.bak", "{"});
    // dir.cfg is a directory, so it is neither listed nor moved.
    s.files.push_back({BasePath("dir") + "/inside", "x"});
    s.files.push_back({"/tmp/elsewhere.cfg", ValidBase()});
    auto outcome = tarqtest::RunSandboxed(s, [] {
        // A link named link.cfg to a valid file elsewhere is listed under the link's path.
        ASSERT_EQ(symlink("/tmp/elsewhere.cfg", BasePath("link").c_str()), 0);
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        // A pre-existing item shows that the call appends: "before" stays first, and the rest
        // follow in directory order, hence the sorted comparison.
        ASSERT_EQ(VORNListAppend(&list, "before"), 0);
        ASSERT_EQ(TARQServiceCfgEnum(&list), 0);
        ASSERT_GE(list->count, 1);
        EXPECT_EQ(std::string(VORNListGet(list, 0)), "before");
        EXPECT_EQ(Sorted(Items(list)), (Strings{BasePath("good"), BasePath("link"), "before"}));
        VORNListFree(list);

        EXPECT_EQ(DirNames(kBaseDir), (Strings{"cfg", "dir.cfg", "error", "good.cfg", "good.cfg.bak", "link.cfg", "notes.txt"}));
        // Invalid files are moved under their own names into kErrorDir, with their content intact.
        EXPECT_EQ(DirNames(kErrorDir), (Strings{"cut.cfg", "no_upstart.cfg"}));
        EXPECT_EQ(ReadFileText(std::string(kErrorDir) + "/cut.cfg"), R"({"auto_start": )");
        struct stat st;
        ASSERT_EQ(stat(kErrorDir, &st), 0);
        // The error directory is made with mode 0755.
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    });
    // The second invalid file finds the directory made for the first.
    EXPECT_EQ(LogTexts(outcome, "servicecfg_enum"),
              Strings{"Failed to mkdir [/usr/tarq/etc/tarqservice.d/error] errno=17/File exists"});
}

// The suffix is the name's last four characters, so ".cfg" alone qualifies:
// it is judged like any other base file, and its service's name is empty.
TEST(ServiceCfgEnumTest, TakesANameThatIsOnlyTheSuffix) {
    // A file named only by the suffix.
    const std::string path = std::string(kBaseDir) + "/.cfg";
    struct Case {
        const char *name;
        std::string content;
        Strings listed;    // by TARQServiceCfgEnum
        Strings services;  // by TARQServiceEnum
        Strings moved;
    };
    const Case cases[] = {
        {"valid", ValidBase(), {path}, {""}, {}},
        {"invalid", R"({"auto_start": "yes"})", {}, {}, {".cfg"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario s;
        s.files.push_back({path, c.content});
        tarqtest::RunSandboxed(s, [&] {
            VORN_LIST *services = VORNListAlloc(0);
            ASSERT_NE(services, nullptr);
            // TARQServiceEnum runs first, so in the invalid case the file is already in kErrorDir
            // when TARQServiceCfgEnum scans.
            EXPECT_EQ(TARQServiceEnum(&services), 0);
            EXPECT_EQ(Items(services), c.services);
            VORNListFree(services);
            VORN_LIST *list = VORNListAlloc(0);
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(TARQServiceCfgEnum(&list), 0);
            EXPECT_EQ(Items(list), c.listed);
            VORNListFree(list);
            EXPECT_EQ(DirNames(kErrorDir), c.moved);
        });
    }
}

TEST(ServiceCfgEnumTest, ReportsAMoveThatFailsAndGoesOn) {
    sim::Scenario s;
    s.files.push_back({BasePath("bad"), "[]"});
    s.files.push_back({BasePath("good"), ValidBase()});
    // A regular file where kErrorDir belongs makes both the mkdir and the move fail.
    s.files.push_back({kErrorDir, "not a directory"});
    auto outcome = tarqtest::RunSandboxed(s, [] {
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        // Failed moves are logged, not returned: the call still succeeds and lists the valid file.
        EXPECT_EQ(TARQServiceCfgEnum(&list), 0);
        EXPECT_EQ(Items(list), Strings{BasePath("good")});
        VORNListFree(list);
        // The invalid file stays in place when it cannot be moved.
        EXPECT_EQ(ReadFileText(BasePath("bad")), "[]");
    });
    EXPECT_EQ(LogTexts(outcome, "servicecfg_enum"),
              (Strings{"Failed to mkdir [/usr/tarq/etc/tarqservice.d/error] errno=17/File exists",
                       "Failed to move file [/usr/tarq/etc/tarqservice.d/bad.cfg] to "
                       "[/usr/tarq/etc/tarqservice.d/error/bad.cfg] errno=20/Not a directory"}));
}

// Only a file that was read whole and found wanting is moved: one that could
// not be read may be a sound configuration that a later run can use.
TEST(ServiceCfgEnumTest, KeepsAFileItCouldNotRead) {
    sim::Scenario s;
    // Mode 0000 makes the file unreadable once the capabilities that bypass file modes are
    // dropped.
    s.files.push_back({BasePath("locked"), ValidBase(), 0000});
    s.files.push_back({BasePath("bad"), R"({"auto_start": "yes"})"});
    s.files.push_back({BasePath("good"), ValidBase()});
    tarqtest::RunSandboxed(s, [] {
        // Must come first: with CAP_DAC_OVERRIDE the root process could still read the 0000 file.
        LoseFileOverride();
        // cppcheck-suppress leakReturnValNotUsed ; the open must fail, so there is nothing to close
        ASSERT_LT(open(BasePath("locked").c_str(), O_RDONLY), 0);
        // Confirms the setup before the library is tested: opening the locked file fails with
        // EACCES.
        ASSERT_EQ(errno, EACCES);

        MarkRecord();
        EXPECT_EQ(TARQServiceCfgValidate(BasePath("locked").c_str()), -1);
        // An unreadable file records a system error, not a bad format.
        ExpectRecorded(VORN_ERR_SYSTEM, "servicecfg_validate");

        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(TARQServiceCfgEnum(&list), 0);
        EXPECT_EQ(Items(list), Strings{BasePath("good")});
        VORNListFree(list);
        // locked.cfg is neither listed nor moved, while bad.cfg, which was read and found invalid,
        // is moved.
        EXPECT_EQ(DirNames(kBaseDir), (Strings{"error", "good.cfg", "locked.cfg"}));
        EXPECT_EQ(DirNames(kErrorDir), Strings{"bad.cfg"});
    });
}

TEST(ServiceCfgEnumTest, KeepsAFileItHadNoMemoryToRead) {
    sim::Scenario s;
    // Beyond the 16 MB that scarce memory leaves free.
    s.files.push_back({BasePath("big"), ValidBase(R"("display_name": ")" + std::string(40u << 20, 'd') + "\"")});
    tarqtest::RunSandboxed(s, [] {
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        // Only this first enumeration runs with scarce memory; the failed read there neither lists
        // nor moves the file.
        tarqtest::WithScarceMemory([&] { EXPECT_EQ(TARQServiceCfgEnum(&list), 0); });
        EXPECT_EQ(list->count, 0);
        EXPECT_TRUE(Exists(BasePath("big")));
        EXPECT_FALSE(Exists(kErrorDir));
        // With memory to spare it is a valid configuration.
        EXPECT_EQ(TARQServiceCfgEnum(&list), 0);
        EXPECT_EQ(Items(list), Strings{BasePath("big")});
        VORNListFree(list);
    });
}

TEST(ServiceEnumTest, AppendsTheNamesOfTheValidServices) {
    sim::Scenario s;
    s.files.push_back({BasePath("smb"), ValidBase()});
    // A dot inside the name is kept: the service name is the file name without its last four
    // characters.
    s.files.push_back({BasePath("a.b"), ValidBase()});
    // init_job_map as an array fails its type rule, which the validator's log names.
    s.files.push_back({BasePath("broken"), R"({"auto_start": "yes", "init_job_map": []})"});
    // readme lacks the suffix, so its valid content does not matter, and it is not moved.
    s.files.push_back({std::string(kBaseDir) + "/readme", ValidBase()});
    auto outcome = tarqtest::RunSandboxed(s, [] {
        VORN_LIST *names = VORNListAlloc(0);
        ASSERT_NE(names, nullptr);
        // A pre-existing name, which must stay first after the call.
        ASSERT_EQ(VORNListAppend(&names, "kept"), 0);
        EXPECT_EQ(TARQServiceEnum(&names), 0);
        ASSERT_GE(names->count, 1);
        EXPECT_EQ(std::string(VORNListGet(names, 0)), "kept");
        EXPECT_EQ(Sorted(Items(names)), (Strings{"a.b", "kept", "smb"}));
        VORNListFree(names);
        EXPECT_EQ(DirNames(kErrorDir), Strings{"broken.cfg"});
        EXPECT_TRUE(Exists(std::string(kBaseDir) + "/readme"));
    });
    EXPECT_EQ(LogTexts(outcome, "servicecfg_validate"),
              (Strings{"[init_job_map] json type is not correct", "[" + BasePath("broken") + "] CheckFromat failed"}));
}

TEST(ServiceEnumTest, FailsWithoutAListOrABaseDirectory) {
    tarqtest::RunSandboxed({}, [] {
        VORN_LIST *none = nullptr;
        MarkRecord();
        EXPECT_EQ(TARQServiceEnum(nullptr), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "service_enum");
        // A list pointer that points at NULL is refused like a NULL pointer.
        EXPECT_EQ(TARQServiceEnum(&none), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "service_enum");
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgEnum(nullptr), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_enum");

        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        // With no base directory in the sandbox, opening it fails and the record names the
        // directory lister file_enum_dir.
        EXPECT_EQ(TARQServiceEnum(&list), -1);
        ExpectRecorded(VORN_ERR_OPEN_FAILED, "file_enum_dir");
        // The config enumeration fails the same way and appends nothing.
        EXPECT_EQ(TARQServiceCfgEnum(&list), -1);
        EXPECT_EQ(list->count, 0);
        VORNListFree(list);
    });
}

// ---- Resource lists ----

TEST(ServiceCfgKeyTableTest, NamesEachListItsObjectAndTheLayerItIsWrittenTo) {
    struct Row {
        int key;
        const char *name;
        const char *parent;
        SERVICE_CFG_TYPE type;
    };
    // Keys are single bits; custom alone has no parent and is written to layer 2, the runtime
    // layer, the others to layer 1, the override layer.
    const std::vector<Row> expected = {
        {0x1, "volume", "required_resource", 1}, {0x2, "share", "required_resource", 1},
        {0x80, "custom", nullptr, 2},            {0x4, "upstart", "init_job_map", 1},
        {0x8, "sysv", "init_job_map", 1},        {0x10, "required_tarqservice", nullptr, 1},
        {0x20, "conflict_tarqservice", nullptr, 1}, {0x40, "firewall_section_map", nullptr, 1},
        {0x100, "request_service", nullptr, 1},
    };
    // A static table read in order and ended by a row whose name is NULL.
    const SERVICE_CFG_KEY *table = ServiceCfgKeyTableGet();
    ASSERT_NE(table, nullptr);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        ASSERT_NE(table[i].szName, nullptr);
        EXPECT_EQ(table[i].key, expected[i].key);
        EXPECT_STREQ(table[i].szName, expected[i].name);
        // EXPECT_STREQ treats two NULLs as equal, so a row without a parent must hold NULL there.
        EXPECT_STREQ(table[i].szParent, expected[i].parent);
        EXPECT_EQ(table[i].type, expected[i].type);
    }
    // The row after the last expected one ends the table.
    EXPECT_EQ(table[expected.size()].szName, nullptr);
}

TEST(ServiceCfgListGetFromArrayTest, AppendsTheStringsTheListLacks) {
    Json container(json_tokener_parse(R"({"list": ["a", 5, "b", "a", null, {"c": 1}, "c"], "text": "a", "empty": []})"));
    ASSERT_TRUE(container);
    VORN_LIST *list = VORNListAlloc(0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(VORNListAppend(&list, "b"), 0);
    // "b" was already there, "a" and "c" are added once each, and numbers, null and objects are
    // skipped, so the result is the list's size, 3.
    EXPECT_EQ(TARQServiceCfgListGetFromArray(container.get(), "list", &list), 3);
    EXPECT_EQ(Items(list), (Strings{"b", "a", "c"}));
    // Absent and foreign keys give 0 whatever the list holds.
    EXPECT_EQ(TARQServiceCfgListGetFromArray(container.get(), "none", &list), 0);
    EXPECT_EQ(TARQServiceCfgListGetFromArray(container.get(), "text", &list), 0);
    // An empty array is found, so the result is the list's size again, 3, though nothing is added.
    EXPECT_EQ(TARQServiceCfgListGetFromArray(container.get(), "empty", &list), 3);
    EXPECT_EQ(Items(list), (Strings{"b", "a", "c"}));

    VORN_LIST *none = nullptr;
    // Runs 0 to 2 each pass one null argument; run 3 passes a pointer to a NULL list.
    for (int which = 0; which < 4; ++which) {
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgListGetFromArray(which == 0 ? nullptr : container.get(), which == 1 ? nullptr : "list",
                                                 which == 2 ? nullptr : which == 3 ? &none : &list),
                  -1)
            << which;
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_list_get_from_array");
    }
    // No refused call changed the list.
    EXPECT_EQ(list->count, 3);
    VORNListFree(list);
}

struct InfoGetCase {
    const char *name;
    int key;
    std::optional<std::string> override;
    std::optional<std::string> runtime;
    // Items appended to the list before the call.
    Strings before;
    int result;
    Strings items;
    int code;  // recorded on failure
};

TEST(ServiceCfgConfigInfoGetTest, ReadsTheKeysListFromTheMergedView) {
    // custom appears both at the top level and inside required_resource; key 0x80 must read the
    // top-level array.
    const std::string base = ValidBase(R"("custom": ["b1", "hxt-upgrade"],
        "required_resource": {"volume": ["v1"], "share": ["s1"], "custom": ["inner"]},
        "required_tarqservice": ["dep"], "init_job_map": {"upstart": ["u1", "u2"]})");
    // Each case names one key bit, the optional higher layers, the list before the call, and the
    // expected result, list and recorded code.
    const std::vector<InfoGetCase> cases = {
        {"custom is the top-level array", 0x80, {}, {}, {}, 0, {"b1", "hxt-upgrade"}, 0},
        {"volume", 0x1, {}, {}, {}, 0, {"v1"}, 0},
        {"share", 0x2, {}, {}, {}, 0, {"s1"}, 0},
        {"upstart", 0x4, {}, {}, {}, 0, {"u1", "u2"}, 0},
        {"no sysv", 0x8, {}, {}, {"x"}, 0, {"x"}, 0},
        {"required_tarqservice", 0x10, {}, {}, {}, 0, {"dep"}, 0},
        {"request_service absent", 0x100, {}, {}, {}, 0, {}, 0},
        {"override volume", 0x1, R"({"required_resource": {"volume": ["v2"]}})", {}, {}, 0, {"v2"}, 0},
        {"share hidden by the override's object", 0x2, R"({"required_resource": {"volume": ["v2"]}})", {}, {}, 0, {}, 0},
        {"runtime custom, numbers and repeats skipped", 0x80, R"({"custom": ["o1"]})",
         R"({"custom": ["r1", 5, "r1", "r2"]})", {}, 0, {"r1", "r2"}, 0},
        {"strings the list holds are not added again", 0x80, {}, R"({"custom": ["r1", "r2"]})", {"r2"}, 0,
         {"r2", "r1"}, 0},
        {"no required_resource object", 0x1, R"({"required_resource": "v"})", {}, {"x"}, -1, {"x"},
         VORN_ERR_BAD_FORMAT},
        {"two keys at once", 0x3, {}, {}, {"x"}, -1, {"x"}, VORN_ERR_BAD_PARAMETER},
        {"no key", 0, {}, {}, {}, -1, {}, VORN_ERR_BAD_PARAMETER},
        {"an unknown bit", 0x200, {}, {}, {}, -1, {}, VORN_ERR_BAD_PARAMETER},
    };
    for (const InfoGetCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario s;
        s.files.push_back({BasePath("svc"), base});
        if (c.override) s.files.push_back({OverridePath("svc"), *c.override});
        if (c.runtime) s.files.push_back({RuntimePath("svc"), *c.runtime});
        tarqtest::RunSandboxed(s, [&] {
            VORN_LIST *list = VORNListAlloc(0);
            ASSERT_NE(list, nullptr);
            // Seeds the list before the call so that later checks can see whether the call kept or
            // extended it.
            for (const std::string &item : c.before) ASSERT_GE(VORNListAppend(&list, item.c_str()), 0);
            MarkRecord();
            EXPECT_EQ(TARQServiceCfgConfigInfoGet("svc", c.key, &list), c.result);
            EXPECT_EQ(Items(list), c.items);
            // On failure the list must still hold its earlier items, and the record names the info
            // getter.
            if (c.result != 0) {
                ExpectRecorded(c.code, "servicecfg_config_info_get");
            }
            VORNListFree(list);
        });
    }
}

TEST(ServiceCfgConfigInfoGetTest, AnAbsentObjectHoldsNoList) {
    sim::Scenario s;
    s.files.push_back({BasePath("svc"), ValidBase()});
    tarqtest::RunSandboxed(s, [] {
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(VORNListAppend(&list, "mine"), 0);
        // ValidBase has no required_resource, no top-level custom and no sysv, so each lookup
        // succeeds and adds nothing.
        for (int key : {0x1, 0x2, 0x80, 0x8}) {
            EXPECT_EQ(TARQServiceCfgConfigInfoGet("svc", key, &list), 0) << key;
        }
        EXPECT_EQ(Items(list), Strings{"mine"});
        VORNListFree(list);
    });
}

TEST(ServiceCfgConfigInfoGetTest, FailsForAServiceWithoutAValidBaseAndLeavesTheList) {
    sim::Scenario s;
    // The base lacks init_job_map and so is invalid, although it holds a custom list.
    s.files.push_back({BasePath("invalid"), R"({"auto_start": "yes", "custom": ["c"]})"});
    // A runtime file without any base still gives no service.
    s.files.push_back({RuntimePath("missing"), R"({"custom": ["c"]})"});
    tarqtest::RunSandboxed(s, [] {
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(VORNListAppend(&list, "mine"), 0);
        for (const char *service : {"invalid", "missing"}) {
            // Failures of the read itself; only the untouched list is checked here.
            EXPECT_EQ(TARQServiceCfgConfigInfoGet(service, 0x80, &list), -1) << service;
            EXPECT_EQ(Items(list), Strings{"mine"});
        }
        VORN_LIST *none = nullptr;
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgConfigInfoGet(nullptr, 0x80, &list), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_config_info_get");
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgConfigInfoGet("missing", 0x80, nullptr), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_config_info_get");
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgConfigInfoGet("missing", 0x80, &none), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_config_info_get");
        VORNListFree(list);
    });
}

// Reads a list from the merged view; "!" when the read fails.
Strings ListOf(const char *service, int key) {
    VORN_LIST *list = VORNListAlloc(0);
    // A failed read shows as the single item "!", so a comparison with a real list fails with a
    // visible marker.
    if (list == nullptr) return {"!"};
    Strings items = TARQServiceCfgConfigInfoGet(service, key, &list) == 0 ? Items(list) : Strings{"!"};
    VORNListFree(list);
    return items;
}

// Builds a list from strings for the setter; append results are not checked, and the caller frees
// the list.
VORN_LIST *ListOf(const Strings &items) {
    VORN_LIST *list = VORNListAlloc(0);
    for (const std::string &item : items) VORNListAppend(&list, item.c_str());
    return list;
}

TEST(ServiceCfgConfigInfoSetTest, WritesAListIntoItsLayerWhereItHidesTheLowerLayersObject) {
    sim::Scenario s;
    s.files.push_back({BasePath("svc"), ValidBase(R"("required_resource": {"volume": ["v1"], "share": ["s1"]})")});
    tarqtest::RunSandboxed(s, [] {
        VORN_LIST *list = ListOf({"v2", "v3"});
        // Volume belongs to the override layer, so Set writes only that file, holding just the
        // required_resource object with the new list.
        ASSERT_EQ(TARQServiceCfgConfigInfoSet("svc", 0x1, list), 0);
        VORNListFree(list);
        EXPECT_TRUE(FileJsonEq(OverridePath("svc"), R"({"required_resource": {"volume": ["v2", "v3"]}})"));
        EXPECT_EQ(ListOf("svc", 0x1), (Strings{"v2", "v3"}));
        // The new override object has no share, and it hides the base's whole object, so share
        // reads empty.
        EXPECT_EQ(ListOf("svc", 0x2), Strings{});
        // A list of the override layer creates no runtime file.
        EXPECT_FALSE(Exists(RuntimePath("svc")));
        // The base file is never written.
        EXPECT_TRUE(FileJsonEq(BasePath("svc"), ValidBase(R"("required_resource": {"volume": ["v1"], "share": ["s1"]})")));
    });
}

TEST(ServiceCfgConfigInfoSetTest, AnEmptyListStillWritesTheLayer) {
    sim::Scenario s;
    s.files.push_back({BasePath("svc"), ValidBase(R"("required_resource": {"volume": ["v1"], "share": ["s1"]})")});
    tarqtest::RunSandboxed(s, [] {
        VORN_LIST *empty = ListOf({});
        ASSERT_EQ(TARQServiceCfgConfigInfoSet("svc", 0x1, empty), 0);
        VORNListFree(empty);
        // An empty list leaves no volume key but still writes its parent object, which hides the
        // base's volume and share.
        EXPECT_TRUE(FileJsonEq(OverridePath("svc"), R"({"required_resource": {}})"));
        EXPECT_EQ(ListOf("svc", 0x1), Strings{});
        EXPECT_EQ(ListOf("svc", 0x2), Strings{});
    });
}

TEST(ServiceCfgConfigInfoSetTest, RemovingTheRuntimeCustomShowsTheLowerLayersAgain) {
    for (bool nullList : {false, true}) {
        SCOPED_TRACE(nullList ? "no list" : "empty list");
        sim::Scenario s;
        s.files.push_back({BasePath("svc"), ValidBase(R"("custom": ["b1"])")});
        s.files.push_back({OverridePath("svc"), R"({"custom": ["o1"]})"});
        s.files.push_back({RuntimePath("svc"), R"({"custom": ["r1"], "state": {"on": true}})"});
        tarqtest::RunSandboxed(s, [&] {
            EXPECT_EQ(ListOf("svc", 0x80), Strings{"r1"});
            // Both a NULL list and an empty one remove the runtime custom key.
            VORN_LIST *empty = nullList ? nullptr : ListOf({});
            ASSERT_EQ(TARQServiceCfgConfigInfoSet("svc", 0x80, empty), 0);
            VORNListFree(empty);
            // The other runtime member survives; only custom is gone.
            EXPECT_TRUE(FileJsonEq(RuntimePath("svc"), R"({"state": {"on": true}})"));
            EXPECT_TRUE(FileJsonEq(OverridePath("svc"), R"({"custom": ["o1"]})"));
            // Without the runtime custom, the override's list shows through.
            EXPECT_EQ(ListOf("svc", 0x80), Strings{"o1"});
        });
    }
}

struct InfoSetCase {
    const char *name;
    int key;
    SERVICE_CFG_TYPE layer;
    const char *before;  // the layer file
    Strings items;
    const char *after;   // the layer file afterwards
};

TEST(ServiceCfgConfigInfoSetTest, ChangesOnlyTheListInTheLayersObject) {
    // Each case seeds one layer file and expects only the key's list to change there: a parent
    // that is no object becomes an object, and an unparsed layer is replaced by a new object.
    const std::vector<InfoSetCase> cases = {
        {"other keys kept", 0x1, SERVICE_CFG_TYPE_OVERRIDE,
         R"({"x": 1, "required_resource": {"volume": ["old"], "share": ["s"]}})", {"n"},
         R"({"x": 1, "required_resource": {"volume": ["n"], "share": ["s"]}})"},
        {"a foreign parent replaced", 0x2, SERVICE_CFG_TYPE_OVERRIDE, R"({"required_resource": "x", "y": [2]})",
         {"s"}, R"({"required_resource": {"share": ["s"]}, "y": [2]})"},
        {"under init_job_map", 0x8, SERVICE_CFG_TYPE_OVERRIDE, R"({"init_job_map": {"upstart": ["u"]}})",
         {"a", "b"}, R"({"init_job_map": {"upstart": ["u"], "sysv": ["a", "b"]}})"},
        {"top level", 0x100, SERVICE_CFG_TYPE_OVERRIDE, R"({"request_service": ["r"]})", {"q"},
         R"({"request_service": ["q"]})"},
        {"an unparsed layer replaced", 0x80, SERVICE_CFG_TYPE_RUNTIME, R"({"custom": )", {"c"},
         R"({"custom": ["c"]})"},
    };
    for (const InfoSetCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The layer under test, seeded next to a valid base.
        const std::string path = LayerPath(c.layer, "svc");
        sim::Scenario s;
        s.files.push_back({BasePath("svc"), ValidBase()});
        s.files.push_back({path, c.before});
        tarqtest::RunSandboxed(s, [&] {
            VORN_LIST *list = ListOf(c.items);
            EXPECT_EQ(TARQServiceCfgConfigInfoSet("svc", c.key, list), 0);
            VORNListFree(list);
            EXPECT_TRUE(FileJsonEq(path, c.after));
        });
    }
}

TEST(ServiceCfgConfigInfoSetTest, FailsWithoutTouchingWhatItCannotRewrite) {
    sim::Scenario s;
    s.files.push_back({BasePath("svc"), ValidBase()});
    // An array override is deleted by the read, so Set fails before writing and no override file
    // remains.
    s.files.push_back({OverridePath("svc"), R"(["volume"])"});
    // A directory at the runtime path makes the final rename fail.
    s.files.push_back({RuntimePath("svc") + "/inside", "x"});
    auto outcome = tarqtest::RunSandboxed(s, [] {
        VORN_LIST *list = ListOf({"a"});
        // A layer whose root is no object is deleted by the read.
        EXPECT_EQ(TARQServiceCfgConfigInfoSet("svc", 0x1, list), -1);
        EXPECT_FALSE(Exists(OverridePath("svc")));
        // A directory where the runtime file belongs cannot be replaced.
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgConfigInfoSet("svc", 0x80, list), -1);
        ExpectRecorded(VORN_ERR_RENAME_FAILED, "servicecfg_root_object_set");
        // The directory keeps its content.
        EXPECT_EQ(DirNames(RuntimePath("svc")), Strings{"inside"});
        // No temporary file is left next to the directory.
        EXPECT_EQ(DirNames("/run/tarqservice/service"), Strings{"svc.cfg"});

        // Two bits, no bit and an unknown bit are each refused.
        for (int key : {0x3, 0, 0x200}) {
            MarkRecord();
            EXPECT_EQ(TARQServiceCfgConfigInfoSet("svc", key, list), -1) << key;
            ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_config_info_set");
        }
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgConfigInfoSet(nullptr, 0x1, list), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_config_info_set");
        // None of the later failures recreated the deleted override.
        EXPECT_FALSE(Exists(OverridePath("svc")));
        VORNListFree(list);
    });
    // Of all these failures, only the deleted override adds a line to the setter's own log.
    EXPECT_EQ(LogTexts(outcome, "servicecfg_config_info_set"),
              Strings{"Failed to get json object for set service config info"});
}

// A layer that could not be read is not taken for an empty one: the list's
// write would otherwise replace everything else the file holds.
TEST(ServiceCfgConfigInfoSetTest, LeavesAnUnreadableLayerAlone) {
    sim::Scenario s;
    s.files.push_back({BasePath("svc"), ValidBase()});
    // Mode 0000 makes the runtime file unreadable once the capabilities are dropped.
    s.files.push_back({RuntimePath("svc"), R"({"custom": ["c"], "state": "kept"})", 0000});
    tarqtest::RunSandboxed(s, [] {
        LoseFileOverride();
        // The layer reader returns NULL for the unreadable file, not an empty object.
        EXPECT_EQ(TARQServiceCfgRootObjectGetByType("svc", SERVICE_CFG_TYPE_RUNTIME), nullptr);
        VORN_LIST *list = ListOf({"new"});
        EXPECT_EQ(TARQServiceCfgConfigInfoSet("svc", 0x80, list), -1);
        VORNListFree(list);
        struct stat st;
        ASSERT_EQ(stat(RuntimePath("svc").c_str(), &st), 0);
        // The mode is still 0000, so the file was neither replaced nor rewritten.
        EXPECT_EQ(st.st_mode & 07777, 0u);
        // chmod is needed only to read the content for the final check.
        ASSERT_EQ(chmod(RuntimePath("svc").c_str(), 0644), 0);
        EXPECT_EQ(ReadFileText(RuntimePath("svc")), R"({"custom": ["c"], "state": "kept"})");
    });
}

// ---- Values ----

TEST(ServiceCfgStringValueGetTest, CopiesATopLevelStringOfTheMergedView) {
    sim::Scenario s;
    s.files.push_back({BasePath("svc"), ValidBase(R"("display_name": "base", "port": 445, "nested": {"k": "v"})")});
    // The runtime layer's display_name wins over the base's.
    s.files.push_back({RuntimePath("svc"), R"({"display_name": "abcdef"})"});
    tarqtest::RunSandboxed(s, [] {
        char buf[16];
        // Returns 1 when the key holds a string that was copied.
        EXPECT_EQ(TARQServiceCfgStringValueGet("svc", "display_name", buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "abcdef");
        // Seven bytes hold the six letters; six bytes cut the last one.
        EXPECT_EQ(TARQServiceCfgStringValueGet("svc", "display_name", buf, 7), 1);
        EXPECT_STREQ(buf, "abcdef");
        EXPECT_EQ(TARQServiceCfgStringValueGet("svc", "display_name", buf, 6), 1);
        EXPECT_STREQ(buf, "abcde");

        strcpy(buf, "untouched");
        // k exists only inside nested, so the top-level lookup finds nothing: 0 and an untouched
        // buffer.
        EXPECT_EQ(TARQServiceCfgStringValueGet("svc", "k", buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "untouched");
        MarkRecord();
        // A number under the key is a format failure, -1, not a miss.
        EXPECT_EQ(TARQServiceCfgStringValueGet("svc", "port", buf, sizeof buf), -1);
        ExpectRecorded(VORN_ERR_BAD_FORMAT, "servicecfg_string_value_get");
        MarkRecord();
        // An object under the key fails the same way.
        EXPECT_EQ(TARQServiceCfgStringValueGet("svc", "nested", buf, sizeof buf), -1);
        ExpectRecorded(VORN_ERR_BAD_FORMAT, "servicecfg_string_value_get");
        // A service without a base file fails; its record is not checked.
        EXPECT_EQ(TARQServiceCfgStringValueGet("other", "display_name", buf, sizeof buf), -1);

        for (int size : {0, -1}) {
            MarkRecord();
            // A size of zero or less is refused before any lookup.
            EXPECT_EQ(TARQServiceCfgStringValueGet("svc", "display_name", buf, size), -1);
            ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_string_value_get");
        }
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgStringValueGet(nullptr, "display_name", buf, sizeof buf), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_string_value_get");
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgStringValueGet("svc", nullptr, buf, sizeof buf), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_string_value_get");
        MarkRecord();
        EXPECT_EQ(TARQServiceCfgStringValueGet("svc", "display_name", nullptr, 8), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "servicecfg_string_value_get");
    });
}

TEST(ServiceIsPackageTest, TakesOnlyTheExactWordYes) {
    struct Case {
        const char *service;
        const char *base;  // nullptr: no base file
        int expected;
    };
    // Each case is a service named by its label, whose base file carries is_package in the given
    // form.
    const std::vector<Case> cases = {
        {"yes", R"("is_package": "yes")", 1},
        {"capital", R"("is_package": "Yes")", 0},
        {"spaced", R"("is_package": "yes ")", 0},
        {"long", R"("is_package": "yesyesyesyesyesyesyesyesyesyesyesyes")", 0},
        {"absent", "", 0},
        {"number", R"("is_package": 1)", 0},
        {"array", R"("is_package": ["yes"])", 0},
        {"invalid", nullptr, 0},
    };
    sim::Scenario s;
    for (const Case &c : cases) {
        // The invalid case writes is_package "yes" but no other keys, so its base fails validation
        // and the answer is 0 regardless.
        s.files.push_back({BasePath(c.service), c.base != nullptr ? ValidBase(c.base) : R"({"is_package": "yes"})"});
    }
    auto outcome = tarqtest::RunSandboxed(s, [&] {
        for (const Case &c : cases) EXPECT_EQ(TARQServiceIsPackage(c.service), c.expected) << c.service;
        // A service with no base file answers 0 as well.
        EXPECT_EQ(TARQServiceIsPackage("missing"), 0);
        MarkRecord();
        // A null service answers 0, not -1, yet is recorded as a bad parameter.
        EXPECT_EQ(TARQServiceIsPackage(nullptr), 0);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "service_is_package");
    });
    // Only the null call logs under this function's name; missing and invalid services answer 0
    // without a line here.
    EXPECT_EQ(LogTexts(outcome, "service_is_package"), Strings{"Invaild Argument (((void *)0) != szService)=[0]\n"});
}

}  // namespace
