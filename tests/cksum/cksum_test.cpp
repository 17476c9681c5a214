// The checksum tool runs as a child process, as the appliance's programs run
// it. Its default form is held against GNU cksum, its "-o" "3" form against
// zlib's crc32(). Every build of the tool is tested: the ISA-L one and the
// portable table-driven one that 32-bit ARM gets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kGnuCksum[] = "/usr/bin/cksum";

std::vector<std::string> ToolPaths() {
    std::vector<std::string> paths;
    std::stringstream list(CKSUM_TOOL_PATHS);
    for (std::string path; std::getline(list, path, ':');) {
        paths.push_back(path);
    }
    return paths;
}

std::string Bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

std::string ReadAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.flush()) << path;
}

// What "-o" "3" must print: zlib's CRC in decimal, the size, and the name when
// one was given.
std::string ZlibLine(const std::string &bytes, const std::string &name = "") {
    uLong crc = crc32(0, nullptr, 0);
    // zlib's length argument is a uInt; feed it in pieces.
    for (size_t done = 0; done < bytes.size();) {
        uInt piece = static_cast<uInt>(std::min<size_t>(bytes.size() - done, 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef *>(bytes.data() + done), piece);
        done += piece;
    }
    std::string line = std::to_string(crc) + " " + std::to_string(bytes.size());
    return (name.empty() ? line : line + " " + name) + "\n";
}

struct Invocation {
    std::vector<std::string> args;
    std::string stdinPath = "/dev/null";
    const std::string *stdinBytes = nullptr;  // fed through a pipe when set
    std::string stdoutPath;                   // captured when empty
};

struct Result {
    int status = -1;  // exit status; -1 when the child did not exit normally
    std::string out;
    std::string err;
    long maxRssKb = 0;
};

class CksumTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string pattern = std::string(CKSUM_TEST_SCRATCH_DIR) + "/cksum_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Runs program in the scratch directory, so that relative names work as
    // they do for the appliance's staging, which passes a file's base name.
    Result Run(const std::string &program, const Invocation &how) {
        Result result;
        const std::string outPath = how.stdoutPath.empty() ? (dir_ / ".stdout").string() : how.stdoutPath;
        const std::string errPath = (dir_ / ".stderr").string();
        int feed[2] = {-1, -1};
        if (how.stdinBytes != nullptr && pipe2(feed, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return result;
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        if (how.stdinBytes != nullptr) {
            posix_spawn_file_actions_adddup2(&actions, feed[0], STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, how.stdinPath.c_str(), O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &arg : how.args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);

        std::thread writer;
        if (how.stdinBytes != nullptr) {
            close(feed[0]);
            writer = std::thread([fd = feed[1], bytes = how.stdinBytes] {
                // A child that stops reading early makes the rest fail with
                // EPIPE (SIGPIPE is ignored by the test program).
                for (size_t done = 0; done < bytes->size();) {
                    ssize_t n = write(fd, bytes->data() + done, bytes->size() - done);
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n <= 0) {
                        break;
                    }
                    done += static_cast<size_t>(n);
                }
                close(fd);
            });
        }
        if (spawned == 0) {
            int status = 0;
            rusage usage{};
            if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
                result.status = WEXITSTATUS(status);
                result.maxRssKb = usage.ru_maxrss;
            }
        } else {
            ADD_FAILURE() << "posix_spawn " << program << ": " << strerror(spawned);
        }
        if (writer.joinable()) {
            writer.join();
        }
        if (how.stdoutPath.empty()) {
            result.out = ReadAll(outPath);
        }
        result.err = ReadAll(errPath);
        return result;
    }

    Result Tool(const Invocation &how) { return Run(GetParam(), how); }
    Result Gnu(const Invocation &how) { return Run(kGnuCksum, how); }

    fs::path dir_;
};

TEST(CksumReference, HostCksumIsGnu) {
    // The default form is held against this program; anything else would make
    // those comparisons meaningless.
    // NOLINTNEXTLINE(cert-env33-c): a fixed command
    FILE *version = popen("/usr/bin/cksum --version", "r");
    ASSERT_NE(version, nullptr);
    char line[256] = "";
    ASSERT_NE(fgets(line, sizeof line, version), nullptr);
    pclose(version);
    EXPECT_NE(std::string(line).find("GNU coreutils"), std::string::npos) << line;
}

// Sizes around the boundaries where CRC kernels change paths (folding widths,
// tails, alignment), around the tool's read buffer, and past 2^24 bytes, where
// the POSIX length suffix takes four bytes.
std::set<size_t> InterestingSizes() {
    std::set<size_t> sizes;
    for (size_t n = 0; n <= 70; ++n) {
        sizes.insert(n);
    }
    for (size_t power = 128; power <= 1048576; power *= 2) {
        sizes.insert({power - 1, power, power + 1});
    }
    sizes.insert({3 * 1048576 + 7, 16777216 + 3});
    return sizes;
}

TEST_P(CksumTest, BothFormsMatchTheirReferencesOnEverySize) {
    std::vector<std::string> names;
    std::string zlibExpected;
    unsigned seed = 1;
    for (size_t size : InterestingSizes()) {
        std::string name = "f" + std::to_string(size);
        std::string bytes = Bytes(size, seed++);
        WriteAll(dir_ / name, bytes);
        names.push_back(name);
        zlibExpected += ZlibLine(bytes, name);
    }
    // Content that leaves the CRC register all ones or all zeros on the way.
    WriteAll(dir_ / "ones", std::string(100000, '\xff'));
    WriteAll(dir_ / "zeros", std::string(100000, '\0'));
    names.insert(names.end(), {"ones", "zeros"});
    zlibExpected += ZlibLine(std::string(100000, '\xff'), "ones") + ZlibLine(std::string(100000, '\0'), "zeros");

    Result gnu = Gnu({names});
    ASSERT_EQ(gnu.status, 0) << gnu.err;
    Result posix = Tool({names});
    EXPECT_EQ(posix.status, 0) << posix.err;
    EXPECT_EQ(posix.out, gnu.out);
    EXPECT_EQ(posix.err, "");

    std::vector<std::string> args{"-o", "3"};
    args.insert(args.end(), names.begin(), names.end());
    Result zlib = Tool({args});
    EXPECT_EQ(zlib.status, 0) << zlib.err;
    EXPECT_EQ(zlib.out, zlibExpected);
    EXPECT_EQ(zlib.err, "");
}

TEST_P(CksumTest, StandardInputIsReadWhenNoFileIsNamed) {
    struct Case {
        const char *what;
        std::string bytes;
        bool throughPipe;
    };
    const Case cases[] = {
        {"empty file", "", false},
        {"small file", "hello\n", false},
        {"large file", Bytes(5 * 1048576 + 11, 7), false},
        {"empty pipe", "", true},
        // A pipe hands the data over in pieces smaller than the read buffer.
        {"large pipe", Bytes(3 * 1048576 + 5, 8), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Invocation plain;
        Invocation zlib{{"-o", "3"}};
        if (c.throughPipe) {
            plain.stdinBytes = zlib.stdinBytes = &c.bytes;
        } else {
            WriteAll(dir_ / "input", c.bytes);
            plain.stdinPath = zlib.stdinPath = (dir_ / "input").string();
        }
        Result gnu = Gnu(plain);
        ASSERT_EQ(gnu.status, 0) << gnu.err;
        Result ours = Tool(plain);
        EXPECT_EQ(ours.status, 0) << ours.err;
        EXPECT_EQ(ours.out, gnu.out);

        Result crc = Tool(zlib);
        EXPECT_EQ(crc.status, 0) << crc.err;
        EXPECT_EQ(crc.out, ZlibLine(c.bytes));
    }
}

TEST_P(CksumTest, DashNamesStandardInputAndIsPrinted) {
    const std::string bytes = Bytes(300000, 3);
    WriteAll(dir_ / "a", "abc");
    WriteAll(dir_ / "input", bytes);
    const std::string input = (dir_ / "input").string();

    Invocation plain{{"a", "-"}, input};
    Result gnu = Gnu(plain);
    ASSERT_EQ(gnu.status, 0) << gnu.err;
    Result ours = Tool(plain);
    EXPECT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(ours.out, gnu.out);

    Result crc = Tool({{"-o", "3", "a", "-"}, input});
    EXPECT_EQ(crc.status, 0) << crc.err;
    EXPECT_EQ(crc.out, ZlibLine("abc", "a") + ZlibLine(bytes, "-"));
}

TEST_P(CksumTest, PathIsPrintedAsGiven) {
    fs::create_directory(dir_ / "sub");
    const std::string bytes = "data\n";
    WriteAll(dir_ / "sub" / "name with  blanks", bytes);
    const std::vector<std::string> names{"sub/name with  blanks", "./sub/../sub/name with  blanks",
                                         (dir_ / "sub" / "name with  blanks").string()};
    std::vector<std::string> args{"-o", "3"};
    std::string expected;
    for (const std::string &name : names) {
        args.push_back(name);
        expected += ZlibLine(bytes, name);
    }
    Result crc = Tool({args});
    EXPECT_EQ(crc.status, 0) << crc.err;
    EXPECT_EQ(crc.out, expected);

    Result gnu = Gnu({names});
    Result ours = Tool({names});
    EXPECT_EQ(ours.out, gnu.out);
}

// The bootloader comparison sums a flash device and a file and expects the
// same words when the bytes are the same: the size must be what was read,
// never what the file's status says.
TEST_P(CksumTest, DevicesAndFifosAreReadAsStreams) {
    signal(SIGPIPE, SIG_IGN);
    const std::string bytes = Bytes(1048576 + 99, 5);
    WriteAll(dir_ / "image", bytes);
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);

    for (bool zlib : {false, true}) {
        SCOPED_TRACE(zlib ? "-o 3" : "default");
        std::vector<std::string> args;
        if (zlib) {
            args = {"-o", "3"};
        }
        std::vector<std::string> fileArgs = args;
        fileArgs.push_back("image");
        Result file = Tool({fileArgs});
        ASSERT_EQ(file.status, 0) << file.err;

        std::thread writer([&] {
            int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                for (size_t done = 0; done < bytes.size();) {
                    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                    if (n <= 0) {
                        break;
                    }
                    done += static_cast<size_t>(n);
                }
                close(fd);
            }
        });
        std::vector<std::string> fifoArgs = args;
        fifoArgs.push_back("fifo");
        Result stream = Tool({fifoArgs});
        // Releases the writer should the tool never have opened the FIFO: its
        // open returns, and its writes fail once this reader is gone.
        int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (unblock >= 0) {
            close(unblock);
        }
        writer.join();
        EXPECT_EQ(stream.status, 0) << stream.err;
        EXPECT_EQ(stream.out.substr(0, stream.out.rfind(' ')), file.out.substr(0, file.out.rfind(' ')));
        EXPECT_EQ(file.out, zlib ? ZlibLine(bytes, "image") : Gnu({{"image"}}).out);

        // A character device: empty, and summed as such.
        std::vector<std::string> nullArgs = args;
        nullArgs.push_back("/dev/null");
        Result device = Tool({nullArgs});
        EXPECT_EQ(device.status, 0) << device.err;
        EXPECT_EQ(device.out, zlib ? ZlibLine("", "/dev/null") : Gnu({{"/dev/null"}}).out);
    }
}

