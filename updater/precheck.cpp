// The pre-check the user interface runs before it offers an update: it blocks
// a system too old for a direct upgrade, and it tells the user about enabled
// packages the new release drops and about data volumes without room for the
// package archives. The answer goes into a key=value file in the user's
// language, the texts coming from the strings file beside the program.
#include "precheck.h"

#include <libgen.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "report.h"
#include "tarqsdk/error.h"
#include "tarqsdk/file.h"
#include "tarqsdk/fs.h"
#include "tarqsdk/list.h"
#include "tarqsdk/volume.h"
#include "updater.h"

namespace {

// The composed texts are cut at their buffers' sizes, as they always were.
__attribute__((format(printf, 3, 4))) void FormatCut(char *buf, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(buf, size, format, args);
    va_end(args);
}

constexpr char kSourceFile[] = "updater_util";

constexpr char kCanContinueKey[] = "can_continue";
constexpr char kReasonKey[] = "reason";

// Systems below this build need an intermediate release first.
constexpr int32_t kDirectUpgradeBuild = 5565;

constexpr int kPathSize = 1024;
constexpr int kStringSize = 512;  // one text of the strings file
constexpr int kItemSize = 1024;
constexpr int kVersionTextSize = 128;
constexpr int kJoinedSize = 2048;
constexpr int kSectionSize = 4096;
constexpr int kItemListSize = 512;

constexpr char kSpaceCheckLabel[] = "CheckPackageSizeFullVolume";

// The pre-check's package tables are rows of the gate's table, so that both
// name a package alike: the incompatible packages are its first ten rows, the
// packages never supported its last two, the last one first.
constexpr int kIncompatibleRows[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
constexpr int kNeverSupportedRows[] = {11, 10};
static_assert(kBlockedPackageCount == 12, "the pre-check's tables take every row of the gate's table");

// Frees a list on every way out; appends may replace the block, so the owner
// holds the pointer they update.
struct ListOwner {
    VORN_LIST *list = nullptr;
    ListOwner() = default;
    ListOwner(const ListOwner &) = delete;
    ListOwner &operator=(const ListOwner &) = delete;
    ~ListOwner() { VORNListFree(list); }
};

// A heap copy of the program path, whose directory part names where the
// strings file and the patch lie. dirname may cut the copy it is given.
struct ProgramDir {
    char *copy = strdup(gszProgramPath);
    ProgramDir() = default;
    ProgramDir(const ProgramDir &) = delete;
    ProgramDir &operator=(const ProgramDir &) = delete;
    ~ProgramDir() { free(copy); }
    const char *Get() { return dirname(copy); }
};

// One text of the strings file; a text that cannot be had reads as empty.
void ReadString(const char *stringsPath, const char *key, char (&text)[kStringSize]) {
    text[0] = '\0';
    if (VORNFileGetKeyValue(stringsPath, key, text, sizeof text, 0) <= 0) {
        text[0] = '\0';
        UPDT_LOG("Failed to find key [0x%04X %s:%d]", UPDT_LAST_ERROR_ARGS);
    }
}

// Where a cut of text at `cut` bytes keeps only whole UTF-8 characters: the
// start of the character the cut would split, else the cut itself. Bytes that
// are no UTF-8 are left for what they are.
size_t Utf8CharacterStart(const char *text, size_t cut) {
    auto byte = [text](size_t at) { return static_cast<unsigned char>(text[at]); };
    size_t lead = cut;
    // A character has at most three continuation bytes.
    while (lead > 0 && cut - lead < 3 && (byte(lead) & 0xC0) == 0x80) --lead;
    if (lead == cut || (byte(lead) & 0xC0) != 0xC0) return cut;
    size_t characterLength = byte(lead) >= 0xF0 ? 4 : byte(lead) >= 0xE0 ? 3 : 2;
    return lead + characterLength > cut ? lead : cut;
}

// The text that blocks a too-old system. One longer than the text's buffer is
// cut to fit rather than read as missing: a missing text lets the system
// through, and a translation's length must not decide whether it may update.
// The cut keeps whole UTF-8 characters, since the user interface shows the
// reason as text and a broken sequence at its end may make a reader refuse it.
void ReadBlockingString(const char *stringsPath, const char *key, char (&text)[kStringSize]) {
    text[0] = '\0';
    int needed = VORNFileGetKeyValue(stringsPath, key, nullptr, 0, 0);
    // Only a length query that found the key gives a size to allocate.
    std::unique_ptr<char, decltype(&free)> whole(
        static_cast<char *>(needed > 0 ? malloc(size_t(needed)) : nullptr), &free);
    if (!whole || VORNFileGetKeyValue(stringsPath, key, whole.get(), needed, 0) <= 0) {
        UPDT_LOG("Failed to find key [0x%04X %s:%d]", UPDT_LAST_ERROR_ARGS);
        return;
    }
    size_t length = strlen(whole.get());
    size_t kept = length < sizeof text ? length : sizeof text - 1;
    if (kept < length) kept = Utf8CharacterStart(whole.get(), kept);
    memcpy(text, whole.get(), kept);
    text[kept] = '\0';
}

// The release band a system must be brought to first, as the gate picks it.
const char *ReleaseBand(int32_t versioncode) {
    if (versioncode <= 200) return "2.1";
    if (versioncode <= 402) return "4.3";
    if (versioncode <= 499) return "5.0";
    return "5.2-5565";
}

// The text comes from a translation file, not from this program: only its
// first "%s" takes the version text and "%%" reads as "%". Every other "%"
// stays as written, so no conversion in it can reach for an argument that was
// never passed.
void FormatVersionReason(const char *text, const char *version, char *out, size_t size) {
    std::string reason;
    bool substituted = false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            reason += '%';
            ++p;
        } else if (!substituted && p[0] == '%' && p[1] == 's') {
            reason += version;
            substituted = true;
            ++p;
        } else {
            reason += *p;
        }
    }
    snprintf(out, size, "%s", reason.c_str());
}

