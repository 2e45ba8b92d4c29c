// asio first: its configuration must not see the standard library's headers
// before it, or this file's handler allocation differs from the queues' own.
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "audio/sim/sim_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace quenvar::audio::sim {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kInputScope = fourCC("inpt");
// Created objects never take an ID below this one, and never one that a scenario object already
// uses. With a highest scenario ID of 0x20, the first created ID is 0x1000. With a highest
// scenario ID of 0x2000, it is 0x2001.
constexpr ObjectID kFirstCreatedID = 0x1000;

// Depth of IO block calls on this thread (a block may call into the platform).
thread_local int blockDepth = 0;

// A span of seconds as a clock duration, saturating instead of overflowing.
Clock::duration span(double seconds) {
    constexpr double kLongest = 1e9;  // about 30 years, far within the clock's range
    // The negated test sends NaN as well as zero and negative spans to a zero duration, because
    // every comparison with NaN is false.
    if (!(seconds > 0)) return Clock::duration::zero();
    // The span is capped before the cast, so a huge or infinite request becomes the longest span
    // rather than an overflowing tick count.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, kLongest)));
}

// An absent text becomes JSON null, so a journal line keeps the key either way.
json optionalText(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Builds the journal fields of a tap description. The mute behaviour is written as its integer
// value.
json describe(const TapDescription& d) {
    json out = {{"uuid", d.UUID().text()},
                {"name", optionalText(d.name())},
                {"mute", int(d.isMuted())},
                {"private", d.isPrivate()},
                {"kind", kindName(d.kind())},
                {"processes", d.processList()}};
    // Only device taps carry a device UID and a stream, so other kinds leave these keys out of the
    // journal line.
    if (d.kind() == TapDescription::Kind::device) {
        out["deviceUID"] = d.deviceUID();
        out["stream"] = d.stream();
    }
    return out;
}

// A linear search; the lists are the short process and device lists of the scenario.
bool contains(const std::vector<ObjectID>& list, ObjectID id) { return std::find(list.begin(), list.end(), id) != list.end(); }

// A member of a JSON object if it is a string.
std::optional<std::string> textMember(const json& object, const char* key) {
    // A non-object entry, such as a bare string inside a list, yields nothing, and callers treat
    // that as an illegal description.
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A live process tap: its current description plus the values derived from it when it was created
// or last re-described.
struct Tap {
    ObjectID id;
    TapDescription description;
    // UNKNOWN for process and global taps, and also when the UID matched no scenario device.
    ObjectID device;         // device taps: the device the UID names
    // Defaults to the scenario tap format's count. For a device tap, the count comes from the
    // first output stream of that device.
    std::uint32_t channels;  // channels of the tap's stream
};

// An aggregate device created at run time. Only its clock and its tap UUIDs affect IO.
struct Aggregate {
    ObjectID id;
    std::string uid;
    std::string name;
    // Resolved from a UID once, at creation.
    ObjectID main;           // the main sub-device (clock)
    // Kept by UUID. If a tap is destroyed or re-described with a new UUID, lookups miss: its
    // buffers stay silent, and its stream falls back to the tap format's channel count.
    std::vector<Uuid> taps;  // taps it reads, by UUID
};

// One started period of an IO proc: its buffers and its place in the stream.
// Everything but the buffer contents is guarded by the platform's mutex.
struct Run {
    // Shared with the proc, so a block already running survives the proc being erased.
    std::shared_ptr<const IOBlock> block;
    IOProcID proc = 0;
    ObjectID device = UNKNOWN;
    // Cleared by detach(). cycle() checks it under the lock, so no new call starts after a stop.
    bool active = true;
    // inCall and caller let waitFor() tell a block running on another thread from the stopping
    // thread's own block.
    bool inCall = false;
    std::thread::id caller;
    // Counted as soon as a call begins, so a stop made during a call already includes it.
    std::uint64_t cycles = 0;  // block calls made or under way
    std::uint64_t frame = 0;   // first frame of the next cycle
    // The origin of the timer's deadline grid; deadlines are start plus a multiple of the period.
    Clock::time_point start;
    // The length of one cycle in seconds: frames divided by rate.
    double period = 0;
    double rate = 0;
    std::uint32_t frames = 0;

    // An input stream's place in the buffer list: one interleaved buffer, or one mono buffer for
    // each channel starting at `buffer`.
    struct InputSlot {
        std::size_t buffer;          // first buffer
        std::uint32_t channels;
        std::uint32_t firstChannel;  // of the device's input signal
        bool interleaved;            // else one buffer per channel
    };
    // A tap's place in the buffer list, with the same layout rule as the input slots.
    struct TapSlot {
        Uuid uuid;
        std::size_t buffer;      // first buffer
        std::uint32_t channels;  // at least 1
        bool interleaved;
    };
    // Points into the scenario's device list, which this code reads but never resizes.
    const Signal* input = nullptr;
    std::vector<InputSlot> inputs;
    std::vector<TapSlot> taps;
    // The single backing store for every buffer. It is sized once in makeRun and never resized, so
    // the buffers' mData pointers stay valid.
    std::vector<float> samples;
    std::vector<AudioBuffer> buffers;
    // The list handed to the block as its input. It points at `buffers`.
    AudioBufferList list;
    // The output list given to the block is always empty.
    AudioBufferList output;
    // Records the run frame at which a process was first seen alive. That process's signal starts
    // at its own frame zero from then on.
    std::vector<std::int64_t> firstFrame;  // per scenario process; -1 until it exists
    // Refreshed at the start of each cycle, so one cycle uses a single view of which processes
    // exist.
    std::vector<char> exists;              // per scenario process, this cycle
};

// An IO proc made by createIOProcIDWithBlock. Its run is present only between deviceStart and a
// stop.
struct Proc {
    IOProcID id;
    ObjectID device;
    // Not owned. deviceStart uses it to schedule timer cycles.
    dispatch::Queue* queue;
    std::shared_ptr<const IOBlock> block;
    // A null run means the proc is stopped, and each started proc has exactly one run.
    std::shared_ptr<Run> run;  // while started
};

// Outcome of one IO cycle.
enum class Cycle { skipped, deliveredActive, deliveredStopped };

// A property value before it is sized or copied out.
struct Value {
    // Selects which member holds the value and how sizeOf measures it. A default Value is empty
    // bytes.
    enum class Kind { ids, objectID, string, bytes } kind = Kind::bytes;
    std::vector<ObjectID> ids;
    std::string text;
    std::vector<unsigned char> bytes;
};

// Copies the object representation of a plain value, such as a rate or a stream description, into
// a byte value.
template <typename T>
Value bytesOf(const T& value) {
    Value v;
    v.bytes.resize(sizeof(T));
    std::memcpy(v.bytes.data(), &value, sizeof(T));
    return v;
}

}  // namespace

// Holds all simulated state behind one mutex: the scenario, the objects created at run time, the
// journal and simulated time. Timers reach it through weak pointers.
struct SimPlatform::State {
    // Works out each process's channel count: the first output stream of the first listed device
    // that has outputs, or 2. For devices [5, 7] where 5 has no outputs and 7 has streams {6, 2},
    // the count is 6.
    explicit State(Scenario s) : scenario(std::move(s)), epoch(Clock::now()) {
        ObjectID highest = 0;
        for (const Device& d : scenario.devices) highest = std::max(highest, d.id);
        for (const Process& p : scenario.processes) {
            highest = std::max(highest, p.id);
            std::uint32_t channels = 2;
            for (ObjectID id : p.devices) {
                const Device* d = device(id);
                if (d && !d->outputStreams.empty()) {
                    channels = d->outputStreams.front();
                    break;
                }
            }
            processChannels.push_back(channels);
        }
        // nextID is 64-bit, so highest + 1 cannot wrap even when the highest scenario ID is the
        // largest ObjectID. idsLeft() then refuses creation.
        nextID = std::max<std::uint64_t>(kFirstCreatedID, std::uint64_t(highest) + 1);
        // An application flagged as parent takes the pid of this process's parent instead of its
        // scenario pid.
        for (const Application& a : scenario.applications)
            apps.push_back({a.parent ? std::int32_t(getppid()) : a.pid, a.bundleID, a.name});
        // At most one entry per process goes into either list, so this capacity keeps
        // updateListener from allocating.
        muted.reserve(scenario.processes.size());
        mutedScratch.reserve(scenario.processes.size());
        if (scenario.journal) {
            journalFd = ::open(scenario.journal->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            // The error leaves the constructor. makePlatform catches any exception from building
            // the platform and reports it as a parse failure with status 2.
            if (journalFd < 0)
                throw ScenarioError("journal: cannot open " + *scenario.journal + ": " + std::strerror(errno));
        }
    }

    // The journal descriptor is owned here and closed exactly once.
    ~State() {
        if (journalFd >= 0) ::close(journalFd);
    }

    Scenario scenario;
    // Indexed in step with scenario.processes.
    std::vector<std::uint32_t> processChannels;  // per scenario process
    std::vector<RunningApplication> apps;
    // Simulated time zero. Simulated time is the real time elapsed since then plus `offset`.
    Clock::time_point epoch;
    double offset = 0;  // simulated seconds gained by shortened sleeps

    // Mutable so that const readers such as journal() and now() can lock it.
    mutable std::mutex mutex;
    std::condition_variable idle;  // a block call ended
    // Block calls under way across all runs. The destructor waits for this count to reach zero.
    int inFlight = 0;

    std::vector<Tap> taps;
    std::vector<Aggregate> aggregates;
    std::vector<Proc> procs;
    // The next ID for taps, aggregates and IO procs alike, so no two created objects share an ID.
    std::uint64_t nextID;
    // `muted` holds the sorted IDs the listener currently misses. `mutedScratch` is rebuilt on
    // each check and then swapped in.
    std::vector<ObjectID> muted, mutedScratch;
    // Every recorded line, as returned by journal(), whether or not a journal file is open.
    std::vector<json> lines;
    int journalFd = -1;

    // --- time and journal ------------------------------------------------------
    double nowLocked() const { return std::chrono::duration<double>(Clock::now() - epoch).count() + offset; }

    // Stamps the line with simulated time, then appends it to the file and to memory. Writes are
    // retried after EINTR and after partial writes; a failing write stops the file copy silently.
    void record(json line) {
        line["t"] = nowLocked();
        // Compact single-line output. The replace handler substitutes invalid UTF-8 in names
        // rather than throwing while the lock is held.
        std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
        text.push_back('\n');
        if (journalFd >= 0) {
            const char* p = text.data();
            std::size_t left = text.size();
            while (left > 0) {
                const ssize_t n = ::write(journalFd, p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                p += n;
                left -= std::size_t(n);
            }
        }
        // Kept even when writing to the file failed or no file is open.
        lines.push_back(std::move(line));
    }

    // Created objects take IDs upwards from above the scenario's; none wraps.
    bool idsLeft() const { return nextID <= std::numeric_limits<ObjectID>::max(); }

    // Returns the scenario's injected status for `operation`, or 0. `after` lets that many calls
    // pass first, and `times`, when set, limits how many calls fail. With after=2 and times=1,
    // calls one and two pass, call three gets the status, and later calls pass.
    OSStatus fault(const std::string& operation) {
        auto it = scenario.faults.find(operation);
        if (it == scenario.faults.end()) return 0;
        Fault& f = it->second;
        if (f.after > 0) {
            --f.after;
            return 0;
        }
        if (f.times) {
            if (*f.times == 0) return 0;
            --*f.times;
        }
        return f.status;
    }

    // --- lookups -------------------------------------------------------------
    const Device* device(ObjectID id) const {
        // Scenario devices are fixed for the platform's life, so the returned pointer stays valid.
        for (const Device& d : scenario.devices)
            if (d.id == id) return &d;
        return nullptr;
    }
    const Device* deviceByUID(const std::string& uid) const {
        for (const Device& d : scenario.devices)
            if (d.uid && *d.uid == uid) return &d;
        return nullptr;
    }
    // Processes outside their lifetime at time t are treated as unknown objects.
    const Process* existingProcess(ObjectID id, double t) const {
        for (const Process& p : scenario.processes)
            if (p.id == id && p.existsAt(t)) return &p;
        return nullptr;
    }
    Tap* tap(ObjectID id) {
        for (Tap& t : taps)
            if (t.id == id) return &t;
        return nullptr;
    }
    Tap* tapByUUID(const Uuid& uuid) {
        for (Tap& t : taps)
            if (t.description.UUID() == uuid) return &t;
        return nullptr;
    }
    Aggregate* aggregate(ObjectID id) {
        for (Aggregate& a : aggregates)
            if (a.id == id) return &a;
        return nullptr;
    }
    Proc* proc(IOProcID id) {
        for (Proc& p : procs)
            if (p.id == id) return &p;
        return nullptr;
    }

    // --- taps ----------------------------------------------------------------
    // Status 0 when a tap (`self`, or a new one) may take this description.
    OSStatus checkDescription(const TapDescription& d, ObjectID self) {
        // A device tap must name an existing device UID and a non-negative stream.
        if (d.kind() == TapDescription::Kind::device) {
            if (!deviceByUID(d.deviceUID())) return status::unknownObject;
            if (d.stream() < 0) return status::illegalOperation;
        }
        // UUIDs are unique among taps. The tap being re-described (`self`) may keep its own UUID;
        // a new tap passes UNKNOWN.
        const Tap* same = tapByUUID(d.UUID());
        if (same && same->id != self) return status::illegalOperation;
        return 0;
    }

    // Derives the tap's device and channel count from its description.
    Tap makeTap(ObjectID id, const TapDescription& d) const {
        Tap t{id, d, UNKNOWN, scenario.tapFormat.channels};
        if (d.kind() == TapDescription::Kind::device) {
            const Device* dev = deviceByUID(d.deviceUID());
            t.device = dev ? dev->id : UNKNOWN;
            if (dev && !dev->outputStreams.empty()) t.channels = dev->outputStreams.front();
        }
        return t;
    }

    // The stream description reported as a tap's format. The device's rate replaces the scenario
    // rate when the device has a positive rate.
    AudioStreamBasicDescription format(const Tap& t) const {
        const TapFormat& f = scenario.tapFormat;
        AudioStreamBasicDescription asbd;
        asbd.mSampleRate = f.rate;
        if (const Device* dev = device(t.device); dev && dev->rate > 0) asbd.mSampleRate = dev->rate;
        asbd.mFormatID = kAudioFormatLinearPCM;
        asbd.mFormatFlags = (f.isFloat ? kAudioFormatFlagIsFloat : 0u) | (f.interleaved ? 0u : kAudioFormatFlagIsNonInterleaved);
        // Rounds bits up to whole bytes: 24 bits gives 3 and 12 bits gives 2.
        const std::uint32_t bytes = (f.bits + 7) / 8;
        // With 32-bit samples and 2 channels, an interleaved frame takes 8 bytes. A
        // non-interleaved frame takes 4, because each buffer holds a single channel.
        asbd.mBytesPerFrame = f.interleaved ? bytes * t.channels : bytes;
        asbd.mBytesPerPacket = asbd.mBytesPerFrame;
        asbd.mFramesPerPacket = 1;
        asbd.mChannelsPerFrame = t.channels;
        asbd.mBitsPerChannel = f.bits;
        return asbd;
    }

    // A global tap's process list names exclusions, while other kinds name inclusions. A global
    // tap listing [12] covers every process except 12.
    static bool covers(const Tap& t, const Process& p) {
        const bool listed = contains(t.description.processList(), p.id);
        return t.description.kind() == TapDescription::Kind::global ? !listed : listed;
    }

    // True while any started IO proc runs on an aggregate that lists this tap's UUID. Stopped
    // procs do not count.
    bool beingRead(const Tap& t) {
        for (const Proc& p : procs) {
            if (!p.run) continue;
            const Aggregate* a = aggregate(p.device);
            if (a && std::find(a->taps.begin(), a->taps.end(), t.description.UUID()) != a->taps.end()) return true;
        }
        return false;
    }

    // --- the listener ----------------------------------------------------------
    // Journals what the listener no longer hears whenever it changes.
    void updateListener() {
        // One time value, so every process's existence is judged at the same instant.
        const double t = nowLocked();
        mutedScratch.clear();
        for (const Process& p : scenario.processes) {
            if (!p.existsAt(t)) continue;
            for (const Tap& tp : taps) {
                const MuteBehavior mute = tp.description.isMuted();
                // A tap that mutes only when tapped silences only while it is being read.
                const bool silencing =
                    mute == MuteBehavior::muted || (mute == MuteBehavior::mutedWhenTapped && beingRead(tp));
                if (silencing && covers(tp, p)) {
                    mutedScratch.push_back(p.id);
                    break;
                }
            }
        }
        // Sorting makes the comparison independent of tap order, so a line is journaled only on a
        // real change.
        std::sort(mutedScratch.begin(), mutedScratch.end());
        if (mutedScratch == muted) return;
        // Swapping keeps both vectors' capacity for the next check.
        muted.swap(mutedScratch);
        record({{"op", "listener"}, {"muted", muted}});
    }

    // --- IO ------------------------------------------------------------------
    std::shared_ptr<Run> makeRun(const Proc& p, const Aggregate& a) {
        // Lays out one run's buffers: the clock device's input streams first, then one stream
        // group per tap. The layout matches what streamConfiguration reports for the aggregate's
        // input scope.
        auto run = std::make_shared<Run>();
        run->block = p.block;
        run->proc = p.id;
        run->device = a.id;
        const Device* main = device(a.main);
        const TapFormat& f = scenario.tapFormat;
        // The rate comes from the clock device, else from the tap format, else 48000.
        run->rate = main && main->rate > 0 ? main->rate : (f.rate > 0 ? f.rate : 48000.0);
        run->frames = scenario.ioFrames;
        // With 512 frames at 48000 Hz, the period is about 0.0107 s.
        run->period = double(run->frames) / run->rate;
        run->start = Clock::now();

        // Only offsets are recorded while buffers are added; pointers are set after `samples` has
        // its final size, so no reallocation can leave them dangling.
        std::vector<std::size_t> offsets;  // first sample of each buffer
        std::size_t total = 0;
        // mNumberChannels takes the reported count, while the byte size uses the count actually
        // allocated.
        auto addBuffer = [&](std::uint32_t reported, std::uint32_t channels) {
            offsets.push_back(total);
            run->buffers.push_back({reported, std::uint32_t(std::size_t(run->frames) * channels * sizeof(float)), nullptr});
            total += std::size_t(run->frames) * channels;
        };
        if (main) {
            run->input = &main->input;
            std::uint32_t channel = 0;
            for (std::uint32_t count : main->inputStreams) {
                // Input streams {2, 1}, non-interleaved, give three mono buffers, with first
                // channels 0 and 2.
                run->inputs.push_back({run->buffers.size(), count, channel, f.interleaved});
                if (f.interleaved) {
                    addBuffer(count, count);
                } else {
                    for (std::uint32_t c = 0; c < count; ++c) addBuffer(1, 1);
                }
                channel += count;
            }
        }
        for (const Uuid& uuid : a.taps) {
            const Tap* t = tapByUUID(uuid);
            // A tap that no longer exists is sized from the tap format.
            const std::uint32_t reported = t ? t->channels : f.channels;
            // At least one channel is allocated, so a tap reporting zero channels still gets a
            // buffer.
            const std::uint32_t channels = std::max<std::uint32_t>(reported, 1);
            run->taps.push_back({uuid, run->buffers.size(), channels, f.interleaved});
            if (f.interleaved) {
                addBuffer(reported, channels);
            } else {
                for (std::uint32_t c = 0; c < channels; ++c) addBuffer(1, 1);
            }
        }
        run->samples.assign(total, 0.0f);
        for (std::size_t i = 0; i < run->buffers.size(); ++i) run->buffers[i].mData = run->samples.data() + offsets[i];
        // An empty run hands the block a null buffer array with count zero.
        run->list = {std::uint32_t(run->buffers.size()), run->buffers.empty() ? nullptr : run->buffers.data()};
        run->output = {0, nullptr};
        run->firstFrame.assign(scenario.processes.size(), -1);
        run->exists.assign(scenario.processes.size(), 0);
        return run;
    }

    // Writes one cycle's samples into the run's buffers. No allocation.
    void fill(Run& run, double t) {
        // Input buffers are overwritten. Tap buffers are cleared, then every covered process still
        // alive is summed into them.
        const std::uint32_t frames = run.frames;
        const auto& processes = scenario.processes;
        for (std::size_t i = 0; i < processes.size(); ++i) {
            // Existence is checked once per cycle. A process first seen now has its start frame
            // stamped at the current run frame.
            run.exists[i] = processes[i].existsAt(t);
            if (run.exists[i] && run.firstFrame[i] < 0) run.firstFrame[i] = std::int64_t(run.frame);
        }
        for (const Run::InputSlot& slot : run.inputs) {
            for (std::uint32_t c = 0; c < slot.channels; ++c) {
                float* data = static_cast<float*>(run.buffers[slot.buffer + (slot.interleaved ? 0 : c)].mData);
                const std::size_t stride = slot.interleaved ? slot.channels : 1;
                if (slot.interleaved) data += c;
                // An interleaved stream advances by its channel count per frame, and a mono buffer
                // by one.
                for (std::uint32_t f = 0; f < frames; ++f)
                    data[f * stride] = run.input->sample(slot.firstChannel + c, run.frame + f, run.rate);
            }
        }
        for (const Run::TapSlot& slot : run.taps) {
            // Interleaved taps have one buffer to clear; non-interleaved taps have one per
            // channel.
            const std::size_t count = slot.interleaved ? 1 : slot.channels;
            for (std::size_t b = 0; b < count; ++b) {
                const AudioBuffer& buffer = run.buffers[slot.buffer + b];
                std::memset(buffer.mData, 0, buffer.mDataByteSize);
            }
            const Tap* tp = tapByUUID(slot.uuid);
            // A tap destroyed since the run began stays silent.
            if (!tp) continue;
            const auto kind = tp->description.kind();
            for (std::size_t i = 0; i < processes.size(); ++i) {
                const Process& p = processes[i];
                // Silent, absent and uncovered processes add nothing.
                if (!run.exists[i] || p.signal.kind == Signal::Kind::silence || !covers(*tp, p)) continue;
                // A device tap hears only processes that use its device.
                if (kind == TapDescription::Kind::device && !contains(p.devices, tp->device)) continue;
                // Device taps take as many source channels as the tap has. Other taps use the
                // process's own channel count.
                const std::uint32_t sourceChannels = kind == TapDescription::Kind::device ? slot.channels : processChannels[i];
                // Frames since the process appeared in this run. A process that appeared at run
                // frame 1024 is read from its sample 1024 when the run is at frame 2048.
                const std::uint64_t start = run.frame - std::uint64_t(run.firstFrame[i]);
                for (std::uint32_t c = 0; c < slot.channels; ++c) {
                    // A stereo mix takes a mono source on both sides.
                    std::uint32_t source = c;
                    // Only channels 0 and 1 duplicate a mono source, so channel 2 of a wider tap
                    // gets nothing from it.
                    if (kind != TapDescription::Kind::device && c < 2 && sourceChannels == 1) source = 0;
                    // Tap channels beyond the source's count are left at zero.
                    if (source >= sourceChannels) continue;
                    float* data;
                    std::size_t stride;
                    if (slot.interleaved) {
                        data = static_cast<float*>(run.buffers[slot.buffer].mData) + c;
                        stride = slot.channels;
                    } else {
                        data = static_cast<float*>(run.buffers[slot.buffer + c].mData);
                        stride = 1;
                    }
                    // Several processes covered by one tap are summed into the same samples.
                    for (std::uint32_t f = 0; f < frames; ++f) data[f * stride] += p.signal.sample(source, start + f, run.rate);
                }
            }
        }
    }

    // One IO cycle of `run`, with the block called without the lock held.
    Cycle cycle(const std::shared_ptr<Run>& run) {
        // The block runs unlocked, so it may call back into the platform. The mutex is not
        // recursive, and holding it during the call would deadlock such calls.
        AudioTimeStamp stamp;
        {
            std::lock_guard lock(mutex);
            // A run detached before this cycle starts is skipped without calling its block.
            if (!run->active) return Cycle::skipped;
            updateListener();
            // The buffers are filled under the lock, because the tap list and the processes' first
            // frames are shared state.
            fill(*run, nowLocked());
            run->inCall = true;
            run->caller = std::this_thread::get_id();
            ++run->cycles;
            ++inFlight;
            // Sample time is the run frame at the start of this cycle, and the same stamp is
            // passed as all three block time arguments.
            stamp.mSampleTime = double(run->frame);
            // Host time is in real nanoseconds since the epoch. It does not include the offset
            // gained from sleeps.
            stamp.mHostTime = std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count());
        }
        // Marks this thread as being inside a block, so the destructor does not wait for a call it
        // is itself part of.
        ++blockDepth;
        (*run->block)(&stamp, &run->list, &stamp, &run->output, &stamp);
        --blockDepth;
        std::lock_guard lock(mutex);
        run->inCall = false;
        // The frame advances only after the call, so the next fill continues where this one
        // stopped.
        run->frame += run->frames;
        --inFlight;
        // Wakes waitFor() and the destructor, both of which wait on `idle`.
        idle.notify_all();
        // A stop made during the call turns the result into deliveredStopped, which ends the timer
        // chain.
        return run->active ? Cycle::deliveredActive : Cycle::deliveredStopped;
    }

    // Ends a run; the caller waits with waitFor() once its bookkeeping is done.
    static std::shared_ptr<Run> detach(Proc& p) {
        // Clearing `active` stops further cycles from starting. A call already under way is left
        // to finish.
        std::shared_ptr<Run> run = std::move(p.run);
        p.run.reset();
        if (run) run->active = false;
        return run;
    }

    // Stops an IO proc's cycles (and, with `remove`, the proc itself), journals
    // `op` with the cycles delivered, and waits for a block still running
    // elsewhere.
    OSStatus endProc(std::unique_lock<std::mutex>& lock, ObjectID device, IOProcID proc, const char* op, bool remove) {
        // The listener is checked before and after, so mute changes caused by stopping a read show
        // as their own journal lines.
        updateListener();
        Proc* p = this->proc(proc);
        // The proc must exist and belong to the given device; otherwise nothing changes.
        const OSStatus result = p && p->device == device ? 0 : status::unknownObject;
        std::shared_ptr<Run> ended;
        if (result == 0) {
            ended = detach(*p);
            if (remove) std::erase_if(procs, [&](const Proc& q) { return q.id == proc; });
        }
        json line = {{"op", op}, {"device", device}, {"proc", proc}, {"status", result}};
        // Only a proc that was running gets an ioCycles count.
        if (ended) line["ioCycles"] = ended->cycles;
        record(std::move(line));
        updateListener();
        // Waiting comes last, after the bookkeeping and the journal line; the wait releases the
        // lock.
        waitFor(lock, ended);
        return result;
    }

    // Waits until the run's block has returned, unless the block is the caller.
    void waitFor(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Run>& run) {
        // An empty run means nothing was running, so there is nothing to wait for.
        if (!run) return;
        // A block that stops its own proc would otherwise wait for itself forever.
        idle.wait(lock, [&] { return !run->inCall || run->caller == std::this_thread::get_id(); });
    }
};

namespace {

// Schedules cycle number `next` of a timer-driven run and re-arms itself after each delivered
// cycle. It holds a weak pointer, so a pending timer does not keep the state alive.
void arm(std::weak_ptr<SimPlatform::State> weak, std::shared_ptr<Run> run, std::shared_ptr<asio::steady_timer> timer,
         std::uint64_t next) {
    // Deadlines on the grid of the start: no drift.
    const auto deadline = run->start + span(double(next) * run->period);
    // With a period of 0.01 s and next = 3, the deadline is start + 30 ms, however late earlier
    // cycles fired.
    timer->expires_at(deadline);
    timer->async_wait([weak = std::move(weak), run, timer, next](const asio::error_code& error) {
        // A cancelled or failed wait ends the chain.
        if (error) return;
        auto state = weak.lock();
        // The platform has been destroyed, so no cycle runs.
        if (!state) return;
        // A skipped cycle, or one stopped during its call, ends the chain.
        if (state->cycle(run) == Cycle::deliveredActive) arm(weak, run, timer, next + 1);
    });
}

}  // namespace

// --- construction ----------------------------------------------------------------

SimPlatform::SimPlatform(Scenario scenario) : state_(std::make_shared<State>(std::move(scenario))) {}

// Parse errors from the scenario text propagate out of the constructor.
SimPlatform::SimPlatform(std::string_view scenarioJson) : SimPlatform(parseScenario(scenarioJson)) {}

// Detaches every run so that no new cycle starts, then waits for blocks already under way.
SimPlatform::~SimPlatform() {
    std::unique_lock lock(state_->mutex);
    for (Proc& p : state_->procs) State::detach(p);
    // Destruction from inside a block on this thread skips the wait, because that block's own call
    // would never end while the wait holds.
    if (blockDepth == 0) state_->idle.wait(lock, [&] { return state_->inFlight == 0; });
}

// --- properties -----------------------------------------------------------------

namespace {

// Resolves an address to a value without copying it out. Objects are tried as the system, a live
// process, a device or aggregate, then a tap.
OSStatus readProperty(SimPlatform::State& s, ObjectID object, const PropertyAddress& a, std::uint32_t qualifierSize,
                      const void* qualifier, Value& out) {
    namespace sel = selector;
    // Only element 0 is answered.
    if (a.element != 0) return status::unknownProperty;
    const bool global = a.scope == scope::global;
    const double t = s.nowLocked();

    // The system object answers global-scope addresses only.
    if (object == SYSTEM) {
        if (!global) return status::unknownProperty;
        switch (a.selector) {
            case sel::processObjectList:
                out.kind = Value::Kind::ids;
                // Only processes alive at this moment are listed.
                for (const Process& p : s.scenario.processes)
                    if (p.existsAt(t)) out.ids.push_back(p.id);
                return 0;
            case sel::translatePIDToProcess: {
                // The qualifier must hold a pid.
                if (!qualifier || qualifierSize < sizeof(std::int32_t)) return status::badSize;
                std::int32_t pid;
                std::memcpy(&pid, qualifier, sizeof(pid));
                out.kind = Value::Kind::objectID;
                // A pid with no live process yields UNKNOWN with status 0 rather than an error.
                out.ids = {UNKNOWN};
                for (const Process& p : s.scenario.processes) {
                    if (p.pid == pid && p.existsAt(t)) {
                        out.ids = {p.id};
                        break;
                    }
                }
                return 0;
            }
            case sel::defaultOutputDevice:
            case sel::defaultSystemOutputDevice: {
                const ObjectID id =
                    a.selector == sel::defaultOutputDevice ? s.scenario.defaultOutput : s.scenario.systemOutput;
                // A scenario without that default reports the property as unknown.
                if (id == UNKNOWN) return status::unknownProperty;
                out.kind = Value::Kind::objectID;
                out.ids = {id};
                return 0;
            }
            default: return status::unknownProperty;
        }
    }

    // Processes are tried before devices, so an ID shared by both answers as a process.
    if (const Process* p = s.existingProcess(object, t)) {
        if (a.selector == sel::processBundleID && global) {
            if (!p->bundleID) return status::unknownProperty;
            out.kind = Value::Kind::string;
            out.text = *p->bundleID;
            return 0;
        }
        if (a.selector == sel::processDevices && a.scope == scope::output) {
            out.kind = Value::Kind::ids;
            out.ids = p->devices;
            return 0;
        }
        return status::unknownProperty;
    }

    // Scenario devices and aggregate devices answer the same device properties.
    const Device* dev = s.device(object);
    const Aggregate* agg = dev ? nullptr : s.aggregate(object);
    if (dev || agg) {
        // For an aggregate, rate and streams come from its clock device, or are absent when that
        // is not found.
        const Device* main = dev ? dev : s.device(agg->main);
        switch (a.selector) {
            case sel::name:
            case sel::deviceUID: {
                if (!global) return status::unknownProperty;
                std::optional<std::string> text;
                if (dev) text = a.selector == sel::name ? dev->name : dev->uid;
                else text = a.selector == sel::name ? agg->name : agg->uid;
                if (!text) return status::unknownProperty;
                out.kind = Value::Kind::string;
                out.text = *text;
                return 0;
            }
            case sel::nominalSampleRate: {
                if (!global) return status::unknownProperty;
                // A missing or non-positive rate reports the property as unknown.
                const double rate = main ? main->rate : 0.0;
                if (!(rate > 0)) return status::unknownProperty;
                out = bytesOf(rate);
                return 0;
            }
            // The output scope gives the clock's output streams. The input scope gives its input
            // streams, and for an aggregate it adds the tap streams laid out as makeRun allocates
            // them.
            case sel::streamConfiguration: {
                std::vector<std::uint32_t> streams;
                if (a.scope == scope::output) {
                    if (main) streams = main->outputStreams;
                } else if (a.scope == kInputScope) {
                    if (main) streams = main->inputStreams;
                    if (agg) {
                        // A capture device's buffers: every stream one buffer per channel when non-interleaved.
                        if (!s.scenario.tapFormat.interleaved) {
                            // Non-interleaved input streams {2, 1} become {1, 1, 1}.
                            std::uint32_t inputs = 0;
                            for (std::uint32_t count : streams) inputs += count;
                            streams.assign(inputs, 1);
                        }
                        for (const Uuid& uuid : agg->taps) {
                            const Tap* tp = s.tapByUUID(uuid);
                            const std::uint32_t channels = tp ? tp->channels : s.scenario.tapFormat.channels;
                            // An interleaved tap stream reports its channel count even when that
                            // is zero, while the non-interleaved form has at least one buffer, as
                            // in makeRun.
                            if (s.scenario.tapFormat.interleaved) streams.push_back(channels);
                            else streams.insert(streams.end(), std::max<std::uint32_t>(channels, 1), 1);
                        }
                    }
                } else {
                    return status::unknownProperty;
                }
                out.kind = Value::Kind::bytes;
                // A count followed by one buffer record per stream at streamConfigurationBytes(i).
                // Only mNumberChannels of each record is set.
                out.bytes.assign(streamConfigurationBytes(streams.size()), 0);
                const auto count = std::uint32_t(streams.size());
                std::memcpy(out.bytes.data(), &count, sizeof(count));
                for (std::size_t i = 0; i < streams.size(); ++i) {
                    const AudioBuffer record{streams[i], 0, nullptr};
                    std::memcpy(out.bytes.data() + streamConfigurationBytes(i), &record, sizeof(record));
                }
                return 0;
            }
            default: return status::unknownProperty;
        }
    }

    if (const Tap* tp = s.tap(object)) {
        // A tap answers only its format, in the global scope.
        if (a.selector == sel::tapFormat && global) {
            out = bytesOf(s.format(*tp));
            return 0;
        }
        return status::unknownProperty;
    }
    return status::unknownObject;
}

// The number of bytes a caller must supply. For a string, this is the size of a StringRef handle,
// not the text's length.
std::uint32_t sizeOf(const Value& v) {
    switch (v.kind) {
        case Value::Kind::ids: return std::uint32_t(v.ids.size() * sizeof(ObjectID));
        case Value::Kind::objectID: return sizeof(ObjectID);
        case Value::Kind::string: return sizeof(StringRef);
        case Value::Kind::bytes: return std::uint32_t(v.bytes.size());
    }
    return 0;
}

}  // namespace

// Reports a size only. It neither consults faults nor journals.
OSStatus SimPlatform::getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                          const void* qualifier, std::uint32_t& ioSize) {
    std::lock_guard lock(state_->mutex);
    state_->updateListener();
    Value value;
    const OSStatus result = readProperty(*state_, object, address, qualifierSize, qualifier, value);
    if (result == 0) ioSize = sizeOf(value);
    return result;
}

OSStatus SimPlatform::getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                      const void* qualifier, std::uint32_t& ioSize, void* data) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    Value value;
    OSStatus result = readProperty(s, object, address, qualifierSize, qualifier, value);
    // Decided before the outcome is known, so tap format reads are journaled whether they succeed
    // or fail.
    const bool tapFormatRead = address.selector == selector::tapFormat && s.tap(object);
    if (result == 0 && !data) result = status::illegalOperation;
    if (result == 0) {
        switch (value.kind) {
            case Value::Kind::ids: {
                // As many entries as fit.
                const std::size_t count = std::min<std::size_t>(value.ids.size(), ioSize / sizeof(ObjectID));
                if (count > 0) std::memcpy(data, value.ids.data(), count * sizeof(ObjectID));
                ioSize = std::uint32_t(count * sizeof(ObjectID));
                break;
            }
            case Value::Kind::objectID:
            case Value::Kind::string:
            case Value::Kind::bytes: {
                // Single values and byte blocks are all or nothing.
                if (ioSize < sizeOf(value)) {
                    result = status::badSize;
                    break;
                }
                // The fault is consulted only after the size checks, so a short buffer reports
                // badSize without using up the fault's counters.
                if (tapFormatRead) {
                    result = s.fault("readTapFormat");
                    if (result != 0) break;
                }
                if (value.kind == Value::Kind::objectID) {
                    std::memcpy(data, value.ids.data(), sizeof(ObjectID));
                } else if (value.kind == Value::Kind::string) {
                    // A new heap string is handed out through the handle, and this code keeps no
                    // reference to it.
                    const StringRef ref = new std::string(std::move(value.text));
                    std::memcpy(data, &ref, sizeof(ref));
                } else {
                    std::memcpy(data, value.bytes.data(), value.bytes.size());
                }
                ioSize = sizeOf(value);
                break;
            }
        }
    }
    // Only tap format reads are journaled, with the final status.
    if (tapFormatRead) s.record({{"op", "readTapFormat"}, {"id", object}, {"status", result}});
    return result;
}

