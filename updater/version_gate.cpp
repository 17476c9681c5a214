// Whether a patch may replace an installed system, judged from the two
// version records; and a comparison of dotted version texts.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "report.h"
#include "tarqsdk/file.h"
#include "tarqsdk/list.h"
#include "updater.h"

namespace {

constexpr char kSourceFile[] = "updater";

constexpr int kLowestMajor = 2;
// Systems below this build cannot be upgraded directly: they need an
// intermediate release first.
constexpr int kDirectUpgradeBuild = 5565;
// Last build on which the packages of gBlockedPackages may still be enabled.
constexpr int kLastBlockingBuild = 7277;

constexpr int kListSize = 512;
constexpr int kTextSize = 1024;

constexpr char kBlockedPrefix[] =
    "<span style=\"color:red\">The following installed packages are not supported in HXT 6.0. "
    "You must uninstall/disable the packages below before upgrading to HXT 6.0.</span><br><br>";
constexpr int kBlockedPrefixLength = sizeof kBlockedPrefix - 1;
static_assert(kBlockedPrefixLength == 176, "the user interface expects this prefix as it stands");

// The release a system must be brought to first, by its version code.
const char *IntermediateMessage(int versioncode) {
    if (versioncode <= 200) return "Please upgrade to HXT 2.1 first.";
    if (versioncode <= 402) return "Please upgrade to HXT 4.3 first.";
    if (versioncode <= 499) return "Please upgrade to HXT 5.0 first.";
    return "Please upgrade to HXT 5.2-5565 first.";
}

// Frees the working list on every way out; appends may replace the block,
// so the owner holds the pointer they update.
struct ListOwner {
    VORN_LIST *list;
    explicit ListOwner(VORN_LIST *owned) : list(owned) {}
    ListOwner(const ListOwner &) = delete;
    ListOwner &operator=(const ListOwner &) = delete;
    ~ListOwner() { VORNListFree(list); }
};

// Names of the enabled packages the new release cannot run, into *list.
void CollectBlockedPackages(VORN_LIST **list) {
    for (const UPDT_PACKAGE &package : gBlockedPackages) {
        char marker[kTextSize];
        snprintf(marker, sizeof marker, "/var/packages/%s/enabled", package.id);
        if (!VORNFileExist(marker)) continue;
        if (VORNListAppend(list, package.displayName) < 0) {
            UPDT_LOG("Failed to append %s to list", package.displayName);
        }
    }
}

// Value of one component of a version text: the number it begins with, as
// the appliance reads it, or the rank of a pre-release word.
int32_t ComponentValue(const char *component) {
    int32_t value = UPDTParseInt32(component);
    if (value != 0) return value;
    if (strcasecmp(component, "alpha") == 0) return -30;
    if (strcasecmp(component, "beta") == 0) return -20;
    if (strcasecmp(component, "rc") == 0) return -10;
    return 0;
}

// Cuts the next component off *text in place. Afterwards *text is the rest:
// nullptr when no "." followed the component, else the text after the ".".
const char *NextComponent(char **text) {
    char *component = *text;
    char *dot = strchr(component, '.');
    if (dot == nullptr) {
        *text = nullptr;
    } else {
        *dot = '\0';
        *text = dot + 1;
    }
    return component;
}

}  // namespace

int UPDTVersionCheck(const UPDT_SYS_INFO *system, const UPDT_PATCH_VERSION *patch, int isNetInstall, int isOnDisk,
                     int *error) {
    if (system == nullptr || patch == nullptr || error == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }

    ListOwner names{VORNListAlloc(kListSize)};
    if (names.list == nullptr) {
        UPDT_LOG("Failed to allocate list");
        *error = UPDT_ERR_MAJOR_TOO_OLD;
        return -1;
    }

    if (system->majorversion < kLowestMajor || patch->majorversion < kLowestMajor) {
        UPDT_LOG("orgMajorVersion=%d, patch version: %d", system->majorversion, patch->majorversion);
        *error = UPDT_ERR_MAJOR_TOO_OLD;
        return -1;
    }

    // The installer's network install lays a whole new system down, so what
    // was installed before does not hold it back.
    if (!isNetInstall) {
        if (system->buildnumber < kDirectUpgradeBuild) {
            UPDT_LOG("orgHXTVersion=%d", system->versioncode);
            if (VORNFileSetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, IntermediateMessage(system->versioncode),
                                    UPDT_MESSAGE_FORMAT) < 0) {
                UPDT_LOG("Failed to VORNFileSetKeyValue[0x%04X %s:%d]", UPDT_LAST_ERROR_ARGS);
            }
            *error = UPDT_ERR_VERSION_GATE;
            return -1;
        }
        if (system->buildnumber <= kLastBlockingBuild) {
            CollectBlockedPackages(&names.list);
            if (names.list->count > 0) {
                char message[kTextSize];
                memcpy(message, kBlockedPrefix, kBlockedPrefixLength);
                if (VORNListDump2Str(names.list, "<br>", message + kBlockedPrefixLength,
                                     kTextSize - kBlockedPrefixLength) < 0) {
                    UPDT_LOG("Failed to dump list to string");
                }
                VORNFileSetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, message, UPDT_MESSAGE_FORMAT);
                *error = UPDT_ERR_VERSION_GATE;
                return -1;
            }
        }
    }

    // Reinstalling the same build is allowed where a whole system is laid
    // down or checked on disk; an installed system only moves forward.
    bool newer = (isNetInstall || isOnDisk) ? patch->buildnumber >= system->buildnumber
                                            : patch->buildnumber > system->buildnumber;
    UPDT_LOG("orgBuildNumber = %d, newBuildNumber=%d", system->buildnumber, patch->buildnumber);
    if (!newer) {
        *error = UPDT_ERR_BUILD_NOT_NEWER;
        return -1;
    }

    char line[kTextSize];
    if (system->productversion[0] != '\0') {
        snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d", system->productversion,
                 system->buildnumber, patch->productversion, patch->buildnumber);
    } else {
        snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d", system->majorversion,
                 system->minorversion, system->buildphase, system->buildnumber, patch->productversion,
                 patch->buildnumber);
    }
    UPDTLog(line);
    return 0;
}

int UPDTVersionStringCompare(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return 0;
    if (a[0] == '\0' && b[0] != '\0') return -1;
    if (a[0] != '\0' && b[0] == '\0') return 1;

    char copyA[32];
    char copyB[32];
    snprintf(copyA, sizeof copyA, "%s", a);
    snprintf(copyB, sizeof copyB, "%s", b);

    char *restA = copyA;
    char *restB = copyB;
    for (;;) {
        int32_t valueA = ComponentValue(NextComponent(&restA));
        int32_t valueB = ComponentValue(NextComponent(&restB));
        if (valueA > valueB) return 1;
        if (valueA < valueB) return -1;

        bool endB = restB == nullptr || restB[0] == '\0';
        // A text that stops without a trailing "." is the shorter version
        // unless the other stops here too.
        if (restA == nullptr) return endB ? 0 : -1;
        if (restA[0] == '\0') {
            if (endB) return 0;
        } else if (restB == nullptr) {
            return 1;
        }
        // An empty rest reads on as one empty component, value 0.
    }
}