// GNU cksum 9.1 prints a checksum of nothing for a directory and succeeds;
// the appliance would then take it for an empty file, so a directory is an
// error here like any other file that cannot be read.
TEST_P(CksumTest, UnreadableFilesAreReportedAndTheOthersStillSummed) {
    WriteAll(dir_ / "a", "first");
    WriteAll(dir_ / "b", Bytes(200000, 9));
    fs::create_directory(dir_ / "dir");
    const std::vector<std::string> named{"a", "missing", "dir", "b"};

    Result gnuGood = Gnu({{"a", "b"}});
    ASSERT_EQ(gnuGood.status, 0) << gnuGood.err;
    Result posix = Tool({named});
    EXPECT_NE(posix.status, 0);
    EXPECT_EQ(posix.out, gnuGood.out);
    EXPECT_NE(posix.err.find("missing"), std::string::npos) << posix.err;
    EXPECT_NE(posix.err.find("dir"), std::string::npos) << posix.err;

    std::vector<std::string> args{"-o", "3"};
    args.insert(args.end(), named.begin(), named.end());
    Result zlib = Tool({args});
    EXPECT_NE(zlib.status, 0);
    EXPECT_EQ(zlib.out, ZlibLine("first", "a") + ZlibLine(Bytes(200000, 9), "b"));
    EXPECT_NE(zlib.err.find("missing"), std::string::npos) << zlib.err;
    EXPECT_NE(zlib.err.find("dir"), std::string::npos) << zlib.err;

    // Standard input that cannot be read fails the same way.
    Result stdinDir = Tool({{"-o", "3"}, (dir_ / "dir").string()});
    EXPECT_NE(stdinDir.status, 0);
    EXPECT_EQ(stdinDir.out, "");
    EXPECT_NE(stdinDir.err, "");
}