// Only a tap's description can be set. It is passed as a pointer to a TapDescription, so `size`
// must be the size of a pointer.
OSStatus SimPlatform::setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t /*qualifierSize*/,
                                      const void* /*qualifier*/, std::uint32_t size, const void* data) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    // Other selectors return before the journal, so they leave no line.
    if (address.selector != selector::tapDescription) return s.tap(object) ? status::unknownProperty : status::unknownObject;

    json line = {{"op", "setTapDescription"}, {"id", object}};
    const TapDescription* description = nullptr;
    // The description is read whenever the size fits, so a rejected one still appears in the
    // journal line.
    if (data && size == sizeof(description)) std::memcpy(&description, data, sizeof(description));
    if (description) line.update(describe(*description));

    OSStatus result = 0;
    Tap* tp = s.tap(object);
    if (!tp) result = status::unknownObject;
    else if (address.scope != scope::global || address.element != 0) result = status::unknownProperty;
    else if (!data || size != sizeof(description)) result = status::badSize;
    else if (!description) result = status::illegalOperation;
    else result = s.checkDescription(*description, object);
    // Faults apply only to requests that passed every check.
    if (result == 0) result = s.fault("setTapDescription");
    // makeTap recomputes the device and channel count, and the ID stays the same.
    if (result == 0) *tp = s.makeTap(object, *description);  // same tap, new description (its UUID included)
    line["status"] = result;
    s.record(std::move(line));
    // A new process list or mute behaviour can change what the listener hears.
    s.updateListener();
    return result;
}