void WriteAnswer(const char *key, const char *value) {
    if (VORNFileSetKeyValue(UPDT_CUSTOMIZED_REASON_PATH, key, value, nullptr) < 0) {
        UPDT_LOG("Failed to set key value [0x%04X %s:%d]", UPDT_LAST_ERROR_ARGS);
    }
}

// Appends the list item of every enabled package among the rows.
template <size_t N>
void CollectEnabled(const int (&rows)[N], VORN_LIST **list) {
    for (int row : rows) {
        const UPDT_PACKAGE &package = gBlockedPackages[row];
        char marker[kPathSize];
        char item[kItemSize];
        snprintf(marker, sizeof marker, "/var/packages/%s/enabled", package.id);
        snprintf(item, sizeof item, "<li style=\"list-style-position: inside;\">%s</li>", package.displayName);
        if (!VORNFileExist(marker)) continue;
        if (VORNListAppend(list, item) < 0) UPDT_LOG("Failed to append %s to list", item);
    }
}

// The section that names the enabled packages the new release drops; empty
// when there are none.
void FormPackageSection(const char *stringsPath, const VORN_LIST *incompatible, const VORN_LIST *never,
                        char (&section)[kSectionSize]) {
    section[0] = '\0';
    if (incompatible->count == 0 && never->count == 0) return;

    char incompatibleDesc[kStringSize];
    char neverDesc[kStringSize];
    ReadString(stringsPath, "incompatible_desc", incompatibleDesc);
    ReadString(stringsPath, "never_support_desc", neverDesc);
    char incompatibleItems[kJoinedSize] = "";
    char neverItems[kJoinedSize] = "";
    if (VORNListDump2Str(incompatible, "", incompatibleItems, sizeof incompatibleItems) < 0) {
        UPDT_LOG("Failed to dump incompatible list to string");
    }
    if (VORNListDump2Str(never, "", neverItems, sizeof neverItems) < 0) {
        UPDT_LOG("Failed to dump never_support list to string");
    }
    if (never->count == 0) {
        FormatCut(section, sizeof section, "%s%s<br>", incompatibleDesc, incompatibleItems);
    } else if (incompatible->count == 0) {
        FormatCut(section, sizeof section, "%s%s<br>", neverDesc, neverItems);
    } else {
        FormatCut(section, sizeof section, "%s%s<br>%s%s<br>", incompatibleDesc, incompatibleItems, neverDesc,
                 neverItems);
    }
}

// Whether an internal data volume, mounted read-write, has more than twice
// the package archives' size free. Without any internal volume there is
// nothing to stage onto, and the check passes.
bool PackageSpaceSufficient(const UPDT_PATCH_VERSION &patch) {
    int64_t need = 0;
    return UPDTPackageSpaceCheck(&patch, kSourceFile, kSpaceCheckLabel, &need) == UPDT_SPACE_SUFFICIENT;
}

}  // namespace

