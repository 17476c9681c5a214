/*
 * Exercises the checksum-file verifier (ChecksumFileVerify and TARQChecksumVerify), the
 * sample-window helper ChecksumSampleGet, and ChecksumTmpCompare, each inside a sandbox scenario
 * of files under /tmp. Data lines are built the way the updater builds them. ToolLine runs
 * /usr/bin/cksum -o 3 from the directory, DataLine appends size plus offset and the window sum
 * that ChecksumSampleGet returns, and Trailer totals the size, position and sum fields. VerifyText
 * overwrites the checksum file in kDir and runs the verifier. The verifier leaves the tool's
 * answer in kReference, which later checks inspect and ChecksumTmpCompare reads. Table-driven
 * tests build all their lines once per sandbox, so one random window per file is reused across
 * every case.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_test.h"
#include "test_util.h"
#include "tarqsdk/checksum.h"
#include "tarqsdk/error.h"
#include "tarqsdk/proc.h"

namespace {

using tarqtest::ReadFileText;

// Directory that PatchScenario fills and VerifyText writes the checksum file into; names in data
// lines are relative to it.
constexpr char kDir[] = "/tmp/p";
// Where the verifier leaves the tool's output for a line; tests check its content and file type
// after verifying, and ChecksumTmpCompare reads it.
constexpr char kReference[] = "/tmp/cksum.tmp";

using tarqtest::HangGuard;

// Binary and trunc write the text byte for byte over any earlier content; a failing ASSERT here
// returns only from this helper, so the caller goes on.
void WriteText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// lstat rather than stat, so a dangling link still counts as existing and a link is judged as
// itself, not by its target.
bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Blanks, tabs and line feeds all separate words and runs of them collapse; an empty or all-blank
// line yields no words.
std::vector<std::string> Split(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Words are joined by one space and a line feed is appended, so Join(Split(line)) normalises
// blanks: " 1\t2" becomes "1 2\n".
std::string Join(const std::vector<std::string> &words) {
    std::string line;
    for (const auto &w : words) line += (line.empty() ? "" : " ") + w;
    return line + "\n";
}

// The line with one field (0-based) replaced.
std::string WithField(const std::string &line, size_t index, const std::string &value) {
    // at() throws for an index past the last word rather than writing out of range.
    auto words = Split(line);
    words.at(index) = value;
    return Join(words);
}

// Parsed as 64 bits so values such as -2147483648 or a 32-bit sum plus one do not overflow; a
// non-numeric word makes stoll throw.
int64_t Field(const std::string &line, size_t index) { return std::stoll(Split(line).at(index)); }

// What the tool prints for `name`, run in `dir` on the name as it is to
// appear in the line, without the line feed.
std::string ToolLine(const std::string &dir, const std::string &name) {
    // The current directory is saved and restored so later relative paths in the test are
    // unaffected by the chdir below.
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Running from dir lets the tool print the name relative to it, exactly as the verifier's
    // lines carry it.
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
    // Our tool ends its options at "--", so a name beginning with "-" is
    // still printed as it is.
    FILE *tool = name[0] == '-' ? VORNProcPopen("/usr/bin/cksum", "r", "-o", "3", "--", name.c_str(), nullptr)
                                : VORNProcPopen("/usr/bin/cksum", "r", "-o", "3", name.c_str(), nullptr);
    // A failed popen still falls through and returns an empty string, so the caller's comparison
    // fails visibly too.
    EXPECT_NE(tool, nullptr);
    std::string out;
    if (tool != nullptr) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, tool)) > 0) out.append(buf, n);
        // A nonzero exit status, such as the tool failing to read the file, fails the case with
        // the name attached.
        EXPECT_EQ(VORNProcPclose(tool), 0) << name;
    }
    EXPECT_EQ(chdir(cwd), 0);
    // Only one trailing line feed is removed; the check below then proves the tool printed a
    // single line.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out.find('\n'), std::string::npos) << out;
    return out;
}

// A data line made as the updater makes one: the tool's line, then size +
// offset and the sum of a window chosen at random.
std::string DataLine(const std::string &dir, const std::string &name) {
    // The tool's line supplies the first three fields: checksum, size and name.
    std::string tool = ToolLine(dir, name);
    // An offset of -1 asks ChecksumSampleGet for a random window; it hands back the chosen offset,
    // the window sum and the file size.
    int32_t offset = -1, sum = 0, size = 0;
    EXPECT_EQ(ChecksumSampleGet((dir + "/" + name).c_str(), &offset, &sum, &size), 0) << name;
    // The fourth field is size + offset: a 10-byte file sampled at offset 3 gets position 13, as
    // in the header example below.
    return tool + " " + std::to_string(int64_t(size) + offset) + " " + std::to_string(sum) + "\n";
}

// "#Tarqcksum" and the totals of fields 2, 4 and 5 as 32-bit sums.
std::string Trailer(const std::vector<std::string> &lines, int32_t sizeDelta = 0, int32_t positionDelta = 0,
                    int32_t sumDelta = 0) {
    // Totals start at the deltas so a case can skew one total; uint32_t additions wrap modulo
    // 2^32, which gives the 32-bit sums. For the header example: sizes 10+2=12, positions 13+2=15,
    // sums 210+131=341.
    uint32_t totals[3] = {uint32_t(sizeDelta), uint32_t(positionDelta), uint32_t(sumDelta)};
    for (const auto &line : lines) {
        totals[0] += uint32_t(Field(line, 1));
        totals[1] += uint32_t(Field(line, 3));
        totals[2] += uint32_t(Field(line, 4));
    }
    // Casting the wrapped total back to int32_t prints a total with its top bit set as a negative
    // number.
    return "#Tarqcksum " + std::to_string(int32_t(totals[0])) + " " + std::to_string(int32_t(totals[1])) + " " +
           std::to_string(int32_t(totals[2])) + "\n";
}

// Used both to end a file on a line without a line feed and to append extra words to a line.
std::string WithoutLineFeed(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// The checksum file is replaced on every call, but the reference file from an earlier call stays
// unless the test removes it.
int VerifyText(const std::string &text, int trailerRequired) {
    WriteText(std::string(kDir) + "/" + TARQ_CHECKSUM_FILE, text);
    return ChecksumFileVerify(kDir, trailerRequired);
}

// A sparse file, of the sizes that strain 32-bit positions without taking
// memory.
void MakeSparse(const char *path, off_t size) {
    // ftruncate extends the new file with a hole that reads as zeros, so a 2 GiB size costs no
    // disk or memory.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0) << path;
    close(fd);
}

// The patch directory most cases verify.
sim::Scenario PatchScenario() {
    // Four files: a line of text, ten bytes valued 1 to 10, 3003 bytes in a subdirectory, and a
    // single byte for the one-window case.
    sim::Scenario s;
    s.files.push_back({"/tmp/p/a", "The quick brown fox jumps over the lazy dog\n"});
    s.files.push_back({"/tmp/p/b", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10)});
    s.files.push_back({"/tmp/p/sub/c", std::string(3000, 'c') + "end"});
    s.files.push_back({"/tmp/p/one", "A"});
    return s;
}

// Data lines for the PatchScenario files, built once per sandbox so every case combines the same
// random windows.
struct Lines {
    std::string a, b, c, one;
};

// One verify case: text builds the checksum file from the lines, trailerRequired is passed
// through, and expected is the return code.
struct VerifyCase {
    const char *name;
    std::function<std::string(const Lines &)> text;
    int trailerRequired;
    int expected;
};

TEST(ChecksumFileVerifyTest, JudgesEachKindOfLine) {
    // Several rows follow from the lines' layout. substr(10) drops the ten characters of
    // "#Tarqcksum" and keeps " totals\n". "position one below the size" writes 9 for the 10-byte
    // file. In the 510 case, l.a without its line feed has l.a.size()-1 characters; 510-l.a.size()
    // blanks and "x" bring it to 510, so with the line feed 511 bytes fit the buffer.
    const std::vector<VerifyCase> cases = {
        {"lines as made", [](const Lines &l) { return l.a + l.b + l.c; }, 0, 0},
        {"lines as made, trailer required", [](const Lines &l) { return l.a + l.b + l.c; }, 1,
         VORN_ERR_CHECKSUM_MISMATCH},
        {"matching trailer, required", [](const Lines &l) { return l.a + l.b + l.c + Trailer({l.a, l.b, l.c}); }, 1,
         0},
        {"matching trailer, optional", [](const Lines &l) { return l.a + l.b + Trailer({l.a, l.b}); }, 0, 0},
        {"trailer with blanks", [](const Lines &l) { return l.a + "# \t Tarqcksum" + Trailer({l.a}).substr(10); },
         1, 0},
        {"lines after the trailer are not read",
         [](const Lines &l) { return l.a + Trailer({l.a}) + "\n# junk\n1 2\n"; }, 1, 0},
        {"words after the fifth ignored", [](const Lines &l) { return WithoutLineFeed(l.a) + " more words\n"; }, 0,
         0},
        {"leading blanks", [](const Lines &l) { return " \t " + l.a; }, 0, 0},
        {"last line without line feed", [](const Lines &l) { return l.a + WithoutLineFeed(l.b); }, 0, 0},
        {"last line without line feed, trailer required",
         [](const Lines &l) { return l.a + WithoutLineFeed(l.b); }, 1, VORN_ERR_CHECKSUM_MISMATCH},
        {"empty file", [](const Lines &) { return std::string(); }, 0, VORN_ERR_CHECKSUM_MISMATCH},
        {"trailer only", [](const Lines &) { return std::string("#Tarqcksum 0 0 0\n"); }, 0,
         VORN_ERR_CHECKSUM_MISMATCH},
        {"trailer only, required", [](const Lines &) { return std::string("#Tarqcksum 0 0 0\n"); }, 1,
         VORN_ERR_CHECKSUM_MISMATCH},
        {"blank line between data lines", [](const Lines &l) { return l.a + "\n" + l.b; }, 0,
         VORN_ERR_CHECKSUM_MISMATCH},
        {"blank line before the trailer", [](const Lines &l) { return l.a + "\n" + Trailer({l.a}); }, 0,
         VORN_ERR_CHECKSUM_MISMATCH},
        {"line of blanks", [](const Lines &l) { return l.a + " \t \n"; }, 0, VORN_ERR_CHECKSUM_MISMATCH},
        {"comment line", [](const Lines &l) { return "# made by hand\n" + l.a; }, 0, VORN_ERR_CHECKSUM_MISMATCH},
        {"bare #", [](const Lines &l) { return l.a + "#\n"; }, 0, VORN_ERR_CHECKSUM_MISMATCH},
        {"trailer word in other case", [](const Lines &l) { return l.a + "#tarqcksum" + Trailer({l.a}).substr(10); },
         0, VORN_ERR_CHECKSUM_MISMATCH},
        {"four words",
         [](const Lines &l) {
             // Dropping the last word leaves four fields, without the sample sum.
             auto w = Split(l.a);
             w.pop_back();
             return Join(w);
         },
         0, VORN_ERR_CHECKSUM_MISMATCH},
        {"size total off", [](const Lines &l) { return l.a + l.b + Trailer({l.a, l.b}, 1, 0, 0); }, 0,
         VORN_ERR_CHECKSUM_MISMATCH},
        {"position total off", [](const Lines &l) { return l.a + l.b + Trailer({l.a, l.b}, 0, -1, 0); }, 0,
         VORN_ERR_CHECKSUM_MISMATCH},
        {"sum total off", [](const Lines &l) { return l.a + l.b + Trailer({l.a, l.b}, 0, 0, 1); }, 0,
         VORN_ERR_CHECKSUM_MISMATCH},
        {"trailer missing a total",
         [](const Lines &l) { return l.a + Trailer({l.a}).substr(0, Trailer({l.a}).rfind(' ')) + "\n"; },
         0, VORN_ERR_CHECKSUM_MISMATCH},
        {"checksum altered", [](const Lines &l) { return WithField(l.a, 0, std::to_string(Field(l.a, 0) ^ 1)); }, 0,
         VORN_ERR_CHECKSUM_MISMATCH},
        {"size altered", [](const Lines &l) { return WithField(l.b, 1, "11"); }, 0, VORN_ERR_CHECKSUM_MISMATCH},
        // Equal as a number, not as the tool's text.
        {"size with a leading zero", [](const Lines &l) { return WithField(l.b, 1, "010"); }, 0,
         VORN_ERR_CHECKSUM_MISMATCH},
        {"sample sum altered", [](const Lines &l) { return WithField(l.b, 4, std::to_string(Field(l.b, 4) + 1)); },
         0, VORN_ERR_CHECKSUM_MISMATCH},
        {"negative size", [](const Lines &l) { return WithField(l.b, 1, "-10"); }, 0, VORN_ERR_CHECKSUM_MISMATCH},
        // Malformed whatever file it names: no file is looked at.
        {"negative size of a missing file", [](const Lines &) { return std::string("1 -1 missing 5 6\n"); }, 0,
         VORN_ERR_CHECKSUM_MISMATCH},
        {"missing file", [](const Lines &l) { return l.a + "1 1 missing 1 65\n"; }, 0, VORN_ERR_STAT_FAILED},
        {"position one below the size", [](const Lines &l) { return WithField(l.b, 3, "9"); }, 0,
         VORN_ERR_BAD_OFFSET},
        // The only window of a one-byte file is its byte: a negative position
        // asking for a random one would match.
        {"negative position", [](const Lines &l) { return WithField(l.one, 3, "-1"); }, 0, VORN_ERR_BAD_OFFSET},
        {"most negative position", [](const Lines &l) { return WithField(l.a, 3, "-2147483648"); }, 0,
         VORN_ERR_BAD_OFFSET},
        // The 16th character of a numeric word starts the next word.
        {"long position shifts the sum in",
         [](const Lines &l) {
             // The position is padded with zeros to exactly 15 characters and the sum is glued on.
             // A position 13 with sum 22 becomes "00000000000001322". The reader cuts it after 15
             // characters, reads 22 as the fifth field, and skips "ignored" as a sixth word.
             auto w = Split(l.b);
             std::string position = std::to_string(Field(l.b, 3));
             w[3] = std::string(15 - position.size(), '0') + position + w[4];
             w[4] = "ignored";
             return Join(w);
         },
         0, 0},
        {"long name shifts the words", [](const Lines &l) { return WithField(l.a, 2, std::string(300, 'a')); }, 0,
         VORN_ERR_STAT_FAILED},
        // Read with a 512-byte buffer: what follows the 511th character is a
        // line of its own, here one word long.
        {"line longer than 511 characters",
         [](const Lines &l) { return WithoutLineFeed(l.a) + std::string(520 - l.a.size(), ' ') + "x\n"; }, 0,
         VORN_ERR_CHECKSUM_MISMATCH},
        {"line of 510 characters",
         [](const Lines &l) { return WithoutLineFeed(l.a) + std::string(510 - l.a.size(), ' ') + "x\n"; }, 0, 0},
        // Its line feed is left for the next read: an empty line.
        {"line of 511 characters",
         [](const Lines &l) { return WithoutLineFeed(l.a) + std::string(511 - l.a.size(), ' ') + "x\n"; }, 0,
         VORN_ERR_CHECKSUM_MISMATCH},
    };
    // Lines are made inside the sandbox because DataLine reads the scenario's files and runs the
    // tool on them.
    tarqtest::RunSandboxed(PatchScenario(), [&] {
        Lines l{DataLine(kDir, "a"), DataLine(kDir, "b"), DataLine(kDir, "sub/c"), DataLine(kDir, "one")};
        for (const auto &c : cases) {
            std::string text = c.text(l);
            // The case name and the full text are printed on failure, since the text holds random
            // positions.
            EXPECT_EQ(VerifyText(text, c.trailerRequired), c.expected) << c.name << ":\n" << text;
        }
    });
}

TEST(ChecksumFileVerifyTest, FindsAChangedByteOutsideTheSample) {
    tarqtest::RunSandboxed(PatchScenario(), [] {
        // sub/c holds 3000 'c' bytes then "end", so a change to one 'c' keeps the size.
        std::string line = DataLine(kDir, "sub/c");
        ASSERT_EQ(VerifyText(line, 0), 0);
        // A byte the four-byte window does not cover: only the checksum can
        // tell.
        int64_t offset = Field(line, 3) - Field(line, 1);
        // The window covers four bytes from offset, so byte 0 lies outside it when offset ≥ 100,
        // and byte 200 lies outside otherwise: offset 50 covers 50 to 53.
        int64_t changed = offset >= 100 ? 0 : 200;
        int fd = open("/tmp/p/sub/c", O_WRONLY);
        ASSERT_GE(fd, 0);
        // 'C' replaces a 'c' without changing the size or the sampled bytes, so only the tool's
        // checksum differs.
        ASSERT_EQ(pwrite(fd, "C", 1, changed), 1);
        close(fd);
        // The line is unchanged and only the file moved, so the mismatch comes from comparing the
        // tool's new output.
        EXPECT_EQ(VerifyText(line, 0), VORN_ERR_CHECKSUM_MISMATCH);
    });
}

TEST(ChecksumFileVerifyTest, SpecialFilesCarryTheirFixedValuesWithoutTheTool) {
    struct Case {
        const char *name;
        std::string line;
        int expected;
        const char *reference;  // what "/tmp/cksum.tmp" holds afterwards
    };
    // The link's text is 14 characters; its target does not exist, so
    // following it or running the tool on it would fail.
    const std::vector<Case> cases = {
        {"link", "0 14 link 17 3\n", 0, "0 14\n"},
        {"link at offset 0", "0 14 link 14 0\n", 0, "0 14\n"},
        {"link with a checksum", "1 14 link 17 3\n", VORN_ERR_CHECKSUM_MISMATCH, "0 14\n"},
        {"link with a sum off the offset", "0 14 link 17 4\n", VORN_ERR_CHECKSUM_MISMATCH, "0 14\n"},
        {"link position below its length", "0 14 link 13 0\n", VORN_ERR_BAD_OFFSET, "0 14\n"},
        {"block device", "0 0 blk 99999 2552\n", 0, "0 0\n"},
        {"block device, any position", "0 0 blk -7 2552\n", 0, "0 0\n"},
        {"block device, sum of a character device", "0 0 blk 0 1814\n", VORN_ERR_CHECKSUM_MISMATCH, "0 0\n"},
        {"block device, size 00", "0 00 blk 0 2552\n", VORN_ERR_CHECKSUM_MISMATCH, "0 0\n"},
        {"block device, position in the totals", "0 0 blk 99999 2552\n#Tarqcksum 0 99999 2552\n", 0, "0 0\n"},
        {"block device, totals without the position", "0 0 blk 99999 2552\n#Tarqcksum 0 0 2552\n",
         VORN_ERR_CHECKSUM_MISMATCH, "0 0\n"},
        {"character device", "0 0 chr 5 1814\n", 0, "0 0\n"},
        {"FIFO", "0 0 fifo 5 1824\n", 0, "0 0\n"},
        {"empty file", "0 0 empty 0 2767\n", 0, "0 0 /tmp/p/empty\n"},
        {"empty file, sum of a FIFO", "0 0 empty 0 1824\n", VORN_ERR_CHECKSUM_MISMATCH, "0 0 /tmp/p/empty\n"},
    };
    // Only the empty file comes from the scenario; the link, devices and FIFO are created inside
    // the sandbox.
    sim::Scenario s;
    s.files.push_back({"/tmp/p/empty", ""});
    tarqtest::RunSandboxed(s, [&] {
        HangGuard guard;  // the tool run on the FIFO would wait for a writer
        // The target "no/such/target" is 14 characters, the size the link lines carry. In these
        // rows the link's sum equals its offset, so position 17 pairs with sum 3.
        ASSERT_EQ(symlink("no/such/target", "/tmp/p/link"), 0);
        ASSERT_EQ(mknod("/tmp/p/blk", S_IFBLK | 0600, makedev(7, 0)), 0);
        ASSERT_EQ(mknod("/tmp/p/chr", S_IFCHR | 0600, makedev(1, 3)), 0);
        ASSERT_EQ(mkfifo("/tmp/p/fifo", 0600), 0);
        // The empty file's line as the updater makes it.
        ASSERT_EQ(DataLine(kDir, "empty"), "0 0 empty 0 2767\n");
        for (const auto &c : cases) {
            // Removing the reference before each case makes the check below show what this case
            // alone wrote.
            unlink(kReference);
            EXPECT_EQ(VerifyText(c.line, 0), c.expected) << c.name;
            // Failing cases are checked too: "link with a checksum" still leaves "0 14", the value
            // the line was compared against.
            EXPECT_EQ(ReadFileText(kReference), c.reference) << c.name;
        }
    });
}

TEST(ChecksumFileVerifyTest, AFileNameIsNeverCommandText) {
    // Each name holds shell syntax that would create a /tmp/ranN marker if it reached a shell; the
    // others carry quotes or look like options.
    const std::vector<std::string> names = {
        "$(touch${IFS}/tmp/ran1)", "x;touch${IFS}/tmp/ran2", "`touch${IFS}/tmp/ran3`", "it's", "say\"so\"",
        "a|touch${IFS}/tmp/ran4", "-o", "--help",
    };
    sim::Scenario s;
    // Each file gets distinct content so no line can pass for another file's.
    for (size_t i = 0; i < names.size(); ++i) {
        s.files.push_back({std::string(kDir) + "/" + names[i], "file " + std::to_string(i)});
    }
    // A relative directory that looks like an option.
    s.files.push_back({"/tmp/-d/f", "in a directory named like an option"});
    tarqtest::RunSandboxed(s, [&] {
        std::string text;
        // DataLine passes the name as a separate argument, adding "--" before names that begin
        // with '-'.
        for (const auto &name : names) text += DataLine(kDir, name);
        EXPECT_EQ(VerifyText(text, 0), 0) << text;
        // None of the markers may exist after verifying.
        for (const char *marker : {"/tmp/ran1", "/tmp/ran2", "/tmp/ran3", "/tmp/ran4"}) {
            EXPECT_FALSE(Exists(marker)) << marker;
        }

        // From /tmp, "-d" is a relative directory whose name begins with '-'.
        ASSERT_EQ(chdir("/tmp"), 0);
        WriteText("/tmp/-d/checksum.tarq", DataLine("-d", "f"));
        // Both entry points must take "-d" as a path, not an option.
        EXPECT_EQ(ChecksumFileVerify("-d", 0), 0);
        EXPECT_EQ(TARQChecksumVerify("-d"), 0);
    });
}

TEST(ChecksumFileVerifyTest, APathTooLongForItsBufferIsNotCutToAnotherFile) {
    // "/tmp/p/" and the name: 255 characters fit, 256 do not.
    const std::string fits(248, 'n');
    // "/tmp/p/" is 7 characters, so 7+248 = 255 fits and 7+249 = 256 does not.
    const std::string tooLong(249, 'n');
    sim::Scenario s;
    s.files.push_back({std::string(kDir) + "/" + fits, "same content"});
    // Both files have the same content. If the long name were cut to 255 characters it would name
    // the file that fits and pass, so STAT_FAILED shows it was refused whole.
    s.files.push_back({std::string(kDir) + "/" + tooLong, "same content"});
    tarqtest::RunSandboxed(s, [&] {
        std::string line = DataLine(kDir, fits);
        EXPECT_EQ(VerifyText(line, 0), 0);
        EXPECT_EQ(VerifyText(WithField(line, 2, tooLong), 0), VORN_ERR_STAT_FAILED);
    });
}

TEST(ChecksumFileVerifyTest, ReferenceFileIsMadeAnewNeverThroughALink) {
    tarqtest::RunSandboxed(PatchScenario(), [] {
        HangGuard guard;  // opening a FIFO planted at the name would wait
        std::string line = DataLine(kDir, "a");
        WriteText("/tmp/precious", "keep me\n");

        // A link at the reference name pointing at an existing file; verifying must replace the
        // link, not write through it.
        ASSERT_EQ(symlink("/tmp/precious", kReference), 0);
        EXPECT_EQ(VerifyText(line, 0), 0);
        EXPECT_EQ(ReadFileText("/tmp/precious"), "keep me\n");
        struct stat st;
        ASSERT_EQ(lstat(kReference, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The made file grants no write permission to group or others.
        EXPECT_EQ(st.st_mode & 0022, 0u);
        // Stays in place, holding the tool's answer for the last line.
        EXPECT_EQ(ReadFileText(kReference), ToolLine("/", "/tmp/p/a") + "\n");

        unlink(kReference);
        // A dangling link: following it would create its target.
        ASSERT_EQ(symlink("/tmp/made-through-link", kReference), 0);
        EXPECT_EQ(VerifyText(line, 0), 0);
        EXPECT_FALSE(Exists("/tmp/made-through-link"));

        unlink(kReference);
        // A FIFO at the name would block a writer opening it without a reader.
        ASSERT_EQ(mkfifo(kReference, 0600), 0);
        EXPECT_EQ(VerifyText(line, 0), 0);
        ASSERT_EQ(lstat(kReference, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));

        // A directory may hold somebody's data: it is set aside whole, and
        // the name taken all the same.
        unlink(kReference);
        ASSERT_EQ(mkdir(kReference, 0700), 0);
        WriteText(std::string(kReference) + "/inside", "x");
        EXPECT_EQ(VerifyText(line, 0), 0);
        ASSERT_EQ(lstat(kReference, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Exactly one set-aside entry is expected, and it must still hold the file written inside
        // the directory.
        const std::vector<std::string> aside = tarqtest::AsideNames("/tmp", "cksum.tmp");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ReadFileText("/tmp/" + aside[0] + "/inside"), "x");
    });
}

// Whether `pid` waits in read() on the file at `path`.
bool WaitsInReadOn(pid_t pid, const std::string &path) {
    // /proc/<pid>/syscall starts with the number of the call the process is blocked in and its
    // first argument in hex. Any other content fails the parse or the SYS_read test, giving false.
    std::ifstream syscallFile("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string fdText;
    if (!(syscallFile >> number >> fdText) || number != SYS_read) return false;
    // Base 16 accepts the 0x prefix the kernel prints.
    long fd = std::stol(fdText, nullptr, 16);
    char target[4096];
    // readlink does not terminate the buffer, so the string is built from the returned length.
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), target,
                         sizeof target - 1);
    return n > 0 && std::string(target, size_t(n)) == path;
}

// The handler does nothing, but installing it without SA_RESTART makes SIGUSR1 end the verifier's
// blocked read with EINTR instead of terminating the process.
void IgnoreSignal(int) {}

TEST(ChecksumFileVerifyTest, AReadErrorIsNoEndOfFile) {
    tarqtest::RunSandboxed(PatchScenario(), [] {
        HangGuard guard;
        const std::string listPath = std::string(kDir) + "/" + TARQ_CHECKSUM_FILE;
        // With no checksum file in kDir, opening it fails.
        EXPECT_EQ(ChecksumFileVerify(kDir, 0), VORN_ERR_OPEN_FAILED);

        // Opens, but every read fails.
        ASSERT_EQ(mkdir(listPath.c_str(), 0755), 0);
        // A directory opens for reading but every read of it fails.
        EXPECT_EQ(ChecksumFileVerify(kDir, 0), VORN_ERR_READ_FAILED);
        ASSERT_EQ(rmdir(listPath.c_str()), 0);

        // A line that passes, then a read that fails: the lines never read
        // could be the ones that do not match. The file is a FIFO whose
        // writer interrupts the verifier's read once it waits for more.
        std::string line = DataLine(kDir, "a");
        ASSERT_EQ(mkfifo(listPath.c_str(), 0600), 0);
        struct sigaction action = {};
        action.sa_handler = IgnoreSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no restart: the read fails with EINTR
        ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
        // Taken before the fork so the child knows which process to watch and signal.
        const pid_t verifier = getpid();
        // Flushing first keeps buffered output from being written once by each process.
        fflush(nullptr);
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // Opening the FIFO for writing blocks until the verifier opens it for reading; the
            // child exits with status 1 if it cannot deliver the line.
            int fd = open(listPath.c_str(), O_WRONLY);
            if (fd < 0 || write(fd, line.data(), line.size()) != ssize_t(line.size())) _exit(1);
            while (!WaitsInReadOn(verifier, listPath)) usleep(1000);
            // The signal comes only once the verifier waits for more data after the first line, so
            // the failure strikes mid-file.
            kill(verifier, SIGUSR1);
            pause();  // keeps the FIFO open: no end of file
            _exit(0);
        }
        // Runs in the parent; it returns when its read is interrupted.
        int result = ChecksumFileVerify(kDir, 0);
        // The child waits in pause() forever, so it is killed and reaped before the result is
        // checked.
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        EXPECT_EQ(result, VORN_ERR_READ_FAILED);
    });
}

TEST(ChecksumFileVerifyTest, LargeFilesAreRefusedBeforeTheToolReadsThem) {
    tarqtest::RunSandboxed({}, [] {
        ASSERT_EQ(mkdir(kDir, 0755), 0);
        // 2^31 bytes is one more than INT32_MAX, though the line below claims a size of exactly
        // INT32_MAX.
        MakeSparse("/tmp/p/huge", off_t(1) << 31);
        EXPECT_EQ(VerifyText("0 2147483647 huge 2147483647 0\n", 0), VORN_ERR_BAD_OFFSET);
        // No reference file means the tool was never run on the huge file.
        EXPECT_FALSE(Exists(kReference));
    });
}

// checksum.h's example, written as it stands there: a caller that writes a
// checksum file from the header alone gets it verified, and the sample
// position handed in is size + offset while the one handed back is not.
TEST(ChecksumVerifyTest, TheHeadersExampleVerifies) {
    sim::Scenario s;
    s.files.push_back({"/tmp/p/zImage", "0123456789"});
    s.files.push_back({"/tmp/p/rd.gz", "AB"});
    tarqtest::RunSandboxed(s, [] {
        // With ASCII digits, the zImage window at offset 3 is "3456": 51+52+53+54 = 210 at
        // position 10+3 = 13. rd.gz's window at offset 0 counts 'A' and 'B' and zero for the bytes
        // past the end: 65+66 = 131.
        EXPECT_EQ(VerifyText("2793719750 10 zImage 13 210\n"
                             "812207111 2 rd.gz 2 131\n"
                             "#Tarqcksum 12 15 341\n",
                             1),
                  0);
        // The line's position 13 goes in, and the window offset 3 comes back.
        int32_t offset = 13, sum = 0, size = 0;
        ASSERT_EQ(ChecksumSampleGet("/tmp/p/zImage", &offset, &sum, &size), 0);
        EXPECT_EQ(offset, 3);
        EXPECT_EQ(sum, 210);
        EXPECT_EQ(size, 10);
    });
}

TEST(ChecksumVerifyTest, VerifiesWithTheTrailerOptional) {
    tarqtest::RunSandboxed(PatchScenario(), [] {
        // A null directory is refused before anything is read.
        EXPECT_EQ(TARQChecksumVerify(nullptr), VORN_ERR_EMPTY_PATH);
        std::string line = DataLine(kDir, "a");
        WriteText("/tmp/p/checksum.tarq", line);
        EXPECT_EQ(TARQChecksumVerify(kDir), 0);
        WriteText("/tmp/p/checksum.tarq", line + Trailer({line}));
        EXPECT_EQ(TARQChecksumVerify(kDir), 0);
        WriteText("/tmp/p/checksum.tarq", line + Trailer({line}, 0, 0, 1));
        EXPECT_EQ(TARQChecksumVerify(kDir), VORN_ERR_CHECKSUM_MISMATCH);

        // The root's checksum file would pass, were "" taken as a directory.
        WriteText("/checksum.tarq", DataLine("/", "tmp/p/a"));
        // ChecksumFileVerify takes "" as a directory and passes on the root's file, which the next
        // call must not do.
        ASSERT_EQ(ChecksumFileVerify("", 0), 0);
        unlink(kReference);
        EXPECT_EQ(TARQChecksumVerify(""), VORN_ERR_EMPTY_PATH);
        // The empty path is refused before the tool runs, so no reference file appears.
        EXPECT_FALSE(Exists(kReference));
    });
}

// entry is the offset passed in; offset, sum and size are the expected outputs on success.
struct SampleCase {
    const char *name;
    const char *path;
    int32_t entry;
    int result;
    int32_t offset, sum, size;  // when it succeeds
};

TEST(ChecksumSampleGetTest, TakesTheWindowAtTheStatedPosition) {
    // The ten-byte rows trace the offset rule. Entry 16 gives offset 6, whose window 7+8+9+10
    // still fits. Entry 17 gives offset 7, which would run past byte 10, so it moves back 4 to 3.
    // Entry 20 gives offset 10, the size, which moves back to 6. Entry 21 reads past the size and
    // fails. Entry 9 is below the size and is refused. For "high", four 0xff bytes sum to 4*255 =
    // 1020.
    const std::vector<SampleCase> cases = {
        {"ten bytes at 0", "/tmp/s/ten", 10, 0, 0, 1 + 2 + 3 + 4, 10},
        {"ten bytes, last window inside", "/tmp/s/ten", 16, 0, 6, 7 + 8 + 9 + 10, 10},
        {"ten bytes, window past the end moves back 4", "/tmp/s/ten", 17, 0, 3, 4 + 5 + 6 + 7, 10},
        {"ten bytes, last byte", "/tmp/s/ten", 19, 0, 5, 6 + 7 + 8 + 9, 10},
        {"ten bytes, one below the size", "/tmp/s/ten", 9, VORN_ERR_BAD_OFFSET},
        {"ten bytes, offset at the size moves back 4", "/tmp/s/ten", 20, 0, 6, 7 + 8 + 9 + 10, 10},
        {"ten bytes, offset past the size", "/tmp/s/ten", 21, VORN_ERR_READ_FAILED},
        {"five bytes at 1", "/tmp/s/five", 6, 0, 1, 0x20 + 0x30 + 0x40 + 0x50, 5},
        {"five bytes at 2 reads at 1", "/tmp/s/five", 7, 0, 1, 0x20 + 0x30 + 0x40 + 0x50, 5},
        {"five bytes at 4 reads at 0", "/tmp/s/five", 9, 0, 0, 0x10 + 0x20 + 0x30 + 0x40, 5},
        {"two bytes, missing bytes count 0", "/tmp/s/two", 2, 0, 0, 0xff + 0xfe, 2},
        {"two bytes at 1 reads at 0", "/tmp/s/two", 3, 0, 0, 0xff + 0xfe, 2},
        {"two bytes at 4 reads at 0", "/tmp/s/two", 6, 0, 0, 0xff + 0xfe, 2},
        {"two bytes at 5", "/tmp/s/two", 7, VORN_ERR_READ_FAILED},
        {"bytes count unsigned", "/tmp/s/high", 4, 0, 0, 1020, 4},
        {"empty file", "/tmp/s/empty", 7, 0, 0, 2767, 0},
        {"empty file, random", "/tmp/s/empty", -1, 0, 0, 2767, 0},
        {"block device", "/tmp/s/blk", 3, 0, 117, 2552, 0},
        {"character device", "/tmp/s/chr", -1, 0, 130, 1814, 0},
        {"FIFO", "/tmp/s/fifo", 0, 0, 51, 1824, 0},
        {"link: offset and sum alike", "/tmp/s/link", 9, 0, 3, 3, 6},
        {"link below its length", "/tmp/s/link", 5, VORN_ERR_BAD_OFFSET},
        {"missing", "/tmp/s/none", 0, VORN_ERR_STAT_FAILED},
        {"socket as an empty file", "/tmp/s/sock", 5, 0, 0, 2767, 0},
    };
    sim::Scenario s;
    s.files.push_back({"/tmp/s/ten", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10)});
    s.files.push_back({"/tmp/s/five", "\x10\x20\x30\x40\x50"});
    s.files.push_back({"/tmp/s/two", "\xff\xfe"});
    s.files.push_back({"/tmp/s/high", "\xff\xff\xff\xff"});
    s.files.push_back({"/tmp/s/empty", ""});
    tarqtest::RunSandboxed(s, [&] {
        ASSERT_EQ(mknod("/tmp/s/blk", S_IFBLK | 0600, makedev(7, 0)), 0);
        ASSERT_EQ(mknod("/tmp/s/chr", S_IFCHR | 0600, makedev(1, 3)), 0);
        ASSERT_EQ(mknod("/tmp/s/sock", S_IFSOCK | 0600, 0), 0);
        ASSERT_EQ(mkfifo("/tmp/s/fifo", 0600), 0);
        ASSERT_EQ(symlink("abcdef", "/tmp/s/link"), 0);
        for (const auto &c : cases) {
            // sum and size start at -9, so a failing call is shown to leave every output
            // untouched.
            int32_t offset = c.entry, sum = -9, size = -9;
            ASSERT_EQ(ChecksumSampleGet(c.path, &offset, &sum, &size), c.result) << c.name;
            if (c.result == 0) {
                EXPECT_EQ(offset, c.offset) << c.name;
                EXPECT_EQ(sum, c.sum) << c.name;
                EXPECT_EQ(size, c.size) << c.name;
            } else {
                EXPECT_EQ(offset, c.entry) << c.name;
                EXPECT_EQ(sum, -9) << c.name;
                EXPECT_EQ(size, -9) << c.name;
            }
        }

        // A directory opens but cannot be read.
        struct stat st;
        // The directory's size is taken so the position equals it and passes the offset check,
        // leaving the read as the step that fails.
        ASSERT_EQ(stat("/tmp/s", &st), 0);
        ASSERT_GT(st.st_size, 0);
        int32_t offset = int32_t(st.st_size), sum = 0, size = 0;
        EXPECT_EQ(ChecksumSampleGet("/tmp/s", &offset, &sum, &size), VORN_ERR_READ_FAILED);

        // A file its caller may not read.
        ASSERT_EQ(chmod("/tmp/s/ten", 0600), 0);
        std::string asNobody = tarqtest::InChild([] {
            // The group is dropped before the user, since after setuid the process could no longer
            // change its group.
            if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("setuid failed");
            int32_t o = 10, u = 0, z = 0;
            return std::to_string(ChecksumSampleGet("/tmp/s/ten", &o, &u, &z));
        });
        EXPECT_EQ(asNobody, std::to_string(VORN_ERR_OPEN_FAILED));

        // A null path or a null offset pointer is refused as a bad parameter.
        EXPECT_EQ(ChecksumSampleGet(nullptr, &offset, &sum, &size), VORN_ERR_BAD_PARAMETER);
        EXPECT_EQ(ChecksumSampleGet("/tmp/s/ten", nullptr, &sum, &size), VORN_ERR_BAD_PARAMETER);
    });
}

TEST(ChecksumSampleGetTest, ARandomWindowIsFoundAgainAtItsPosition) {
    sim::Scenario s;
    s.files.push_back({"/tmp/s/ten", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10)});
    tarqtest::RunSandboxed(s, [] {
        ASSERT_EQ(symlink("abcdefghijklmnopqrstuvwxyz", "/tmp/s/link"), 0);
        std::set<int32_t> fileOffsets, linkOffsets;
        // Two hundred draws check every random window and its rediscovery.
        for (int i = 0; i < 200; ++i) {
            int32_t offset = -1, sum = 0, size = 0;
            ASSERT_EQ(ChecksumSampleGet("/tmp/s/ten", &offset, &sum, &size), 0);
            ASSERT_EQ(size, 10);
            ASSERT_GE(offset, 0);
            // A 10-byte file with a 4-byte window allows offsets 0 to 6.
            ASSERT_LE(offset, 6);  // the whole window inside the file
            // The window holds bytes offset+1 to offset+4, so offset 2 sums 3+4+5+6 = 18 = 4*2+10.
            EXPECT_EQ(sum, 4 * offset + 1 + 2 + 3 + 4);
            fileOffsets.insert(offset);
            // The line's position finds the same window.
            int32_t again = size + offset, sumAgain = 0, sizeAgain = 0;
            ASSERT_EQ(ChecksumSampleGet("/tmp/s/ten", &again, &sumAgain, &sizeAgain), 0);
            EXPECT_EQ(again, offset);
            EXPECT_EQ(sumAgain, sum);

            // Any negative entry, not only -1, asks for a random window.
            offset = -5;
            ASSERT_EQ(ChecksumSampleGet("/tmp/s/link", &offset, &sum, &size), 0);
            ASSERT_EQ(size, 26);
            ASSERT_GE(offset, 0);
            ASSERT_LT(offset, 26);
            // For a link the sum equals the offset, and offsets range over the 26 characters of
            // its text.
            EXPECT_EQ(sum, offset);
            linkOffsets.insert(offset);
        }
        // All seven possible window offsets must have appeared.
        EXPECT_EQ(fileOffsets.size(), 7u);
        EXPECT_GT(linkOffsets.size(), 10u);
    });
}

TEST(ChecksumSampleGetTest, PositionsOfLargeFilesStay32Bit) {
    tarqtest::RunSandboxed({}, [] {
        ASSERT_EQ(mkdir("/tmp/s", 0755), 0);
        // 3 << 29 = 1610612736 bytes.
        const off_t large = off_t(3) << 29;  // 1.5 GiB
        MakeSparse("/tmp/s/large", large);
        // INT32_MAX - 1610612736 = 536870911: the largest offset whose position, size + offset,
        // still fits in 32 bits.
        const int64_t lastOffset = INT32_MAX - large;
        int fd = open("/tmp/s/large", O_WRONLY);
        ASSERT_GE(fd, 0);
        // Bytes 1 to 4 at that offset give a window sum of 10; the rest of the file reads as
        // zeros.
        ASSERT_EQ(pwrite(fd, "\x01\x02\x03\x04", 4, lastOffset), 4);
        close(fd);
        for (int i = 0; i < 100; ++i) {
            int32_t offset = -1, sum = 0, size = 0;
            ASSERT_EQ(ChecksumSampleGet("/tmp/s/large", &offset, &sum, &size), 0);
            ASSERT_EQ(size, large);
            ASSERT_GE(offset, 0);
            // Random offsets are kept small enough that size + offset never passes INT32_MAX.
            ASSERT_LE(int64_t(size) + offset, INT32_MAX) << offset;
        }
        // Entry INT32_MAX selects offset INT32_MAX - size, the block written above.
        int32_t offset = INT32_MAX, sum = 0, size = 0;
        ASSERT_EQ(ChecksumSampleGet("/tmp/s/large", &offset, &sum, &size), 0);
        EXPECT_EQ(offset, lastOffset);
        EXPECT_EQ(sum, 10);

        // The largest size the format holds, and one byte more.
        MakeSparse("/tmp/s/max", INT32_MAX);
        // For a file of INT32_MAX bytes the only position that fits is the size itself, so a
        // random draw must give offset 0.
        offset = -1;
        ASSERT_EQ(ChecksumSampleGet("/tmp/s/max", &offset, &sum, &size), 0);
        EXPECT_EQ(size, INT32_MAX);
        EXPECT_EQ(offset, 0);
        MakeSparse("/tmp/s/over", off_t(INT32_MAX) + 1);
        // One byte more than the format holds is refused whatever entry is given, random, zero or
        // the largest.
        for (int32_t entry : {-1, 0, INT32_MAX}) {
            offset = entry;
            EXPECT_EQ(ChecksumSampleGet("/tmp/s/over", &offset, &sum, &size), VORN_ERR_BAD_OFFSET) << entry;
        }
    });
}

// reference is the text written into the reference file; checksum and size are the words it is
// compared against.
struct CompareCase {
    const char *name;
    std::string reference;
    const char *checksum;
    const char *size;
    int expected;
};

TEST(ChecksumTmpCompareTest, ComparesTheFirstTwoWordsAsText) {
    // The first two words of the reference are compared as text, so "045" differs from "45". A
    // word is cut at 15 characters, so "1234567890123456" reads as "123456789012345" followed by
    // "6", and those two match.
    const std::vector<CompareCase> cases = {
        {"tool's line", "123 45 /tmp/p/a\n", "123", "45", 0},
        {"blanks around", " \t123\t  45\n", "123", "45", 0},
        {"no line feed", "123 45", "123", "45", 0},
        {"two words only", "0 0\n", "0", "0", 0},
        {"size with a leading zero", "123 045\n", "123", "45", VORN_ERR_CHECKSUM_MISMATCH},
        {"asked size with a leading zero", "123 45\n", "123", "045", VORN_ERR_CHECKSUM_MISMATCH},
        {"checksum longer", "1234 45\n", "123", "45", VORN_ERR_CHECKSUM_MISMATCH},
        {"checksum shorter", "12 45\n", "123", "45", VORN_ERR_CHECKSUM_MISMATCH},
        {"no size", "123\n", "123", "45", VORN_ERR_CHECKSUM_MISMATCH},
        {"size on the second line", "123\n45\n", "123", "45", VORN_ERR_CHECKSUM_MISMATCH},
        {"empty", "", "123", "45", VORN_ERR_CHECKSUM_MISMATCH},
        {"line feed only", "\n123 45\n", "123", "45", VORN_ERR_CHECKSUM_MISMATCH},
        {"blanks only", "  \n", "", "", VORN_ERR_CHECKSUM_MISMATCH},
        // A word is cut at 15 characters; the rest is the next word.
        {"long first word", "1234567890123456 45\n", "123456789012345", "6", 0},
        {"long first word whole", "1234567890123456 45\n", "1234567890123456", "45", VORN_ERR_CHECKSUM_MISMATCH},
    };
    tarqtest::RunSandboxed({}, [&] {
        HangGuard guard;
        for (const auto &c : cases) {
            // Each case overwrites the reference file with its own text.
            WriteText(kReference, c.reference);
            EXPECT_EQ(ChecksumTmpCompare(c.checksum, c.size), c.expected) << c.name;
        }
        unlink(kReference);
        // With no reference file, opening fails.
        EXPECT_EQ(ChecksumTmpCompare("123", "45"), VORN_ERR_OPEN_FAILED);
        // Only the file the verifier made: a link is not followed, a FIFO
        // neither blocks nor answers.
        WriteText("/tmp/elsewhere", "123 45\n");
        // A link at the reference name is refused, not followed, even though its target holds a
        // matching line.
        ASSERT_EQ(symlink("/tmp/elsewhere", kReference), 0);
        EXPECT_EQ(ChecksumTmpCompare("123", "45"), VORN_ERR_OPEN_FAILED);
        unlink(kReference);
        // A FIFO at the name is refused instead of blocking; HangGuard above bounds the wait if it
        // did block.
        ASSERT_EQ(mkfifo(kReference, 0600), 0);
        EXPECT_EQ(ChecksumTmpCompare("123", "45"), VORN_ERR_OPEN_FAILED);
        // A null checksum word is refused as a bad parameter.
        EXPECT_EQ(ChecksumTmpCompare(nullptr, "45"), VORN_ERR_BAD_PARAMETER);
    });
}

}  // namespace
