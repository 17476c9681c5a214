// Holds chosen system calls of a test's thread at a seccomp listener, so a
// test can see each call, act just before it reaches the kernel, or answer
// it in the kernel's place.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "seccomp_filter.h"

namespace tarqtest {

// Holds the calls numbered in `calls` of the thread that makes the watch
// (and of the threads it starts later) until a thread of the watch's own has
// run `decide` on each: std::nullopt lets the call go on to the kernel,
// which reads its arguments only then, so what `decide` did happens exactly
// before the call; a value makes the call return that errno without
// happening (0: succeed). The watch's thread is started before the filter,
// which does not hold it. The filter stays with the caller's thread: the
// watch must outlive every such call of the body.
class CallWatch {
public:
    using Decide = std::function<std::optional<int>(const seccomp_notif &)>;

    CallWatch(const std::vector<long> &calls, Decide decide) : decide_(std::move(decide)) {
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (stop_ < 0) return;
        // Started without a call that the watch may hold (write, read): the
        // thread waits for the listener on a futex.
        std::promise<void> started;
        server_ = std::thread([this, ready = started.get_future()] {
            ready.wait();
            Serve();
        });
        listener_ = InstallFilter(AnswerCalls(calls, SECCOMP_RET_USER_NOTIF), SECCOMP_FILTER_FLAG_NEW_LISTENER);
        started.set_value();
    }

    // The listener of a filter installed elsewhere, such as by a child
    // before it ran another program: a type of its own, so that a list of
    // one call number never reads as a descriptor.
    enum class Listener : int {};

    // Serves that listener and takes its descriptor over.
    CallWatch(Listener listener, Decide decide) : decide_(std::move(decide)), listener_(static_cast<int>(listener)) {
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (stop_ >= 0 && listener_ >= 0) server_ = std::thread([this] { Serve(); });
    }
    CallWatch(const CallWatch &) = delete;
    CallWatch &operator=(const CallWatch &) = delete;
    ~CallWatch() {
        if (server_.joinable()) {
            uint64_t one = 1;
            if (write(stop_, &one, sizeof one) != sizeof one) ADD_FAILURE() << "cannot stop the watch";
            server_.join();
        }
        if (listener_ >= 0) close(listener_);
        if (stop_ >= 0) close(stop_);
    }

    bool Ready() const { return server_.joinable() && listener_ >= 0; }

    // A string the held call passed, read from its process's memory:
    // "(null)" for a null pointer, "(unreadable)" where it cannot be read.
    static std::string ReadString(const seccomp_notif &req, int arg) {
        const uint64_t address = req.data.args[arg];
        if (address == 0) return "(null)";
        char text[256] = {};
        iovec local{text, sizeof text - 1};
        // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the caller's memory, as the kernel hands it on
        iovec remote{reinterpret_cast<void *>(address), sizeof text - 1};
        // A string near the end of its mapping is read up to there.
        return process_vm_readv(static_cast<pid_t>(req.pid), &local, 1, &remote, 1, 0) > 0 ? std::string(text)
                                                                                            : "(unreadable)";
    }

    // The file that the held call's descriptor argument `arg` names, "" when
    // it names none.
    static std::string FdPath(const seccomp_notif &req, int arg = 0) {
        std::string fd = "/proc/" + std::to_string(req.pid) + "/fd/" + std::to_string(int(req.data.args[arg]));
        char link[4096];
        ssize_t n = readlink(fd.c_str(), link, sizeof link);
        return n > 0 ? std::string(link, size_t(n)) : "";
    }

private:
    void Serve() {
        if (listener_ < 0) return;
        seccomp_notif_sizes sizes{};
        if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
        std::vector<char> reqBuf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
        std::vector<char> respBuf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
        auto *req = reinterpret_cast<seccomp_notif *>(reqBuf.data());
        auto *resp = reinterpret_cast<seccomp_notif_resp *>(respBuf.data());
        for (;;) {
            pollfd p[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents != 0) return;
            // Once every process under the filter has gone the listener hangs
            // up, and no call can come any more: a receive then would wait for
            // ever on kernels such as 6.1, out of reach of the stop above.
            if ((p[0].revents & POLLIN) == 0) {
                if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
                continue;
            }
            memset(reqBuf.data(), 0, reqBuf.size());
            if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) continue;
            std::optional<int> answer = decide_(*req);
            memset(respBuf.data(), 0, respBuf.size());
            resp->id = req->id;
            if (answer) {
                resp->error = -*answer;
            } else {
                resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            }
            ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, resp);
        }
    }

    Decide decide_;
    int stop_ = -1;
    int listener_ = -1;
    std::thread server_;
};

}  // namespace tarqtest