// --- taps and aggregate devices ---------------------------------------------------

OSStatus SimPlatform::createProcessTap(const TapDescription& description, ObjectID& outTap) {
    // Checks run in order: description, fault, then free IDs. A failure journals ID UNKNOWN.
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    OSStatus result = s.checkDescription(description, UNKNOWN);
    if (result == 0) result = s.fault("createTap");
    if (result == 0 && !s.idsLeft()) result = status::illegalOperation;
    ObjectID id = UNKNOWN;
    if (result == 0) {
        id = ObjectID(s.nextID++);
        s.taps.push_back(s.makeTap(id, description));
        outTap = id;
    }
    json line = {{"op", "createTap"}, {"id", id}};
    line.update(describe(description));
    line["status"] = result;
    s.record(std::move(line));
    s.updateListener();
    return result;
}

// Aggregates keep the destroyed tap's UUID, so their tap buffers go silent. This call does not
// wait for any running block.
OSStatus SimPlatform::destroyProcessTap(ObjectID tap) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    auto it = std::find_if(s.taps.begin(), s.taps.end(), [&](const Tap& t) { return t.id == tap; });
    const OSStatus result = it == s.taps.end() ? status::unknownObject : 0;
    if (result == 0) s.taps.erase(it);
    s.record({{"op", "destroyTap"}, {"id", tap}, {"status", result}});
    s.updateListener();
    return result;
}

