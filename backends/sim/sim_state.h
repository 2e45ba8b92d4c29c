// Inside the simulated audio system: the state every part of it shares.
//
// One mutex guards it all. Its parts, one file each:
//   object_model.cpp        the scenario's objects found by ID, the taps and
//                           aggregate devices the system creates, injected
//                           faults;
//   listener.cpp            what the listener hears, recomputed only on a
//                           change;
//   sim_property_reads.cpp  property reads and the tap description write;
//   io_engine.cpp           IO procs, their cycles and the buffers they fill;
//   journal.cpp             the journal of events, in memory and in its file;
//   sim_platform.cpp        construction, simulated time, the workspace,
//                           sleeps.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backends/sim/scenario.h"
#include "backends/sim/sim_platform.h"

namespace quenvar::audio::sim {

using Clock = std::chrono::steady_clock;

// A span of seconds as a clock duration, saturating instead of overflowing.
Clock::duration span(double seconds);

struct Tap {
    ObjectID id = UNKNOWN;
    TapDescription description;
    ObjectID device = UNKNOWN;   // device taps: the device the UID names
    std::uint32_t channels = 0;  // channels of the tap's stream
    // The scenario processes whose sound the tap takes, by index in scenario
    // order (a global tap: every process not listed).
    std::vector<std::size_t> covered;
    // Before the last description write (at coveredFrom, simulated time):
    // what a cycle due before that moment but run after it still takes.
    std::vector<std::size_t> coveredBefore;
    double coveredFrom = 0;
};

struct Aggregate {
    ObjectID id = UNKNOWN;
    std::string uid;
    std::string name;
    ObjectID main = UNKNOWN;  // the main sub-device (clock)
    std::vector<Uuid> taps;   // taps it reads, by UUID
};

// One started period of an IO proc: its buffers and its place in the stream.
// Everything but the buffer contents is guarded by the platform's mutex.
struct Run {
    std::shared_ptr<const IOBlock> block;
    IOProcID proc = 0;
    ObjectID device = UNKNOWN;
    bool active = true;
    bool inCall = false;
    std::thread::id caller;
    std::uint64_t cycles = 0;  // block calls made or under way
    std::uint64_t frame = 0;   // first frame of the next cycle
    // Cycle k (counted from 1) is due at anchor + (k - anchorCycle) × period;
    // a rate change moves the anchor to the cycle it happens at. Touched only
    // by the thread that runs the cycles.
    Clock::time_point anchor;
    std::uint64_t anchorCycle = 0;
    double period = 0;
    double rate = 0;
    ObjectID main = UNKNOWN;  // the main sub-device, whose nominal rate the cycles follow
    std::uint32_t frames = 0;

    // Interleaved, a stream is one buffer; otherwise one buffer per channel.
    struct InputSlot {
        std::size_t buffer;  // first buffer
        std::uint32_t channels;
        std::uint32_t firstChannel;  // of the device's input signal
        bool interleaved;
    };
    struct TapSlot {
        Uuid uuid;
        std::size_t buffer;      // first buffer
        std::uint32_t channels;  // at least 1
        bool interleaved;
    };
    const Signal* input = nullptr;
    std::vector<InputSlot> inputs;
    std::vector<TapSlot> taps;
    std::vector<float> samples;
    std::vector<AudioBuffer> buffers;
    AudioBufferList list;
    AudioBufferList output;
    // Per scenario process, the frame (at the current rate) its signal's
    // phase counts from; kNotYet until it exists.
    static constexpr std::int64_t kNotYet = INT64_MIN;
    std::vector<std::int64_t> firstFrame;
    std::vector<char> exists;  // per scenario process, this cycle
};

struct Proc {
    IOProcID id = 0;
    ObjectID device = UNKNOWN;
    dispatch::Queue* queue = nullptr;
    std::shared_ptr<const IOBlock> block;
    std::shared_ptr<Run> run;  // while started
};

// Outcome of one IO cycle.
enum class Cycle { skipped, deliveredActive, deliveredStopped };

struct SimPlatform::State {
    explicit State(Scenario s);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // --- the scenario and its indexes (object_model.cpp) --------------------------
    Scenario scenario;
    std::unordered_map<ObjectID, std::size_t> deviceIndex;   // by object ID
    std::unordered_map<std::string, std::size_t> uidIndex;   // devices by UID
    std::unordered_map<ObjectID, std::size_t> processIndex;  // by object ID
    std::vector<std::uint32_t> processChannels;              // per scenario process
    std::vector<RunningApplication> apps;

    const Device* device(ObjectID id) const;
    const Device* deviceByUID(const std::string& uid) const;
    // The scenario process with this object ID while it exists at time t.
    const Process* existingProcess(ObjectID id, double t) const;

