#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "checksum/checksum_internal.h"
#include "internal/fixed_name.h"
#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/checksum.h"
#include "tarqsdk/error.h"
#include "tarqsdk/proc.h"

namespace {

using tarq::checksum::Number;
using tarq::checksum::Words;

constexpr char kSourceFile[] = "checksum_file_verify";
constexpr char kTool[] = "/usr/bin/cksum";
// TARQ_CHECKSUM_REFERENCE's name in its directory.
constexpr char kReferenceName[] = "cksum.tmp";
constexpr char kTrailerWord[] = "Tarqcksum";

// Totals over the data lines so far, as 32-bit sums that wrap.
struct Totals {
    uint32_t sizes = 0;
    uint32_t positions = 0;
    uint32_t sums = 0;
};

// Joins the directory and a name. A path that does not fit is refused: cut
// short, it would name another file. A directory given relative and
// beginning with "-" is led by "./", so the tool never takes the path for
// one of its options.
bool JoinPath(char (&path)[tarq::checksum::kPathBufferSize], const char *directory, std::string_view name) {
    const char *lead = directory[0] == '-' ? "./" : "";
    int n = snprintf(path, sizeof path, "%s%s/%.*s", lead, directory, int(name.size()), name.data());
    return n >= 0 && size_t(n) < sizeof path;
}

// The word as a C string; words are never longer than the buffer holds.
template <size_t N>
const char *Terminated(char (&buf)[N], std::string_view word) {
    size_t n = word.size() < N - 1 ? word.size() : N - 1;
    memcpy(buf, word.data(), n);
    buf[n] = '\0';
    return buf;
}

bool WriteAll(int fd, const char *data, size_t count) {
    while (count > 0) {
        ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        count -= size_t(n);
    }
    return true;
}

// The reference file has a fixed name in a directory everyone may write to.
// It is made anew under a name of its own and put in the place of whatever
// lies there (a link someone planted, a FIFO, last run's file), which is
// never followed.
int CreateReference() {
    std::string aside;
    int fd = tarq::FixedFileCreate(TARQ_CHECKSUM_REFERENCE, O_WRONLY, 0644, aside);
    if (!aside.empty()) VORN_LOG(LOG_ERR, "[%s] was set aside as [%s]", kReferenceName, aside.c_str());
    return fd;
}

// Copies what the tool prints for the file into the reference file. The path
// travels as an argument of its own, so no shell ever sees the name.
int CopyToolOutput(const char *path, int out) {
    FILE *tool = VORNProcPopen(kTool, "r", "-o", "3", path, nullptr);
    if (tool == nullptr) return VORN_ERR_SYSTEM;
    bool copied = true;
    char buf[tarq::checksum::kLineBufferSize];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tool)) > 0) {
        if (!WriteAll(out, buf, n)) {
            copied = false;
            break;
        }
    }
    int status = VORNProcPclose(tool);
    if (!copied) return VORN_ERR_WRITE_FAILED;
    return status == 0 ? 0 : VORN_ERR_SYSTEM;
}

// Writes "/tmp/cksum.tmp" with what fields 1 and 2 of the line must say.
int WriteReference(const char *path, const struct stat &st) {
    tarq::UniqueFd out(CreateReference());
    if (!out) return VORN_ERR_SYSTEM;
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISLNK(st.st_mode)) {
        char text[32];
        int n = snprintf(text, sizeof text, "0 %ld\n", S_ISLNK(st.st_mode) ? long(st.st_size) : 0L);
        if (!WriteAll(out.get(), text, size_t(n))) return VORN_ERR_SYSTEM;
    } else {
        int result = CopyToolOutput(path, out.get());
        if (result != 0) return result;
    }
    return out.close() == 0 ? 0 : VORN_ERR_SYSTEM;
}

