#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <string_view>

#include "internal/report.h"
#include "tarqsdk/volume.h"

namespace {
constexpr char kSourceFile[] = "volume_path_parse";

struct Prefix {
    std::string_view text;
    int32_t type;
};

// "/volume" is a prefix of every other kind, so it must come last.
constexpr Prefix kPrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X},
    {"/volumeUSB", VOLUME_TYPE_USB},
    {"/volumeSATA", VOLUME_TYPE_SATA},
    {"/volumeGluster", VOLUME_TYPE_GLUSTER},
    {"/volume", VOLUME_TYPE_INTERNAL},
};

bool OnlyDigitsToSlash(const char *rest) {
    for (; *rest != '\0' && *rest != '/'; ++rest) {
        if (*rest < '0' || *rest > '9') return false;
    }
    return true;
}

// The leading number as atoi reads it, without atoi's undefined result for
// numbers outside int.
int32_t LeadingNumber(const char *rest) {
    int saved = errno;
    long value = strtol(rest, nullptr, 10);
    errno = saved;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int TARQVolumePathParse(const char *path, VOLUME_PATH_INFO *info) {
    if (path == nullptr || info == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string_view whole(path);
    const Prefix *match = nullptr;
    for (const Prefix &prefix : kPrefixes) {
        if (whole.starts_with(prefix.text)) {
            match = &prefix;
            break;
        }
    }
    if (match == nullptr) {
        VORN_LOG(LOG_DEBUG, "NOT supported volume path: %s", path);
        return 0;
    }
    const char *rest = path + match->text.size();
    // Only internal and X volumes are numbered right after the prefix; the
    // other kinds carry share names there.
    if ((match->type == VOLUME_TYPE_INTERNAL || match->type == VOLUME_TYPE_X) && !OnlyDigitsToSlash(rest)) {
        VORN_LOG(LOG_DEBUG, "NOT supported volume path: %s", path);
        return 0;
    }
    info->number = LeadingNumber(rest);
    info->type = match->type;
    return 1;
}