// Parses a JSON description. "master" names the clock, with the first subdevice as the fallback.
// Subdevices and taps are given as objects with a string "uid".
OSStatus SimPlatform::createAggregateDevice(const nlohmann::json& description, ObjectID& outDevice) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();

    const std::optional<std::string> name = textMember(description, "name");
    const std::optional<std::string> uid = textMember(description, "uid");
    std::optional<std::string> main = textMember(description, "master");
    // A non-object description fails, and every member read from it is then absent.
    OSStatus result = description.is_object() ? 0 : status::illegalOperation;

    std::vector<std::string> subdevices;
    if (result == 0 && description.contains("subdevices")) {
        const json& list = description.at("subdevices");
        if (!list.is_array()) result = status::illegalOperation;
        else
            for (const json& entry : list) {
                auto sub = textMember(entry, "uid");
                // A bad entry marks the request illegal, but the loop keeps reading the rest.
                if (!sub) result = status::illegalOperation;
                else subdevices.push_back(*sub);
            }
    }
    json tapUIDs = json::array();
    std::vector<Uuid> taps;
    if (result == 0 && description.contains("taps")) {
        const json& list = description.at("taps");
        if (!list.is_array()) result = status::illegalOperation;
        else
            for (const json& entry : list) {
                auto text = textMember(entry, "uid");
                if (!text) {
                    result = status::illegalOperation;
                    continue;
                }
                // The text is journaled even when it is not a valid UUID.
                tapUIDs.push_back(*text);
                const auto uuid = Uuid::parse(*text);
                if (!uuid) result = status::illegalOperation;
                else if (!s.tapByUUID(*uuid)) result = status::unknownObject;
                else taps.push_back(*uuid);
            }
    }
    // An explicit "master" key takes precedence over the subdevice list.
    if (!main && !subdevices.empty()) main = subdevices.front();
    const Device* clock = main ? s.deviceByUID(*main) : nullptr;
    if (result == 0 && !main) result = status::illegalOperation;
    if (result == 0 && !clock) result = status::unknownObject;
    // Subdevices are only checked for existence; the aggregate does not store them.
    for (const std::string& sub : subdevices)
        if (result == 0 && !s.deviceByUID(sub)) result = status::unknownObject;
    // An absent or empty UID skips the duplicate check, so several aggregates may have an empty
    // UID.
    if (result == 0 && uid && !uid->empty())
        for (const Aggregate& a : s.aggregates)
            if (a.uid == *uid) result = status::illegalOperation;
    if (result == 0) result = s.fault("createAggregate");
    if (result == 0 && !s.idsLeft()) result = status::illegalOperation;

    ObjectID id = UNKNOWN;
    if (result == 0) {
        id = ObjectID(s.nextID++);
        // The clock is non-null here, because a missing clock already set a failing status.
        s.aggregates.push_back({id, uid.value_or(""), name.value_or(""), clock->id, std::move(taps)});
        outDevice = id;
    }
    // Failures are journaled too, with the clock's UID as given.
    s.record({{"op", "createAggregate"},
              {"id", id},
              {"uid", optionalText(uid)},
              {"name", optionalText(name)},
              {"main", optionalText(main)},
              {"taps", tapUIDs},
              {"status", result}});
    return result;
}

