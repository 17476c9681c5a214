// The version records of an installed system and of a patch, read from their
// key=value files.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "report.h"
#include "tarqsdk/file.h"
#include "updater.h"

namespace {

constexpr char kSourceFile[] = "updater_util";

constexpr char kSysConfName[] = "/etc.defaults/tarqinfo.conf";
constexpr char kSysVersionName[] = "/etc.defaults/VERSION";
constexpr char kPatchVersionName[] = "VERSION";
constexpr char kDefaultOsName[] = "HXT";

// Value buffers. Their sizes are the longest accepted value plus its NUL: a
// longer value does not fit and reads as unreadable.
constexpr int kMajorSize = 5;
constexpr int kMinorSize = 5;
constexpr int kPhaseSize = 17;
constexpr int kBuildSize = 9;
constexpr int kExtractSize = 128;

constexpr int kSysPathSize = 128;
constexpr int kPatchPathSize = 512;

template <int N>
int ReadKey(const char *path, const char *key, char (&buf)[N]) {
    return VORNFileGetKeyValue(path, key, buf, N, 0);
}

// "%s/%s" of dir and name. A name that does not fit is reported, never cut:
// a cut name could open some other file.
template <int N>
bool JoinPath(char (&buf)[N], const char *dir, const char *name) {
    int length = snprintf(buf, N, "%s/%s", dir, name);
    return length >= 0 && length < N;
}

int64_t ToInt64(const char *text) { return strtoll(text, nullptr, 10); }

// C's % truncates, so a negative minor version keeps its sign here.
int32_t VersionCode(int32_t major, int32_t minor) { return 100 * major + minor % 100; }

bool IsValid(int32_t buildnumber, int32_t versioncode) { return buildnumber != 0 && versioncode > 99; }

template <size_t N>
void CopyText(char (&field)[N], const char *text) {
    snprintf(field, N, "%s", text);
}

// The directory's "VERSION" must be a non-empty regular file its owner may
// read. Root reads any file, so the permission bit is looked at directly.
// The file itself, not what a link leads to: a link could have root read
// any file of the system as the patch's.
bool IsUsableVersionFile(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) != 0 && st.st_size >= 1;
}

}  // namespace

// strtol with base 10 as the appliance's 32-bit long gives it: values beyond
// its range stop at its limits.
int32_t UPDTParseInt32(const char *text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int UPDTSysInfoGet(const char *root, UPDT_SYS_INFO *info, int *error) {
    if (root == nullptr || info == nullptr || error == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }

    char confPath[kSysPathSize];
    char versionPath[kSysPathSize];
    bool confFits = JoinPath(confPath, root, kSysConfName);
    bool versionFits = JoinPath(versionPath, root, kSysVersionName);

    char unique[sizeof info->unique] = "";
    if (!confFits || ReadKey(confPath, "unique", unique) <= 0) {
        UPDT_LOG("fail to read company in %s", confPath);
        *error = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }

    char osName[sizeof info->os_name] = "";
    if (ReadKey(confPath, "os_name", osName) <= 0) CopyText(osName, kDefaultOsName);

    char major[kMajorSize] = "";
    if (!versionFits || ReadKey(versionPath, "majorversion", major) <= 0) {
        UPDT_LOG("fail to read major version in %s", versionPath);
        *error = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    char minor[kMinorSize] = "";
    if (ReadKey(versionPath, "minorversion", minor) <= 0) {
        UPDT_LOG("fail to read minor version in %s", versionPath);
        *error = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    char phase[kPhaseSize] = "";
    if (ReadKey(versionPath, "buildphase", phase) <= 0) {
        UPDT_LOG("fail to read buildphase in %s", versionPath);
        *error = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    // The product version is only shown to people; the run goes on without it.
    char product[sizeof info->productversion] = "";
    if (ReadKey(versionPath, "productversion", product) < 0) {
        UPDT_LOG("fail to read porduct version in %s", versionPath);
        product[0] = '\0';
    }
    char build[kBuildSize] = "";
    if (ReadKey(versionPath, "buildnumber", build) <= 0) {
        UPDT_LOG("fail to read buildnumber in %s", versionPath);
        *error = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    info->majorversion = UPDTParseInt32(major);
    info->minorversion = UPDTParseInt32(minor);
    info->versioncode = VersionCode(info->majorversion, info->minorversion);
    info->buildnumber = UPDTParseInt32(build);
    info->buildphase = UPDTParseInt32(phase);
    CopyText(info->productversion, product);
    CopyText(info->unique, unique);
    CopyText(info->os_name, osName);

    if (!IsValid(info->buildnumber, info->versioncode)) {
        UPDT_LOG("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major, minor);
        *error = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}

int UPDTPatchVersionGet(const char *dir, UPDT_PATCH_VERSION *version, int *error) {
    if (dir == nullptr || version == nullptr || error == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }

    char path[kPatchPathSize];
    if (!JoinPath(path, dir, kPatchVersionName) || !IsUsableVersionFile(path)) {
        UPDT_LOG("the file [%s]", path);
        *error = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char unique[sizeof version->unique] = "";
    if (ReadKey(path, "unique", unique) <= 0) {
        *error = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }
    char major[kMajorSize] = "";
    if (ReadKey(path, "majorversion", major) <= 0) {
        UPDT_LOG("Fail to read new major version");
        *error = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    char minor[kMinorSize] = "";
    if (ReadKey(path, "minorversion", minor) <= 0) {
        UPDT_LOG("Fail to read new minor version");
        *error = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    char phase[kPhaseSize] = "";
    if (ReadKey(path, "buildphase", phase) <= 0) {
        UPDT_LOG("Fail to read new build phase");
        *error = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    char product[sizeof version->productversion] = "";
    if (ReadKey(path, "productversion", product) < 0) {
        UPDT_LOG("Fail to read new product version");
        product[0] = '\0';
    }
    char build[kBuildSize] = "";
    if (ReadKey(path, "buildnumber", build) <= 0) {
        UPDT_LOG("Fail to read new build number");
        *error = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    char extract[kExtractSize] = "";
    if (ReadKey(path, "extractsize", extract) <= 0) {
        UPDT_LOG("Fail to get patch size");
        *error = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    char packageExtract[kExtractSize] = "";
    if (ReadKey(path, "packageextractsize", packageExtract) <= 0) {
        UPDT_LOG("Fail to get package size");
        *error = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    char indexdbExtract[kExtractSize] = "";
    if (ReadKey(path, "indexdbextractsize", indexdbExtract) <= 0) {
        UPDT_LOG("Fail to get indexdb size");
        *error = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    char hdpackExtract[kExtractSize] = "";
    if (ReadKey(path, "tarqhdpackimgextractsize", hdpackExtract) <= 0) {
        UPDT_LOG("Fail to get tarqhdpack size");
        *error = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    CopyText(version->unique, unique);
    CopyText(version->productversion, product);
    version->majorversion = UPDTParseInt32(major);
    version->minorversion = UPDTParseInt32(minor);
    version->buildphase = UPDTParseInt32(phase);
    version->buildnumber = UPDTParseInt32(build);
    version->versioncode = VersionCode(version->majorversion, version->minorversion);
    version->extractsize = ToInt64(extract);
    version->packageextractsize = ToInt64(packageExtract);
    version->indexdbextractsize = ToInt64(indexdbExtract);
    version->tarqhdpackimgextractsize = ToInt64(hdpackExtract);

    if (!IsValid(version->buildnumber, version->versioncode)) {
        UPDT_LOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major, minor);
        *error = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}
