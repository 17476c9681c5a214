// The version records read from a patch's "VERSION" and from an installed
// system's "/etc.defaults/VERSION" and "/etc.defaults/tarqinfo.conf".
//
// Input: the file's content, used for all three: the readers take the patch
// directory and the system's root as arguments. A record read whole must hold
// what the key=value reader finds in the file, key by key.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/private_root.h"
#include "tarqsdk/file.h"
#include "updater.h"

namespace {

std::string gPatchDir;
std::string gRoot;

template <size_t N>
bool Terminated(const char (&field)[N]) {
    return memchr(field, '\0', N) != nullptr;
}

// The value of a key as the record must hold it, read here on its own: the
// first matching line, at most `longest` characters; absent, empty or too
// long gives nothing.
std::optional<std::string> Value(const std::string &path, const char *key, size_t longest) {
    std::string buf(longest + 1, '\0');
    if (VORNFileGetKeyValue(path.c_str(), key, buf.data(), int(buf.size()), 0) <= 0) return std::nullopt;
    return std::string(buf.c_str());
}

// Decimal numbers as strtol reads them, held to the field's 32 bits.
int32_t Int32(const std::optional<std::string> &text) {
    long value = strtol(text.value().c_str(), nullptr, 10);
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : int32_t(value);
}

int64_t Int64(const std::optional<std::string> &text) { return strtoll(text.value().c_str(), nullptr, 10); }

// The numbers every reader takes from a VERSION file, and the code made of
// them.
template <typename Record>
void CheckNumbers(const Record &record, const std::string &version) {
    FUZZ_CHECK(record.majorversion == Int32(Value(version, "majorversion", 4)));
    FUZZ_CHECK(record.minorversion == Int32(Value(version, "minorversion", 4)));
    FUZZ_CHECK(record.buildphase == Int32(Value(version, "buildphase", 16)));
    FUZZ_CHECK(record.buildnumber == Int32(Value(version, "buildnumber", 8)));
    FUZZ_CHECK(record.versioncode == 100 * record.majorversion + record.minorversion % 100);
    FUZZ_CHECK(record.productversion == Value(version, "productversion", 32).value_or(""));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::EnterPrivateRoot(*argc, *argv);
    std::string dir = fuzz::ScratchDir();
    gPatchDir = dir + "/upd@te";
    gRoot = dir + "/root";
    if (mkdir(gPatchDir.c_str(), 0755) != 0 || mkdir(gRoot.c_str(), 0755) != 0 ||
        mkdir((gRoot + "/etc.defaults").c_str(), 0755) != 0) {
        fuzz::SetupFailed("directories", nullptr);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    fuzz::WriteFile(gPatchDir + "/VERSION", text);
    fuzz::WriteFile(gRoot + "/etc.defaults/VERSION", text);
    fuzz::WriteFile(gRoot + "/etc.defaults/tarqinfo.conf", text);

    UPDT_PATCH_VERSION patch;
    memset(&patch, 0, sizeof patch);
    int error = 0;
    if (UPDTPatchVersionGet(gPatchDir.c_str(), &patch, &error) == 0) {
        FUZZ_CHECK(patch.buildnumber != 0 && patch.versioncode > 99);
        FUZZ_CHECK(Terminated(patch.unique) && Terminated(patch.productversion));
        const std::string version = gPatchDir + "/VERSION";
        CheckNumbers(patch, version);
        FUZZ_CHECK(patch.unique == Value(version, "unique", 128));
        FUZZ_CHECK(patch.extractsize == Int64(Value(version, "extractsize", 127)));
        FUZZ_CHECK(patch.packageextractsize == Int64(Value(version, "packageextractsize", 127)));
        FUZZ_CHECK(patch.indexdbextractsize == Int64(Value(version, "indexdbextractsize", 127)));
        FUZZ_CHECK(patch.tarqhdpackimgextractsize == Int64(Value(version, "tarqhdpackimgextractsize", 127)));
    } else {
        FUZZ_CHECK(error == UPDT_ERR_PATCH_VERSION || error == UPDT_ERR_PATCH_UNIQUE);
    }

    UPDT_SYS_INFO system;
    memset(&system, 0, sizeof system);
    error = 0;
    if (UPDTSysInfoGet(gRoot.c_str(), &system, &error) == 0) {
        FUZZ_CHECK(system.buildnumber != 0 && system.versioncode > 99);
        FUZZ_CHECK(Terminated(system.unique) && Terminated(system.productversion) && Terminated(system.os_name));
        const std::string info = gRoot + "/etc.defaults/tarqinfo.conf";
        CheckNumbers(system, gRoot + "/etc.defaults/VERSION");
        FUZZ_CHECK(system.unique == Value(info, "unique", 128));
        FUZZ_CHECK(system.os_name == Value(info, "os_name", 8).value_or("HXT"));
    } else {
        FUZZ_CHECK(error == UPDT_ERR_SYS_VERSION || error == UPDT_ERR_SYS_UNIQUE);
    }
    return 0;
}
