// The FIS directory as the update program reads it from the flash: counted
// first, then copied into a buffer of the counted size, and its entries
// looked up by the partition names of the image tables.
//
// Input: the bytes of the directory's partition. The reader takes any file
// for the device; the flash's own geometry request, which the plan asks the
// directory's device for, has no answer from a plain file and stays out.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include "flash.h"
#include "support/private_root.h"
#include "tarqsdk/mtd.h"

namespace {

std::string gPath;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

void CheckLookups(const FIS_IMAGE_DESC *entries, int count) {
    for (const PATCH_INFO *table : {gPatchInfo, gEmmcPatchInfo}) {
        for (const PATCH_INFO *row = table; row->name != nullptr; ++row) {
            int idx = GetIdxByName(row->name, entries, count);
            FUZZ_CHECK(idx >= -1 && idx < count);
            if (idx < 0) continue;
            FUZZ_CHECK(UPDTFisNameEquals(entries[idx], row->name));
            // The first entry of the name counts.
            for (int i = 0; i < idx; ++i) FUZZ_CHECK(!UPDTFisNameEquals(entries[i], row->name));
        }
    }
    // Each entry's name, read within its field, finds an entry of that name
    // and, where it is a partition's, that partition's device.
    for (int i = 0; i < count; ++i) {
        std::string name(entries[i].name, strnlen(entries[i].name, sizeof entries[i].name));
        int idx = GetIdxByName(name.c_str(), entries, count);
        FUZZ_CHECK(idx >= 0 && idx <= i);
        SzUPDTGetDeviceByName(name.c_str());
        UPDTIsFixedPartition(name.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::EnterPrivateRoot(*argc, *argv);
    gPath = fuzz::ScratchDir() + "/mtd5";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::WriteFile(gPath, std::string_view(reinterpret_cast<const char *>(data), size));

    int bytes = -1;
    int count = TARQMTDGetPartitionInfo(gPath.c_str(), nullptr, 0, &bytes);
    if (count < 0) return 0;
    FUZZ_CHECK(bytes == count * int(sizeof(FIS_IMAGE_DESC)));
    // The directory ends at an entry whose name begins with erased flash.
    FUZZ_CHECK(size >= size_t(bytes) + sizeof(FIS_IMAGE_DESC) && data[bytes] == FIS_DIRECTORY_END);
    if (count == 0) return 0;

    // A buffer one byte short of the count is refused, not overrun.
    std::unique_ptr<void, FreeDeleter> tooSmall(malloc(size_t(bytes) - 1));
    int shortBytes = -1;
    FUZZ_CHECK(TARQMTDGetPartitionInfo(gPath.c_str(), static_cast<FIS_IMAGE_DESC *>(tooSmall.get()), bytes - 1,
                                       &shortBytes) == -1);

    std::unique_ptr<void, FreeDeleter> block(malloc(size_t(bytes)));
    auto *entries = static_cast<FIS_IMAGE_DESC *>(block.get());
    int filled = -1;
    FUZZ_CHECK(TARQMTDGetPartitionInfo(gPath.c_str(), entries, bytes, &filled) == count);
    FUZZ_CHECK(filled == bytes && memcmp(entries, data, size_t(bytes)) == 0);

    UPDTFlashTablesInit(data[0] & 1);
    CheckLookups(entries, count);
    return 0;
}