TEST_P(CksumTest, RejectsAnyOtherCommandLine) {
    WriteAll(dir_ / "a", "x");
    const std::vector<std::vector<std::string>> rejected{
        {"-x"},      {"-o"},       {"-o", "2", "a"},  {"-o", "1", "a"}, {"-o", "33", "a"},
        {"-o", "", "a"}, {"--version"}, {"-a", "a"},
        // Only the long form asks for help, and only spelt as a prefix of it.
        {"-h"}, {"--helpx"}, {"--help=yes"}, {"--foo", "--help"},
    };
    for (const auto &args : rejected) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Result r = Tool({args});
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("usage: cksum", 0), 0u) << r.err;
    }
}

// Asked for, the usage goes to standard output and the tool succeeds, as the
// Debian tools answer --help: at once, whatever follows, summing nothing.
TEST_P(CksumTest, HelpIsTheAnswerOnStandardOutput) {
    WriteAll(dir_ / "a", "x");
    Result help = Tool({{"--help"}});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: cksum [-o 3] [file ...]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--help"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    // The same answer and nothing more, wherever --help stands among the options.
    const std::vector<std::vector<std::string>> asked{
        {"--he"}, {"-o", "3", "--help"}, {"--help", "a"}, {"--help", "-x"}, {"--help", "-o", "2"},
    };
    for (const auto &args : asked) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Result r = Tool({args});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, help.out);
        EXPECT_EQ(r.err, "");
    }
}

