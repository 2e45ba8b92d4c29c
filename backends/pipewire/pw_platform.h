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
//    streams' links to sinks, and hands the streams back (hand_back.h: the
//    application's own links made again at once, the session manager's
//    relinked by it) when the device stops or goes, and when the process
//    ends (willExit); see mute_record.h and guardian.h for a process that
//    cannot.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/platform.h"
#include "backends/pipewire/graph/graph.h"
#include "backends/pipewire/graph/process_table.h"
#include "backends/pipewire/muting/guardian.h"
#include "backends/pipewire/muting/hand_back.h"
#include "backends/pipewire/muting/mute_record.h"
#include "backends/pipewire/stream/capture_stream.h"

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

    // The one property listened to here: the system's process list
    // (selector::processObjectList of SYSTEM), told as soon as a process
    // object comes or goes.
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
        // The muting device that removed it; kHandingBack: to be handed
        // back; kInFlight: being handed back. A muting device that takes
        // its stream in again before it is back takes it over.
        ObjectID aggregate = UNKNOWN;
        RemovedLink link;
        std::uint64_t stream = 0;  // the stream's object.serial
    };
    static constexpr ObjectID kHandingBack = ~ObjectID(0);
    static constexpr ObjectID kInFlight = ~ObjectID(0) - 1;
    // How long the end of the process gives the hand-backs still to do or
    // under way: a stop is obeyed within a second even when the session
    // manager does not act (our own links then put the source back).
    static constexpr std::chrono::milliseconds kExitHandBack{700};
    struct Value;

    // Graph lock not held: works out a process object's identity once.
    void learnIdentity(ObjectID process);

    // Debug builds: aborts unless this thread holds the graph lock (or is the
    // loop thread, which holds it while it dispatches).
    // For clang's thread-safety analysis: the caller holds it from here on.
    void assertOwner() const QUENVAR_ASSERT_CAPABILITY(graph_) { assert(graph_.lockedHere()); }

    // All below: graph lock held.
    Value read(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize, const void* qualifier)
        QUENVAR_REQUIRES(graph_);
    ObjectID sinkId(const Node& sink) QUENVAR_REQUIRES(graph_);
    const Node* sink(ObjectID id) QUENVAR_REQUIRES(graph_);
    const Node* sinkNamed(std::string_view name) const QUENVAR_REQUIRES(graph_);
    static bool isSink(const Node& node);
    std::vector<std::string> sinkPositions(const Node& sink) const QUENVAR_REQUIRES(graph_);
    std::vector<ObjectID> devicesOf(const Process& process) QUENVAR_REQUIRES(graph_);
    std::vector<const Node*> tappedNodes(const Tap& tap) QUENVAR_REQUIRES(graph_);
    void reconcile() QUENVAR_REQUIRES(graph_);
    // Tells the process-list listeners when the list has changed.
    void announceProcesses() QUENVAR_REQUIRES(graph_);
    void linkNode(Aggregate& aggregate, const Node& source,
                  std::set<std::pair<std::uint32_t, std::uint32_t>>& wanted) const QUENVAR_REQUIRES(graph_);
    void createLink(Aggregate& aggregate, std::uint32_t outPort, std::uint32_t inPort) QUENVAR_REQUIRES(graph_);
    static void destroyLink(OwnLink& link);
    void muteLinks(Aggregate& aggregate) QUENVAR_REQUIRES(graph_);
    void restoreLinks(ObjectID aggregate, const std::set<std::uint32_t>* keep = nullptr) QUENVAR_REQUIRES(graph_);
    // Queues these removed links (marked kHandingBack) for the hand-back
    // thread, which gives their streams back to the session manager
    // (hand_back.h): nobody waits for it. From the loop thread, puts the
    // links back itself.
    void giveBack(const std::vector<RemovedLink>& links) QUENVAR_REQUIRES(graph_);
    // The hand-back thread: carries out what is queued, all of it in one
    // go, while the main queue goes on (commands, stops).
    void handBackLoop();
    void wakeHandBack();
    // Whether anything is queued for the hand-back thread or under way there.
    bool handingBackAny() const QUENVAR_REQUIRES(graph_);
    void saveRecord() QUENVAR_REQUIRES(graph_);
    // Says once what keeps the mute record from being kept or read.
    void reportRecord(const std::string& why, const std::string& file = "") QUENVAR_REQUIRES(graph_);
    Muted muted() const QUENVAR_REQUIRES(graph_);
    Aggregate* aggregate(ObjectID id) QUENVAR_REQUIRES(graph_);
    // Connected, and not waiting for the server to come back.
    bool online() const QUENVAR_REQUIRES(graph_) { return graph_.connected() && !lost_; }
    // How long a step waits for the server: while no capture device has run
    // yet (the process is starting up), as long as start-up waits for a
    // source to play; once running, `runningMs` (what a command may keep
    // the main thread).
    int serverWaitMs(int runningMs) const QUENVAR_REQUIRES(graph_) { return anyStarted_ ? runningMs : kStartupWaitMs; }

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
    std::vector<std::pair<std::int32_t, Props>> clientsByProcess() QUENVAR_REQUIRES(graph_);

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
    ObjectID nextId_ QUENVAR_GUARDED_BY(graph_) = 100;
    IOProcID nextProc_ QUENVAR_GUARDED_BY(graph_) = 1;
    ProcessTable processes_ QUENVAR_GUARDED_BY(graph_){graph_, nextId_};
    std::map<std::uint64_t, ObjectID> sinkIds_ QUENVAR_GUARDED_BY(graph_);  // sink serial -> device ID
    std::map<ObjectID, Tap> taps_ QUENVAR_GUARDED_BY(graph_);
    std::map<ObjectID, std::unique_ptr<Aggregate>> aggregates_ QUENVAR_GUARDED_BY(graph_);
    std::vector<Removed> removed_ QUENVAR_GUARDED_BY(graph_);
    // Each muted stream's target.object before muting, by its serial.
    std::map<std::uint64_t, std::optional<Target>> savedTargets_ QUENVAR_GUARDED_BY(graph_);
    // A hand-back waits for the session manager: the reconnecting thread
    // leaves the connection alone meanwhile.
    bool handingBack_ QUENVAR_GUARDED_BY(graph_) = false;
    std::set<std::uint32_t> removing_ QUENVAR_GUARDED_BY(graph_);  // link IDs we asked the server to destroy
    // Links we made again because the session manager did not act in time;
    // they go once it does (hand_back.h).
    std::vector<FallbackLink> fallbacks_ QUENVAR_GUARDED_BY(graph_);
    // Set when the process ends: every hand-back finishes by then.
    std::optional<std::chrono::steady_clock::time_point> exitDeadline_ QUENVAR_GUARDED_BY(graph_);
    MuteRecord record_ QUENVAR_GUARDED_BY(graph_);
    struct ProcessListener {
        ListenerID id = 0;
        dispatch::Queue* queue = nullptr;
        std::shared_ptr<const std::function<void()>> call;
    };
    std::vector<ProcessListener> processListeners_ QUENVAR_GUARDED_BY(graph_);
    ListenerID nextListener_ QUENVAR_GUARDED_BY(graph_) = 1;
    std::vector<ObjectID> announced_ QUENVAR_GUARDED_BY(graph_);      // the process list last told
    std::set<std::string> recordReports_ QUENVAR_GUARDED_BY(graph_);  // what reportRecord said
    std::unique_ptr<Guardian> guardian_;
    bool lost_ QUENVAR_GUARDED_BY(graph_) = false;        // the server went away; true until everything is rebuilt
    bool anyStarted_ QUENVAR_GUARDED_BY(graph_) = false;  // a capture device has started: start-up is over
    // The hand-back thread's wake-up: its own lock, taken after the graph
    // lock or alone, never the other way round.
    std::mutex workMutex_;
    std::condition_variable work_;
    bool workPending_ = false;  // workMutex_
    bool quitting_ = false;     // workMutex_
    std::thread handBackThread_;
};

}  // namespace quenvar::audio::pw