int VerifyDataLine(const char *directory, const char *line, Totals &totals) {
    using namespace tarq::checksum;
    constexpr size_t kMax[5] = {kNumberWordMax, kNumberWordMax, kNameWordMax, kNumberWordMax, kNumberWordMax};
    std::string_view field[5];
    Words words(line);
    for (size_t i = 0; i < 5; ++i) {
        field[i] = words.Next(kMax[i]);
        if (field[i].empty()) return VORN_ERR_CHECKSUM_MISMATCH;
    }
    const int32_t size = Number(field[1]);
    // No file has a negative size; such a line is malformed whatever it lists.
    if (size < 0) return VORN_ERR_CHECKSUM_MISMATCH;

    char path[kPathBufferSize];
    if (!JoinPath(path, directory, field[2])) return VORN_ERR_STAT_FAILED;
    struct stat st;
    if (lstat(path, &st) != 0) return VORN_ERR_STAT_FAILED;
    // Refused before the tool reads gigabytes only to find a size that the
    // format cannot hold.
    if (S_ISREG(st.st_mode) && st.st_size > INT32_MAX) return VORN_ERR_BAD_OFFSET;

    int result = WriteReference(path, st);
    if (result != 0) return result;

    const int32_t position = Number(field[3]);
    totals.positions += uint32_t(position);
    Sample sample;
    result = TakeSample(path, position, sample);
    if (result != 0) return result;
    if (Number(field[4]) != sample.sum || size != sample.size) return VORN_ERR_CHECKSUM_MISMATCH;
    totals.sums += uint32_t(sample.sum);

    char checksumText[kNumberWordMax + 1];
    char sizeText[kNumberWordMax + 1];
    result = ChecksumTmpCompare(Terminated(checksumText, field[0]), Terminated(sizeText, field[1]));
    if (result != 0) return result;
    totals.sizes += uint32_t(size);
    return 0;
}

// The text after the trailer's "#": the word and the three totals.
int CheckTrailer(const char *rest, const Totals &totals, bool dataPassed) {
    using namespace tarq::checksum;
    Words words(rest);
    if (words.Next(kNumberWordMax) != kTrailerWord) return VORN_ERR_CHECKSUM_MISMATCH;
    for (uint32_t total : {totals.sizes, totals.positions, totals.sums}) {
        std::string_view word = words.Next(kNumberWordMax);
        if (word.empty() || Number(word) != int32_t(total)) return VORN_ERR_CHECKSUM_MISMATCH;
    }
    return dataPassed ? 0 : VORN_ERR_CHECKSUM_MISMATCH;
}

}  // namespace

extern "C" int ChecksumFileVerify(const char *directory, int trailer_required) {
    if (directory == nullptr) return VORN_ERR_EMPTY_PATH;
    char listPath[tarq::checksum::kPathBufferSize];
    int n = snprintf(listPath, sizeof listPath, "%s/%s", directory, TARQ_CHECKSUM_FILE);
    if (n < 0 || size_t(n) >= sizeof listPath) return VORN_ERR_OPEN_FAILED;
    tarq::UniqueFile list(fopen(listPath, "re"));
    if (!list) return VORN_ERR_OPEN_FAILED;

    Totals totals;
    bool dataPassed = false;
    char line[tarq::checksum::kLineBufferSize];
    for (;;) {
        if (fgets(line, sizeof line, list.get()) == nullptr) {
            // A failed read is no end of the file: the lines not read could
            // be the ones that do not match.
            if (ferror(list.get())) return VORN_ERR_READ_FAILED;
            break;
        }
        if (line[0] == '\0' || line[0] == '\n') return VORN_ERR_CHECKSUM_MISMATCH;
        if (line[0] == '#') return CheckTrailer(line + 1, totals, dataPassed);
        int result = VerifyDataLine(directory, line, totals);
        if (result != 0) return result;
        if (ferror(list.get())) return VORN_ERR_READ_FAILED;
        // A last line without its line feed ends the file right here.
        if (feof(list.get())) return trailer_required ? VORN_ERR_CHECKSUM_MISMATCH : 0;
        dataPassed = true;
    }
    if (trailer_required) return VORN_ERR_CHECKSUM_MISMATCH;
    return dataPassed ? 0 : VORN_ERR_CHECKSUM_MISMATCH;
}
