// The audio seam on the Linux audio server (PipeWire).
//
//  - Process objects: see process_table.h. Their property reads are in
//    pw_property_reads.cpp, the list of running applications in
//    running_applications.cpp.
//  - Devices: the Audio/Sink nodes, with IDs of our own keyed on their
//    object.serial (the server reuses object IDs, never serials).
//  - A tap is a description; the capture device made over it is a capture
//    stream (see capture_stream.h) with our own links from the tapped
//    streams' output ports, kept current as streams come and go; its IO proc
//    is the stream's process callback; start and stop are its activation.
//  - A tap "muted when tapped" removes, while its device runs, the tapped
//    streams' links to sinks, and puts them back when the device stops or
//    goes, and when the process ends (willExit); see mute_record.h for a
//    process that cannot.
#pragma once

#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/platform.h"
#include "backends/pipewire/capture_stream.h"
#include "backends/pipewire/graph.h"
#include "backends/pipewire/guardian.h"
#include "backends/pipewire/mute_record.h"
#include "backends/pipewire/process_table.h"

namespace quenvar::audio::pw {

class PipeWirePlatform final : public Platform {
public:
    // `guardian`: puts the links muting removed back if we end without doing so.
    explicit PipeWirePlatform(std::unique_ptr<Guardian> guardian = nullptr);
    ~PipeWirePlatform() override;

    // Connects to the server and puts back links that an earlier process left
    // removed. False: no server.
    bool start();

    OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                 const void* qualifier, std::uint32_t& ioSize) override;
    OSStatus getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t& ioSize, void* data) override;
    OSStatus setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t size, const void* data) override;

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
    void willExit() override;

private:
    struct Tap {
        TapDescription description;
        std::vector<std::string> positions;  // the tap's channels
    };
    struct Aggregate;
    struct OwnLink {
        Aggregate* aggregate = nullptr;
        pw_proxy* proxy = nullptr;
        spa_hook hook{};
        bool failed = false;
    };
    // Taps, capture devices, links: graph lock, like every field below.
    struct Aggregate {
        ObjectID id = UNKNOWN;
        ObjectID tap = UNKNOWN;
        std::string name;
        std::string uid;
        std::unique_ptr<CaptureStream> stream;
        // Our links, by (output port, input port) global IDs.
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<OwnLink>> links;
        IOProcID proc = 0;
        dispatch::Queue* queue = nullptr;  // the IO proc's queue and block, to
        IOBlock block;                     // install them again after a restart
                                           // (a copy runs on that queue)
        std::uint32_t rate = 0;
        bool running = false;
    };
    struct Removed {
        ObjectID aggregate = UNKNOWN;  // the muting device that removed it
        RemovedLink link;
    };
    struct Value;

    // Graph lock not held: works out a process object's identity once.
    void learnIdentity(ObjectID process);

    // Debug builds: aborts unless this thread holds the graph lock (or is the
    // loop thread, which holds it while it dispatches).
    void assertOwner() const { assert(graph_.lockedHere()); }

    // All below: graph lock held.
    Value read(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize, const void* qualifier);
    ObjectID sinkId(const Node& sink);
    const Node* sink(ObjectID id);
    const Node* sinkNamed(std::string_view name) const;
    static bool isSink(const Node& node);
    std::vector<std::string> sinkPositions(const Node& sink) const;
    std::vector<ObjectID> devicesOf(const Process& process);
    std::vector<const Node*> tappedNodes(const Tap& tap);
    void reconcile();
    void linkNode(Aggregate& aggregate, const Node& source,
                  std::set<std::pair<std::uint32_t, std::uint32_t>>& wanted) const;
    void createLink(Aggregate& aggregate, std::uint32_t outPort, std::uint32_t inPort);
    static void destroyLink(OwnLink& link);
    void muteLinks(Aggregate& aggregate);
    void restoreLinks(ObjectID aggregate, const std::set<std::uint32_t>* keep = nullptr);
    void putBack(const RemovedLink& link);
    void saveRecord();
    Aggregate* aggregate(ObjectID id);
    // Connected, and not waiting for the server to come back.
    bool online() const { return graph_.connected() && !lost_; }

    // Server restarts (reconnect.cpp). serverLost: on the loop thread, lock
    // held, when the connection fails; it starts the reconnecting thread,
    // which drops what lived on the old connection, connects again as soon
    // as the server is back, rebuilds every capture device's stream (same
    // IDs, same IO proc, running as before) and links them and mutes as
    // before.
    void serverLost();
    void reconnectUntilBack();
    void dropServerObjects();
    bool rebuildStreams();
    std::vector<std::pair<std::int32_t, Props>> clientsByProcess();

    // Owners. Every field below graph_ belongs to the graph lock: it is
    // touched by the seam's calls (main thread, main queue, start-up) under
    // Graph::Lock, by the loop thread's callbacks (reconcile, serverLost),
    // which run with the lock held, and by the reconnecting thread under
    // Graph::Lock; assertOwner() checks it in debug builds. The data thread
    // never touches them: it sees only a CaptureStream's ring and flags.
    // Exceptions: started_ is written once under the lock before any other
    // thread reads it; guardian_ is set at construction and never replaced
    // (its hold() is called under the lock).
    Graph graph_;  // owns its own fields, under the same lock
    bool started_ = false;
    ObjectID nextId_ = 100;
    IOProcID nextProc_ = 1;
    ProcessTable processes_{graph_, nextId_};
    std::map<std::uint64_t, ObjectID> sinkIds_;  // sink serial -> device ID
    std::map<ObjectID, Tap> taps_;
    std::map<ObjectID, std::unique_ptr<Aggregate>> aggregates_;
    std::vector<Removed> removed_;
    std::set<std::uint32_t> removing_;  // link IDs we asked the server to destroy
    std::vector<pw_proxy*> restoredLinks_;
    MuteRecord record_;
    std::unique_ptr<Guardian> guardian_;
    bool lost_ = false;  // the server went away; true until everything is rebuilt
};

}  // namespace quenvar::audio::pw
