// Small helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tarqtest {

// Reproducible bytes of every value, as images hold them.
inline std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (auto &c : data) c = char(random());
    return data;
}

// The whole content of a file, or "" when it cannot be read.
inline std::string ReadFileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Everything below `dir`, by path relative to it: a file's content, "<dir>"
// for a directory, "-> target" for a link, "<other>" for anything else; a
// directory's entries follow it. Nothing is followed and nothing opened that
// could block.
inline std::map<std::string, std::string> TreeOf(const std::string &dir, const std::string &prefix = "") {
    std::map<std::string, std::string> tree;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return tree;
    while (dirent *entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string &item = tree[prefix + name];
        if (S_ISREG(st.st_mode)) {
            item = ReadFileText(path);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            item = "-> " + std::string(target, n > 0 ? size_t(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            item = "<dir>";
            tree.merge(TreeOf(path, prefix + name + "/"));
        } else {
            item = "<other>";
        }
    }
    closedir(d);
    return tree;
}

// What a hostile patch or volume may plant under a name where the program
// expects a regular file, each made at `path`: a FIFO, a link to the regular
// file `linkTarget`, a directory.
struct PlantedKind {
    const char *what;
    std::function<void(const char *)> make;
};
inline std::vector<PlantedKind> NonRegularKinds(const std::string &linkTarget) {
    return {
        {"a FIFO", [](const char *path) { ASSERT_EQ(mkfifo(path, 0644), 0); }},
        {"a link to a regular file",
         [linkTarget](const char *path) { ASSERT_EQ(symlink(linkTarget.c_str(), path), 0); }},
        {"a directory", [](const char *path) { ASSERT_EQ(mkdir(path, 0755), 0); }},
    };
}

// Caps the address space a little above what the process maps now, so that
// any sizeable allocation inside fn fails; the old limit is back afterwards.
// Meant for sandbox bodies, which are processes of their own.
template <typename F>
void WithScarceMemory(F fn) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    ASSERT_GT(pages, 0);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    struct rlimit cap = old;
    cap.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (16u << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &cap), 0);
    fn();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
}

// In a forked child: runs program with argv0 and args. A program that cannot
// be started ends the child with 127, as a shell would.
[[noreturn]] inline void ExecInChild(const std::string &program, const std::string &argv0,
                                     const std::vector<std::string> &args) {
    std::vector<std::string> words{argv0};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

// The largest tables of whole update runs (every cut point of a run times
// every kind of run after it; every file system times room times image
// size) take most of the suite's time on machines emulated whole, where a
// run takes some fifty times as long as here. There they keep a diagonal:
// every value of each dimension in some case, though not every combination.
// The native and sanitizer builds run them whole.
#ifdef TARQ_TABLES_DIAGONAL
inline constexpr bool kTablesDiagonal = true;
#else
inline constexpr bool kTablesDiagonal = false;
#endif

// For a sandboxed body whose steps wait on a FIFO, a pipe, a child or a lock:
// should the code under test leave one of them blocking, SIGALRM ends the
// body after a minute (far beyond what such steps need) and the test fails
// instead of hanging.
class HangGuard {
public:
    HangGuard() { alarm(60); }
    ~HangGuard() { alarm(0); }
    HangGuard(const HangGuard &) = delete;
    HangGuard &operator=(const HangGuard &) = delete;
};

// Runs fn in a forked child (for steps that must not touch the test's own
// process, such as giving up root) and hands back the text it returned.
inline std::string InChild(const std::function<std::string()> &fn) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string text = fn();
        if (write(p[1], text.data(), text.size()) < 0) _exit(2);
        _exit(0);
    }
    close(p[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf, size_t(n));
    }
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " [child failed]";
    return text;
}

// A hard link at `to` to the file `from`, made by the user and group 65534
// in a child of its own: "" once made, else why not. The kernel lets a user
// link another's file only where the user may read and write it.
inline std::string LinkAsNobody(const std::string &from, const std::string &to) {
    return InChild([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0) {
            return std::string("cannot become 65534");
        }
        return link(from.c_str(), to.c_str()) == 0 ? std::string() : std::string(strerror(errno));
    });
}

// The names in `dir` under which the program set `name` aside: "<name>.aside."
// and 16 hex digits. Sorted.
inline std::vector<std::string> AsideNames(const std::string &dir, const std::string &name) {
    std::vector<std::string> names;
    const std::string prefix = name + ".aside.";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent *entry = readdir(d)) {
        std::string found = entry->d_name;
        if (found.size() == prefix.size() + 16 && found.rfind(prefix, 0) == 0 &&
            found.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos) {
            names.push_back(found);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tarqtest