// Options come before the files: once a file is named, every word after it is
// a file name, however much it looks like an option. Files named "-o", "3"
// and "-x" exist here, so only that rule decides what is summed.
TEST_P(CksumTest, WordsAfterTheFirstFileAreFileNames) {
    const std::string a = "first", o = Bytes(5000, 11), three = "third\n", x = "x";
    WriteAll(dir_ / "a", a);
    WriteAll(dir_ / "-o", o);
    WriteAll(dir_ / "3", three);
    WriteAll(dir_ / "-x", x);
    WriteAll(dir_ / "--help", x);
    // After "--" GNU cksum takes every word as a file name; its lines are the
    // default form's reference.
    auto gnu = [&](std::vector<std::string> names) {
        names.insert(names.begin(), "--");
        Result r = Gnu({names});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const struct {
        std::vector<std::string> args;
        std::string out;
        const char *missing;  // a named file that does not exist, or null
    } cases[] = {
        {{"a", "-o", "3"}, gnu({"a", "-o", "3"}), nullptr},
        {{"a", "-x"}, gnu({"a", "-x"}), nullptr},
        {{"a", "-o"}, gnu({"a", "-o"}), nullptr},
        {{"a", "--help"}, gnu({"a", "--help"}), nullptr},
        {{"-o", "3", "a", "-o", "3"}, ZlibLine(a, "a") + ZlibLine(o, "-o") + ZlibLine(three, "3"), nullptr},
        {{"-o", "3", "a", "-x", "-o", "2"}, ZlibLine(a, "a") + ZlibLine(x, "-x") + ZlibLine(o, "-o"), "2"},
        // "--" ends the options before a first name that looks like one.
        {{"--", "-o", "3"}, gnu({"-o", "3"}), nullptr},
        {{"-o", "3", "--", "-x", "a"}, ZlibLine(x, "-x") + ZlibLine(a, "a"), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Result r = Tool({c.args});
        EXPECT_EQ(r.out, c.out);
        if (c.missing == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        } else {
            // Reported as a file that cannot be read, not as a bad command line.
            EXPECT_NE(r.status, 0);
            EXPECT_EQ(r.err.rfind(std::string("cksum: ") + c.missing + ": ", 0), 0u) << r.err;
        }
    }
}

TEST_P(CksumTest, LostOutputIsAFailure) {
    WriteAll(dir_ / "a", "x");
    for (const std::vector<std::string> &args : {std::vector<std::string>{"a"}, std::vector<std::string>{"-o", "3", "a"},
                                                 std::vector<std::string>{"--help"}}) {
        Invocation how{args};
        how.stdoutPath = "/dev/full";
        Result r = Tool(how);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err, "");
    }
}

TEST_P(CksumTest, MemoryDoesNotGrowWithTheInput) {
    WriteAll(dir_ / "small", std::string(1048576, 's'));
    WriteAll(dir_ / "large", std::string(64 * 1048576, 'l'));
    for (const std::vector<std::string> &form : {std::vector<std::string>{}, std::vector<std::string>{"-o", "3"}}) {
        std::vector<std::string> small = form, large = form;
        small.push_back("small");
        large.push_back("large");
        Result s = Tool({small});
        Result l = Tool({large});
        ASSERT_EQ(s.status, 0) << s.err;
        ASSERT_EQ(l.status, 0) << l.err;
        EXPECT_LT(l.maxRssKb - s.maxRssKb, 8 * 1024) << "small " << s.maxRssKb << " KiB, large " << l.maxRssKb
                                                     << " KiB";
    }
}

std::string BuildName(const ::testing::TestParamInfo<std::string> &info) {
    return fs::path(info.param).filename().string();
}

INSTANTIATE_TEST_SUITE_P(Builds, CksumTest, ::testing::ValuesIn(ToolPaths()), BuildName);

}  // namespace