// The unique_lock lets waitFor() release the lock while blocks of the removed procs finish.
OSStatus SimPlatform::destroyAggregateDevice(ObjectID device) {
    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    auto it = std::find_if(s.aggregates.begin(), s.aggregates.end(), [&](const Aggregate& a) { return a.id == device; });
    const OSStatus result = it == s.aggregates.end() ? status::unknownObject : 0;
    std::vector<std::shared_ptr<Run>> ended;
    if (result == 0) {
        // Its IO procs go with it.
        for (Proc& p : s.procs)
            if (p.device == device) ended.push_back(State::detach(p));
        // Each affected run was detached first, so none starts another cycle.
        std::erase_if(s.procs, [&](const Proc& p) { return p.device == device; });
        s.aggregates.erase(it);
    }
    s.record({{"op", "destroyAggregate"}, {"id", device}, {"status", result}});
    s.updateListener();
    // Waiting happens after the journal line, one run at a time.
    for (const auto& run : ended) s.waitFor(lock, run);
    return result;
}

// --- IO procs -------------------------------------------------------------------------

OSStatus SimPlatform::createIOProcIDWithBlock(IOProcID& outProc, ObjectID device, dispatch::Queue& queue,
                                              IOBlock block) {
    // Only aggregate devices accept IO procs.
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    OSStatus result = s.aggregate(device) ? 0 : status::unknownObject;
    if (result == 0 && !block) result = status::illegalOperation;
    if (result == 0) result = s.fault("createIOProc");
    if (result == 0 && !s.idsLeft()) result = status::illegalOperation;
    IOProcID id = 0;
    if (result == 0) {
        id = s.nextID++;
        // The queue is kept by pointer and used when the proc starts, so it must outlive the proc.
        s.procs.push_back({id, device, &queue, std::make_shared<const IOBlock>(std::move(block)), nullptr});
        outProc = id;
    }
    s.record({{"op", "createIOProc"}, {"proc", id}, {"device", device}, {"status", result}});
    return result;
}

