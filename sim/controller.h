// The appliance's hardware controller: its device "/dev/tarqbios", a file of
// a FUSE file system that answers the controller's requests, and its second
// serial line "/dev/ttyS1", a pseudo-terminal whose other side the sandbox
// reads. What reached either is kept in memory shared with the process that
// runs the sandbox, so a test reads it back after the sandbox has gone.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

namespace sim {

enum class ControllerRequestKind { Command, AutoPowerOn, ClockGet };

// The calls numbered first..last (from 1, counted per kind) fail with
// `error`; the record is still logged.
struct ControllerFault {
    ControllerRequestKind kind = ControllerRequestKind::Command;
    int first = 1;
    int last = 1;
    int error = EIO;
};

struct Controller {
    bool device = true;  // "/dev/tarqbios"
    int openError = 0;   // non-zero: opening the device fails with it
    std::vector<ControllerFault> faults;
    // The clock's record: seconds, minutes, hours, then the firmware's own.
    std::array<unsigned char, 7> clock{};
    bool serialLine = false;  // "/dev/ttyS1"
};

struct ControllerRequest {
    ControllerRequestKind kind;
    std::string record;  // the caller's record as it arrived
    int result;          // 0, or the negative errno it failed with
    int64_t monotonicNs;  // CLOCK_MONOTONIC when it arrived
};

// Bytes as they arrived on the serial line's far side, read by read.
struct SerialChunk {
    int64_t monotonicNs;  // CLOCK_MONOTONIC when read
    std::string bytes;
};

struct ControllerState {
    std::vector<ControllerRequest> requests;
    std::vector<SerialChunk> serial;
    std::string SerialBytes() const;
};

class ControllerDevice {
public:
    explicit ControllerDevice(const Controller &controller);
    ~ControllerDevice();
    ControllerDevice(const ControllerDevice &) = delete;
    ControllerDevice &operator=(const ControllerDevice &) = delete;

    // Inside the sandbox's root: the device at "/dev/tarqbios" and the serial
    // line at "/dev/ttyS1", each served by a child process. Throws
    // std::runtime_error when either cannot be set up.
    void Start();
    // Gathers what is still on its way on the serial line and ends the
    // reader. Call once the body has ended.
    void Stop();

    ControllerState State() const;

    // The controller's side of one request; a negative errno or 0.
    int Answer(unsigned request, void *data);
    int OpenError() const { return controller_.openError; }

private:
    struct Shared;
    void StartDevice();
    void StartSerialLine();
    void AddSerial(const char *bytes, size_t size);

    Controller controller_;
    Shared *shared_ = nullptr;
    pid_t reader_ = -1;
    int stopFd_ = -1;
    int calls_[3] = {};  // per kind, in the server's copy
};

}  // namespace sim