int UPDTCustomizedReasonCheck() {
    ProgramDir program;
    if (program.copy == nullptr) {
        UPDT_LOG("Failed to strdup, err=%m");
        return UPDT_ERR_PRECHECK;
    }
    char stringsPath[kPathSize];
    int length = snprintf(stringsPath, sizeof stringsPath, "%s/texts/%s/strings", program.Get(), gszLanguage);
    // A cut name could open some other file; it counts as no strings file.
    bool nameFits = length >= 0 && length < static_cast<int>(sizeof stringsPath);

    // The answer of an earlier pre-check must not be read as this one's. A
    // link left here goes with it, never the file it points to.
    unlink(UPDT_CUSTOMIZED_REASON_PATH);

    if (!nameFits || !VORNFileExist(stringsPath)) {
        UPDT_LOG("Failed to get strings! %s[0x%04X %s:%d]", stringsPath, UPDT_LAST_ERROR_ARGS);
        return UPDT_ERR_PRECHECK;
    }

    UPDT_SYS_INFO system = {};
    int error = UPDT_ERR_SYS_VERSION;
    if (UPDTSysInfoGet("/", &system, &error) != 0) {
        UPDT_LOG("Failed to get system info, errorNum = %d", error);
        UPDT_LOG("Failed to parse version to update");
        return UPDT_ERR_PRECHECK;
    }

    char reason[kSectionSize] = "";
    if (system.buildnumber < kDirectUpgradeBuild) {
        UPDT_LOG("orgHXTVersion=%d", system.versioncode);
        char notEnough[kStringSize];
        ReadBlockingString(stringsPath, "not_enough_version", notEnough);
        char version[kVersionTextSize];
        snprintf(version, sizeof version, "%s %s", system.os_name, ReleaseBand(system.versioncode));
        FormatVersionReason(notEnough, version, reason, sizeof reason);
        (void)VORNFileSetKeyValue(UPDT_CUSTOMIZED_REASON_PATH, kCanContinueKey, "no", nullptr);
        WriteAnswer(kReasonKey, reason);
    }
    if (reason[0] != '\0') {
        UPDT_LOG("Version not enough");
        return UPDT_ERR_PRECHECK;
    }

    ListOwner incompatible;
    ListOwner never;
    incompatible.list = VORNListAlloc(kItemListSize);
    never.list = VORNListAlloc(kItemListSize);
    if (incompatible.list == nullptr || never.list == nullptr) {
        UPDT_LOG("Failed to allocate list");
        UPDT_LOG("soft check failed");
        return UPDT_ERR_PRECHECK;
    }
    CollectEnabled(kIncompatibleRows, &incompatible.list);
    CollectEnabled(kNeverSupportedRows, &never.list);
    char packageSection[kSectionSize];
    FormPackageSection(stringsPath, incompatible.list, never.list, packageSection);

    ProgramDir patchDir;
    if (patchDir.copy == nullptr) {
        UPDT_LOG("Failed to strdup, err=%m");
        UPDT_LOG("soft check failed");
        return UPDT_ERR_PRECHECK;
    }
    UPDT_PATCH_VERSION patch = {};
    error = UPDT_ERR_PATCH_VERSION;
    if (UPDTPatchVersionGet(patchDir.Get(), &patch, &error) != 0) {
        UPDT_LOG("Failed to get patch info, errorNum = %d", error);
        UPDT_LOG("soft check failed");
        return UPDT_ERR_PRECHECK;
    }

    char fullVolumeDesc[kStringSize] = "";
    char fullVolumeSection[kSectionSize] = "";
    if (!PackageSpaceSufficient(patch)) {
        ReadString(stringsPath, "full_volume_desc", fullVolumeDesc);
        FormatCut(fullVolumeSection, sizeof fullVolumeSection, "%s<br>", fullVolumeDesc);
    }

    if (packageSection[0] != '\0' || fullVolumeSection[0] != '\0') {
        char confirm[kStringSize];
        ReadString(stringsPath, "confirm_continue", confirm);
        FormatCut(reason, sizeof reason, "%s%s<br>%s", packageSection, fullVolumeDesc, confirm);
    }

    WriteAnswer(kCanContinueKey, "yes");
    WriteAnswer(kReasonKey, reason);

    if (reason[0] != '\0') {
        UPDT_LOG("Inform user or block update flow");
        return UPDT_ERR_PRECHECK;
    }
    return UPDT_OK;
}