OSStatus SimPlatform::destroyIOProcID(ObjectID device, IOProcID proc) {
    std::unique_lock lock(state_->mutex);
    return state_->endProc(lock, device, proc, "destroyIOProc", true);
}

// Starting a proc that is already started returns 0 and keeps its current run.
OSStatus SimPlatform::deviceStart(ObjectID device, IOProcID proc) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    Proc* p = s.proc(proc);
    const Aggregate* a = s.aggregate(device);
    // The proc must exist and belong to this aggregate.
    OSStatus result = a && p && p->device == device ? 0 : status::unknownObject;
    if (result == 0) result = s.fault("start");
    if (result == 0 && !p->run) {
        p->run = s.makeRun(*p, *a);
        // In manual mode no timer is made, and cycles come only from runCycles.
        if (!s.scenario.manualIO) {
            // The timer is armed from a block of the proc's queue, so only that
            // queue's thread ever touches it.
            auto timer = std::make_shared<asio::steady_timer>(p->queue->context());
            // The chain starts at cycle 1, one period after the run's start.
            asio::post(p->queue->context(), [weak = std::weak_ptr<State>(state_), run = p->run, timer] { arm(weak, run, timer, 1); });
        }
    }
    s.record({{"op", "start"}, {"device", device}, {"proc", proc}, {"status", result}});
    s.updateListener();
    return result;
}

