// The simulated audio system: every platform operation over a scenario.
//
// Simulated time starts at 0 when the platform is made and runs with real
// time; a sleep shortened by the scenario's sleepScale still moves it on by
// the whole time asked. Processes exist while simulated time is within their
// [from, until). IO cycles of a started IO proc run every ioFrames / rate
// seconds as blocks of the queue given at creation. Every operation but the
// property reads is recorded in the journal (in memory, and appended to the
// scenario's journal file, one JSON line per event, each with "op" and "t" in
// simulated seconds).
// docs/simulated-audio.md describes it all, with the scenario format.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "audio/platform.h"
#include "audio/statuses.h"
#include "backends/sim/scenario.h"

namespace quenvar::audio::sim {

class SimPlatform : public Platform {
public:
    // Throws ScenarioError when the journal file cannot be opened.
    explicit SimPlatform(Scenario scenario);
    // Parses the scenario first (ScenarioError on bad input).
    explicit SimPlatform(std::string_view scenarioJson);
    // Stops every IO proc; waits for blocks running on other threads.
    ~SimPlatform() override;

    OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                 const void* qualifier, std::uint32_t& ioSize) override;
    OSStatus getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t& ioSize, void* data) override;
    OSStatus setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t size, const void* data) override;
    // Listeners of a device's or capture device's nominal rate ("nsrt"),
    // told when a run's cycles change rate; of a device's "livn" (told at
    // its removedAt); of the system's "sOut" and "dev#" (told at each
    // systemOutputChanges entry and each device's removedAt).
    OSStatus addPropertyListener(ObjectID object, const PropertyAddress& address, dispatch::Queue& queue,
                                 std::function<void()> listener, ListenerID& outListener) override;
    OSStatus removePropertyListener(ObjectID object, const PropertyAddress& address, ListenerID listener) override;

    OSStatus createProcessTap(const TapDescription& description, ObjectID& outTap) override;
    OSStatus destroyProcessTap(ObjectID tap) override;
    OSStatus createAggregateDevice(const nlohmann::json& description, ObjectID& outDevice) override;
    OSStatus destroyAggregateDevice(ObjectID device) override;
    OSStatus createIOProcIDWithBlock(IOProcID& outProc, ObjectID device, dispatch::Queue& queue,
                                     IOBlock block) override;
    OSStatus destroyIOProcID(ObjectID device, IOProcID proc) override;
    OSStatus deviceStart(ObjectID device, IOProcID proc) override;
    OSStatus deviceStop(ObjectID device, IOProcID proc) override;

    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> runningApplicationWithProcessIdentifier(std::int32_t pid) override;

    void sleepForTimeInterval(double seconds) override;
    // The scenario's pipe facts, or this machine's.
    PipeFacts pipeFacts() override;
    void willExit() override;

    // --- for in-process tests -------------------------------------------------
    // Every journal line so far (none when the scenario keeps no journal in memory).
    std::vector<nlohmann::json> journal() const;
    // Simulated seconds since the platform was made.
    double now() const;
    // With the scenario's manualIO: delivers n IO cycles to every started IO
    // proc of `device`, calling the blocks inline on the calling thread.
    // Returns the number of block calls made.
    std::size_t runCycles(ObjectID device, std::size_t n);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quenvar::audio::sim
