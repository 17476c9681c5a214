// The two readers of volume paths: the kind and number of the volume a path
// lies on, and the root of that volume.
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>

#include "support/private_root.h"
#include "tarqsdk/volume.h"

namespace {

bool IsVolumeType(int32_t type) {
    return type == VOLUME_TYPE_INTERNAL || type == VOLUME_TYPE_X || type == VOLUME_TYPE_USB ||
           type == VOLUME_TYPE_SATA || type == VOLUME_TYPE_GLUSTER;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::EnterPrivateRoot(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = fuzz::CString(std::string_view(reinterpret_cast<const char *>(data), size));

    VOLUME_PATH_INFO info = {-7, -7};
    int parsed = TARQVolumePathParse(path.c_str(), &info);
    FUZZ_CHECK(parsed == 0 || parsed == 1);
    if (parsed == 1) {
        FUZZ_CHECK(IsVolumeType(info.type) && path.starts_with("/volume"));
        // Internal and X volumes carry only digits as their number.
        if (info.type == VOLUME_TYPE_INTERNAL || info.type == VOLUME_TYPE_X) FUZZ_CHECK(info.number >= 0);
    } else {
        FUZZ_CHECK(info.number == -7 && info.type == -7);
    }

    VOLUME_ROOT_INFO root;
    memset(&root, 'x', sizeof root);
    int found = TARQVolumePathRootGet(path.c_str(), &root);
    FUZZ_CHECK(found == 0 || found == -1);
    if (found == 0) {
        FUZZ_CHECK(memchr(root.root, '\0', sizeof root.root) != nullptr);
        FUZZ_CHECK(IsVolumeType(root.type) && strncmp(root.root, "/volume", 7) == 0);
    } else {
        // An unrecognised path leaves the record as it was.
        VOLUME_ROOT_INFO untouched;
        memset(&untouched, 'x', sizeof untouched);
        FUZZ_CHECK(memcmp(&root, &untouched, sizeof root) == 0);
    }
    return 0;
}