// The proc stays alive and can be started again, which makes a new run with its frame count back
// at zero.
OSStatus SimPlatform::deviceStop(ObjectID device, IOProcID proc) {
    std::unique_lock lock(state_->mutex);
    return state_->endProc(lock, device, proc, "stop", false);
}

// Drives n rounds of cycles by hand. In each round, every started proc on the device gets one
// cycle. The result counts block calls made.
std::size_t SimPlatform::runCycles(ObjectID device, std::size_t n) {
    std::size_t calls = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::vector<std::shared_ptr<Run>> runs;
        {
            std::lock_guard lock(state_->mutex);
            // Returns 0 immediately when the scenario uses timers.
            if (!state_->scenario.manualIO) return calls;
            for (const Proc& p : state_->procs)
                if (p.device == device && p.run) runs.push_back(p.run);
        }
        // The runs are collected under the lock and cycled without it, because cycle() takes the
        // lock itself.
        for (const auto& run : runs)
            if (state_->cycle(run) != Cycle::skipped) ++calls;
    }
    return calls;
}

// --- workspace, threads, exit ---------------------------------------------------------

std::vector<RunningApplication> SimPlatform::runningApplications() {
    // Returns a copy, so callers can read it without the lock.
    std::lock_guard lock(state_->mutex);
    return state_->apps;
}

