// The audio seam: every operation of the audio system that the rest of the
// system uses. One backend is installed per process (the simulated audio
// system, the Linux audio server, ...); nothing above this seam knows which.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/tap_description.h"
#include "audio/types.h"
#include "runtime/dispatch.h"
#include "runtime/output_room.h"

namespace quenvar::audio {

// The IO block shape: current time, input buffer list, input time, output
// buffer list, output time.
using IOBlock = std::function<void(const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                   AudioBufferList*, const AudioTimeStamp*)>;

// One entry of the workspace's list of running applications.
struct RunningApplication {
    std::int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
};

class Platform {
public:
    virtual ~Platform() = default;

    // --- properties ---------------------------------------------------------
    // Size in bytes of a property's data. Status 0: ioSize holds it.
    virtual OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                         const void* qualifier, std::uint32_t& ioSize) = 0;
    // Reads at most ioSize bytes of a property into data; ioSize becomes the
    // bytes written. String properties write one StringRef (8 bytes).
    virtual OSStatus getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                     const void* qualifier, std::uint32_t& ioSize, void* data) = 0;
    // Writes a property. The only one written is a tap's description: data is
    // one `const TapDescription*`, size 8.
    virtual OSStatus setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                     const void* qualifier, std::uint32_t size, const void* data) = 0;
    // Calls `listener` as a block of `queue` whenever the property changes
    // (the one listened to: a device's nominal rate). Status 0: `outListener`
    // names it for removePropertyListener. A backend whose values never
    // change under the caller answers a non-zero status (the default).
    virtual OSStatus addPropertyListener(ObjectID object, const PropertyAddress& address, dispatch::Queue& queue,
                                         std::function<void()> listener, ListenerID& outListener);
    virtual OSStatus removePropertyListener(ObjectID object, const PropertyAddress& address, ListenerID listener);

    // --- taps, aggregate devices, IO procs ----------------------------------
    virtual OSStatus createProcessTap(const TapDescription& description, ObjectID& outTap) = 0;
    virtual OSStatus destroyProcessTap(ObjectID tap) = 0;
    // The description is a dictionary with the keys "name", "uid", "master",
    // "private", "stacked", "tapautostart", "subdevices" ([{"uid",
    // "channels-in"}]) and "taps" ([{"drift", "uid"}]).
    virtual OSStatus createAggregateDevice(const nlohmann::json& description, ObjectID& outDevice) = 0;
    virtual OSStatus destroyAggregateDevice(ObjectID device) = 0;
    // Once the device runs, `block` is called on `queue` for every IO cycle.
    virtual OSStatus createIOProcIDWithBlock(IOProcID& outProc, ObjectID device, dispatch::Queue& queue,
                                             IOBlock block) = 0;
    // Stopping or destroying from inside the proc's own block must not wait
    // for that block to return.
    virtual OSStatus destroyIOProcID(ObjectID device, IOProcID proc) = 0;
    virtual OSStatus deviceStart(ObjectID device, IOProcID proc) = 0;
    virtual OSStatus deviceStop(ObjectID device, IOProcID proc) = 0;

    // --- workspace -----------------------------------------------------------
    virtual std::vector<RunningApplication> runningApplications() = 0;
    virtual std::optional<RunningApplication> runningApplicationWithProcessIdentifier(std::int32_t pid) = 0;

    // --- threads -------------------------------------------------------------
    // Blocks the calling thread for the given time.
    virtual void sleepForTimeInterval(double seconds) = 0;

    // --- the machine -----------------------------------------------------------
    // What its pipes promise a writer (PIPE_BUF, whether a pipe's size can be
    // read); a stand-in for another system may answer that system's.
    virtual PipeFacts pipeFacts() { return PipeFacts::host(); }

    // Called once just before the process exits, on whatever thread ends it.
    virtual void willExit() {}
};

// The installed backend. install() is called once, in main, before anything
// else uses the seam.
Platform& platform();
bool installed();
void install(std::unique_ptr<Platform> backend);

// Defined by each executable's backend: builds the platform for this process.
// May end the process (status 2, one line on standard error) when the
// backend's own input cannot be read.
std::unique_ptr<Platform> makePlatform();

// Runs once, first thing in main, while the process still has a single
// thread: what a backend must fork before any thread exists (a fork from a
// process with other threads may leave the child stuck on a lock one of them
// held). The default does nothing; a backend may define its own.
void prepareBeforeThreads();

}  // namespace quenvar::audio
