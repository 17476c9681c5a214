// The verifier of a patch's checksum file, on a directory of known files.
//
// Input: the content of "checksum.tarq". The directory beside it holds a few
// files of each kind a line can name (see kFiles); the checksum tool is ours,
// put at "/usr/bin/cksum", and the verifier's reference file lands in the
// private "/tmp". The file is verified with and without the trailer required.
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "support/private_root.h"
#include "tarqsdk/checksum.h"
#include "tarqsdk/error.h"

namespace {

using namespace std::string_view_literals;

std::string gDir;

struct FixtureFile {
    const char *name;
    std::string_view content;
};
// A sample window inside the file, one at its end, a file shorter than the
// window, and an empty one.
constexpr FixtureFile kFiles[] = {
    {"a.bin", "0123456789"sv},
    {"rd.gz", "\x1f\x8b\x08\x00 compressed image"sv},
    {"ab", "hi"sv},
    {"empty", ""sv},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::EnterPrivateRoot(*argc, *argv);
    fuzz::PlaceProgram("/usr/bin/cksum", FUZZ_CKSUM_TOOL);
    gDir = fuzz::ScratchDir();
    for (const FixtureFile &file : kFiles) fuzz::WriteFile(gDir + "/" + file.name, file.content);
    // The kinds without data: a FIFO, a directory, and a link that leads out.
    if (mkfifo((gDir + "/fifo").c_str(), 0644) != 0 || mkdir((gDir + "/dir").c_str(), 0755) != 0 ||
        symlink("/etc/hostname", (gDir + "/link").c_str()) != 0) {
        fuzz::SetupFailed("fixture files", nullptr);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::WriteFile(gDir + "/" + TARQ_CHECKSUM_FILE,
                    std::string_view(reinterpret_cast<const char *>(data), size));
    int withTrailer = ChecksumFileVerify(gDir.c_str(), 1);
    int withoutTrailer = ChecksumFileVerify(gDir.c_str(), 0);
    FUZZ_TRACE("trailer required 0x%04x, not required 0x%04x\n", withTrailer, withoutTrailer);
    // Requiring the trailer only adds a condition.
    FUZZ_CHECK(withTrailer != 0 || withoutTrailer == 0);
    FUZZ_CHECK(withTrailer >= 0 && withoutTrailer >= 0);
    return 0;
}