    // --- created objects (object_model.cpp) ----------------------------------------
    std::vector<Tap> taps;
    std::vector<Aggregate> aggregates;
    std::vector<Proc> procs;
    std::uint64_t nextID = 0;

    Tap* tap(ObjectID id);
    Tap* tapByUUID(const Uuid& uuid);
    Aggregate* aggregate(ObjectID id);
    Proc* proc(IOProcID id);
    // Created objects take IDs upwards from above the scenario's; none wraps.
    bool idsLeft() const;
    // Status 0 when a tap (`self`, or a new one) may take this description.
    OSStatus checkDescription(const TapDescription& d, ObjectID self) const;
    Tap makeTap(ObjectID id, const TapDescription& d) const;
    AudioStreamBasicDescription format(const Tap& t) const;
    // The status an operation fails with this time, 0 when it does not;
    // `fired` (when given) is set when a fault applies, a fault of status 0 too.
    OSStatus fault(const std::string& operation, bool* fired = nullptr);

    // --- time (sim_platform.cpp) ----------------------------------------------------
    Clock::time_point epoch;
    double offset = 0;  // simulated seconds gained by shortened sleeps
    double nowLocked() const;

    mutable std::mutex mutex;
    std::condition_variable idle;  // a block call ended
    int inFlight = 0;

    // --- the listener (listener.cpp) ------------------------------------------------
    std::vector<ObjectID> muted, mutedScratch;  // sorted
    std::vector<char> mark;                     // per scenario process
    std::vector<double> boundaries;             // every from, until and rate change, sorted
    std::size_t nextBoundary = 0;               // first one not yet passed
    double settledAt = 0;                       // a time past the last boundary, once passed
    bool listenerStale = true;

    // The time at which to answer a property read: now, or once every
    // boundary has passed (which processes exist no longer depends on the
    // time) the time that was noticed at, sparing a clock read.
    double readTime() const { return nextBoundary == boundaries.size() ? settledAt : nowLocked(); }

    // Something the listener depends on changed (taps, IO procs).
    void listenerChanged() { listenerStale = true; }
    // Journals what the listener no longer hears, if that changed (by
    // simulated time t, now unless given).
    void updateListener();
    void updateListener(double t);
    bool beingRead(const Tap& t) const;

    // --- IO (io_engine.cpp) -------------------------------------------------------------
    std::shared_ptr<Run> makeRun(const Proc& p, const Aggregate& a);
    // Writes one cycle's samples into the run's buffers. No allocation.
    void fill(Run& run, double t);
    // One IO cycle of `run`, with the block called without the lock held.
    // One IO cycle. `due`: the wall-clock time its frames were due (the
    // device's clock); a cycle that runs late is filled with what played
    // then. None (on demand): now.
    Cycle cycle(const std::shared_ptr<Run>& run, std::optional<Clock::time_point> due = std::nullopt);
    // Ends a run; the caller waits with waitFor() once its bookkeeping is done.
    static std::shared_ptr<Run> detach(Proc& p);
    // Stops an IO proc's cycles (and, with `remove`, the proc itself), journals
    // `op` with the cycles delivered, and waits for a block still running elsewhere.
    OSStatus endProc(std::unique_lock<std::mutex>& lock, ObjectID device, IOProcID proc, const char* op, bool remove);
    // Waits until the run's block has returned, unless the block is the caller.
    void waitFor(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Run>& run);

    // --- property listeners (io_engine.cpp) -----------------------------------------------
    struct Listener {
        ListenerID id = 0;
        ObjectID object = UNKNOWN;
        PropertyAddress address;
        dispatch::Queue* queue = nullptr;
        std::shared_ptr<const std::function<void()>> call;
    };
    std::vector<Listener> listeners;
    ListenerID nextListener = 1;
    // Posts every listener of `selector` on `object` to its queue.
    void notify(ObjectID object, std::uint32_t selector);
    // The simulated times after `after` at which the property changes by
    // the scenario's clock (a system output change, a device's removal).
    std::vector<double> changesFor(ObjectID object, std::uint32_t which, double after) const;
    // At the run's next cycle (simulated time t): follows its main device's
    // nominal rate, keeping each source's phase, and tells the listeners.
    void followRate(Run& run, double t);

    // --- the journal (journal.cpp) --------------------------------------------------------
    std::vector<nlohmann::json> lines;
    int journalFd = -1;

    void openJournal();
    // Appends one event, stamped with the simulated time.
    void record(nlohmann::json line);
    // The "exit" event: every tap, aggregate device and IO proc still there.
    void recordExit();
};

// The description keys a journal line shows of a tap description.
nlohmann::json describe(const TapDescription& d);
nlohmann::json optionalText(const std::optional<std::string>& text);

// Depth of IO block calls on this thread (a block may call into the platform).
extern thread_local int blockDepth;

}  // namespace quenvar::audio::sim