// The first application with that pid wins.
std::optional<RunningApplication> SimPlatform::runningApplicationWithProcessIdentifier(std::int32_t pid) {
    std::lock_guard lock(state_->mutex);
    for (const RunningApplication& app : state_->apps)
        if (app.processIdentifier == pid) return app;
    return std::nullopt;
}

// Real time sleeps the asked time scaled by sleepScale, and the difference is added to simulated
// time. Asking 2 s at scale 0.25 sleeps 0.5 s and adds 1.5 s to the offset. A scale above 1 adds
// nothing.
void SimPlatform::sleepForTimeInterval(double seconds) {
    double scale;
    {
        // The journal records the requested seconds, before any clamping.
        std::lock_guard lock(state_->mutex);
        state_->record({{"op", "sleep"}, {"seconds", seconds}});
        scale = state_->scenario.sleepScale;
    }
    const double asked = seconds > 0 ? seconds : 0.0;  // NaN and negative: no wait
    const double real = asked * scale;
    // The deadline is fixed once, so the loop ends at the same point however many times the sleep
    // is cut short.
    const auto deadline = Clock::now() + span(real);
    // Interrupted sleeps go on until the whole time has passed.
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) std::this_thread::sleep_for(deadline - now);
    std::lock_guard lock(state_->mutex);
    // This clamp keeps simulated time from moving back.
    state_->offset += std::max(0.0, asked - real);
    state_->updateListener();
}

// Journals every tap, aggregate and IO proc still alive at exit. It stops nothing.
void SimPlatform::willExit() {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    json live = json::array();
    for (const Tap& t : s.taps) live.push_back({{"kind", "tap"}, {"id", t.id}, {"uuid", t.description.UUID().text()}});
    for (const Aggregate& a : s.aggregates) live.push_back({{"kind", "aggregate"}, {"id", a.id}, {"uid", a.uid}});
    for (const Proc& p : s.procs) {
        json entry = {{"kind", "ioProc"}, {"id", p.id}, {"device", p.device}, {"running", bool(p.run)}};
        if (p.run) entry["ioCycles"] = p.run->cycles;
        live.push_back(std::move(entry));
    }
    s.record({{"op", "exit"}, {"live", std::move(live)}});
}

// A copy of every line recorded so far.
std::vector<nlohmann::json> SimPlatform::journal() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

// Simulated seconds since construction, including time gained from shortened sleeps.
double SimPlatform::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->nowLocked();
}

}  // namespace quenvar::audio::sim
