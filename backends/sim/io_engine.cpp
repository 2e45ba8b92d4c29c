// The IO engine of the simulated audio system: IO procs on aggregate devices,
// their cycles every ioFrames / rate seconds on the queue given at creation
// (or on demand through runCycles), and the buffers each cycle fills: first
// the main sub-device's input streams, then each tap's stream.
//
// asio first: its configuration must not see the standard library's headers
// before it, or this file's handler allocation differs from the queues' own.
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "backends/sim/sim_state.h"

namespace quenvar::audio::sim {

using nlohmann::json;

// Per-thread count of IO blocks running on this thread, raised around the block call in cycle().
thread_local int blockDepth = 0;

namespace {

bool contains(const std::vector<ObjectID>& list, ObjectID id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

void arm(std::weak_ptr<SimPlatform::State> weak, std::shared_ptr<Run> run, std::shared_ptr<asio::steady_timer> timer,
         std::uint64_t next) {
    // Deadlines on the grid of the start: no drift.
    timer->expires_at(run->anchor + span(double(next - run->anchorCycle) * run->period));
    timer->async_wait([weak = std::move(weak), run, timer, next](const asio::error_code& error) {
        if (error) return;
        auto state = weak.lock();
        if (!state) return;
        // The chain goes on only while cycles deliver and the run stays active; a skipped or
        // stopped cycle ends it. The expiry is passed as the due time so the cycle can date its
        // frames back.
        if (state->cycle(run, timer->expiry()) == Cycle::deliveredActive) arm(weak, run, timer, next + 1);
    });
}

}  // namespace

// Lays out a run: the main sub-device's input streams first, then one stream per tap, each as one
// interleaved buffer or one mono buffer per channel. All buffers share one samples vector. With
// 512 frames, one 2-channel input and one 2-channel tap, interleaved gives two 4096-byte buffers
// at floats 0 and 1024; planar gives four 2048-byte buffers at 0, 512, 1024 and 1536.
std::shared_ptr<Run> SimPlatform::State::makeRun(const Proc& p, const Aggregate& a) {
    auto run = std::make_shared<Run>();
    run->block = p.block;
    run->proc = p.id;
    run->device = a.id;
    const Device* main = device(a.main);
    const TapFormat& f = scenario.tapFormat;
    run->main = a.main;
    const double nominal = main ? main->rateAt(nowLocked()) : 0.0;
    // A main device with no positive rate, or no main device at all, falls back to the tap
    // format's rate.
    run->rate = nominal > 0 ? nominal : f.rate;
    run->frames = scenario.ioFrames;
    run->period = double(run->frames) / run->rate;
    run->anchor = Clock::now();

    // The scenario's limits keep every size here far from overflowing.
    std::vector<std::size_t> offsets;  // first sample of each buffer
    std::size_t total = 0;
    auto addBuffer = [&](std::uint32_t reported, std::uint32_t channels) {
        offsets.push_back(total);
        run->buffers.push_back({reported, std::uint32_t(std::size_t(run->frames) * channels * sizeof(float)), nullptr});
        total += std::size_t(run->frames) * channels;
    };
    auto addStream = [&](std::uint32_t reported, std::uint32_t channels) {
        if (f.interleaved) {
            addBuffer(reported, channels);
        } else {
            // Planar buffers each report one channel, whatever the stream's count.
            for (std::uint32_t c = 0; c < channels; ++c) addBuffer(1, 1);
        }
    };
    if (main) {
        run->input = &main->input;
        std::uint32_t channel = 0;
        for (std::uint32_t count : main->inputStreams) {
            run->inputs.push_back({run->buffers.size(), count, channel, f.interleaved});
            addStream(count, count);
            channel += count;
        }
    }
    for (const Uuid& uuid : a.taps) {
        const Tap* t = tapByUUID(uuid);
        const std::uint32_t reported = t ? t->channels : f.channels;
        // A tap reporting zero channels still gets one channel of space, and a missing tap takes
        // the format's count.
        const std::uint32_t channels = std::max<std::uint32_t>(reported, 1);
        run->taps.push_back({uuid, run->buffers.size(), channels, f.interleaved});
        addStream(reported, channels);
    }
    // The mData pointers are set only after samples has its final size, so later growth never
    // moves the storage under them.
    run->samples.assign(total, 0.0f);
    for (std::size_t i = 0; i < run->buffers.size(); ++i) run->buffers[i].mData = run->samples.data() + offsets[i];
    // buffers gets no more entries after this, so list keeps pointing at all of them.
    run->list = {std::uint32_t(run->buffers.size()), run->buffers.empty() ? nullptr : run->buffers.data()};
    run->output = {0, nullptr};
    // Indexed like scenario.processes: the frame on which each process first existed, and whether
    // it exists this cycle.
    run->firstFrame.assign(scenario.processes.size(), Run::kNotYet);
    run->exists.assign(scenario.processes.size(), 0);
    return run;
}

// Writes one cycle's frames at simulated time t. Input channels come from the device input by
// absolute channel and run frame. Tap buffers are zeroed, then each covered, existing, non-silent
// process adds its signal counted from its own first frame, so a source starts at phase zero
// whenever it appears.
void SimPlatform::State::fill(Run& run, double t) {
    const std::uint32_t frames = run.frames;
    const auto& processes = scenario.processes;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        run.exists[i] = processes[i].existsAt(t);
        if (run.exists[i] && run.firstFrame[i] == Run::kNotYet) run.firstFrame[i] = std::int64_t(run.frame);
    }
    for (const Run::InputSlot& slot : run.inputs) {
        for (std::uint32_t c = 0; c < slot.channels; ++c) {
            // Interleaved means one buffer, with channel c at offset c and a stride of the slot's
            // channel count; planar means buffer c with stride 1.
            float* data = static_cast<float*>(run.buffers[slot.buffer + (slot.interleaved ? 0 : c)].mData);
            const std::size_t stride = slot.interleaved ? slot.channels : 1;
            if (slot.interleaved) data += c;
            for (std::uint32_t f = 0; f < frames; ++f)
                data[f * stride] = run.input->sample(slot.firstChannel + c, run.frame + f, run.rate);
        }
    }
    for (const Run::TapSlot& slot : run.taps) {
        const std::size_t count = slot.interleaved ? 1 : slot.channels;
        for (std::size_t b = 0; b < count; ++b) {
            const AudioBuffer& buffer = run.buffers[slot.buffer + b];
            std::memset(buffer.mData, 0, buffer.mDataByteSize);
        }
        const Tap* tp = tapByUUID(slot.uuid);
        // Without the user's consent a tap delivers exact zeros, and no error.
        if (!tp || !scenario.consent) continue;
        const auto kind = tp->description.kind();
        // Before coveredFrom, the tap uses its earlier coverage list.
        for (std::size_t i : t < tp->coveredFrom ? tp->coveredBefore : tp->covered) {
            const Process& p = processes[i];
            if (!run.exists[i] || p.signal.kind == Signal::Kind::silence) continue;
            // A device tap takes only processes playing to its device and reads them with the
            // slot's channel count; other taps read each process's own count.
            if (kind == TapDescription::Kind::device && !contains(p.devices, tp->device)) continue;
            const std::uint32_t sourceChannels =
                kind == TapDescription::Kind::device ? slot.channels : processChannels[i];
            const auto start = std::uint64_t(std::int64_t(run.frame) - run.firstFrame[i]);
            for (std::uint32_t c = 0; c < slot.channels; ++c) {
                // A stereo mix takes a mono source on both sides.
                std::uint32_t source = c;
                // For example, a mono source into a 3-channel tap: channels 0 and 1 read source 0,
                // and channel 2 reads source 2, which is out of range and skipped.
                if (kind != TapDescription::Kind::device && c < 2 && sourceChannels == 1) source = 0;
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
                for (std::uint32_t f = 0; f < frames; ++f)
                    data[f * stride] += p.signal.sample(source, start + f, run.rate);
            }
        }
    }
}

// Runs one IO cycle. Under the mutex it checks that the run is active, dates it, fills the buffers
// and marks the call in flight. The block then runs without the mutex, so it may call the
// platform, even to stop its own proc. Afterwards the frame advances and waiters on idle are
// woken.
Cycle SimPlatform::State::cycle(const std::shared_ptr<Run>& run, std::optional<Clock::time_point> due) {
    AudioTimeStamp stamp;
    {
        std::lock_guard lock(mutex);
        if (!run->active) return Cycle::skipped;
        updateListener();
        // A device records on its own clock: frames due at some moment hold
        // what played then, however late the cycle that delivers them runs
        // (on a busy machine, late by a good part of a second).
        double t = nowLocked();
        // A cycle due 100 ms ago fills frames for t − 0.1 s.
        if (const auto now = Clock::now(); due && *due < now) t -= std::chrono::duration<double>(now - *due).count();
        // A capture device whose clock went away delivers nothing.
        if (const Device* main = device(run->main); main && !main->presentAt(t)) return Cycle::deliveredActive;
        followRate(*run, t);
        fill(*run, t);
        run->inCall = true;
        run->caller = std::this_thread::get_id();
        ++run->cycles;
        ++inFlight;
        stamp.mSampleTime = double(run->frame);
        stamp.mHostTime =
            std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count());
    }
    ++blockDepth;
    (*run->block)(&stamp, &run->list, &stamp, &run->output, &stamp);
    --blockDepth;
    std::lock_guard lock(mutex);
    run->inCall = false;
    run->frame += run->frames;
    --inFlight;
    idle.notify_all();
    // A stop during the call reports deliveredStopped, which ends the timer chain.
    return run->active ? Cycle::deliveredActive : Cycle::deliveredStopped;
}

void SimPlatform::State::notify(ObjectID object, std::uint32_t selector) {
    // Each call is copied out as its shared pointer and run later on the listener's queue, so
    // removing the listener meanwhile does not free what the posted call uses.
    for (const Listener& l : listeners)
        if (l.object == object && l.address.selector == selector) l.queue->async([call = l.call] { (*call)(); });
}

// A rate change takes effect at a cycle boundary: the anchor moves to cycle cycles + 1 on the old
// period, and later deadlines use the new one. A positive rate implies a main device, which the
// notify calls below rely on.
void SimPlatform::State::followRate(Run& run, double t) {
    const Device* main = device(run.main);
    const double rate = main ? main->rateAt(t) : 0.0;
    if (!(rate > 0) || rate == run.rate) return;
    // This cycle is due where the old period put it; the next ones follow the new one.
    const std::uint64_t due = run.cycles + 1;
    run.anchor += span(double(due - run.anchorCycle) * run.period);
    run.anchorCycle = due;
    // Each source goes on from the phase it has reached (to the nearest frame
    // of the new rate).
    const double scale = rate / run.rate;
    for (std::int64_t& first : run.firstFrame) {
        if (first == Run::kNotYet) continue;
        // For example, going from 48 kHz to 96 kHz at frame 4800 for a source first heard on frame
        // 0: played is 9600, so first becomes −4800.
        const auto played = std::int64_t(std::llround(double(std::int64_t(run.frame) - first) * scale));
        first = std::int64_t(run.frame) - played;  // before the run's first frame after a rise in rate
    }
    run.rate = rate;
    run.period = double(run.frames) / rate;
    record(
        {{"op", "rateChange"}, {"device", run.main}, {"rate", rate}, {"aggregate", run.device}, {"frame", run.frame}});
    // The aggregate is told only when the main device says so at t; the main device is always
    // told.
    if (main->aggregateToldAt(t)) notify(run.device, selector::nominalSampleRate);
    notify(run.main, selector::nominalSampleRate);
}

std::shared_ptr<Run> SimPlatform::State::detach(Proc& p) {
    std::shared_ptr<Run> run = std::move(p.run);
    p.run.reset();
    // Marked inactive so the next cycle skips it; the run is returned so the caller can wait for
    // any call in flight.
    if (run) run->active = false;
    return run;
}

OSStatus SimPlatform::State::endProc(std::unique_lock<std::mutex>& lock, ObjectID device, IOProcID proc, const char* op,
                                     bool remove) {
    updateListener();
    Proc* p = this->proc(proc);
    // A proc that is missing or belongs to another device gives unknownObject and waits for
    // nothing.
    const OSStatus result = p && p->device == device ? 0 : status::unknownObject;
    std::shared_ptr<Run> ended;
    if (result == 0) {
        ended = detach(*p);
        if (remove) std::erase_if(procs, [&](const Proc& q) { return q.id == proc; });
        listenerChanged();
    }
    json line = {{"op", op}, {"device", device}, {"proc", proc}, {"status", result}};
    if (ended) line["ioCycles"] = ended->cycles;
    record(std::move(line));
    updateListener();
    // Waits after recording, with the lock released by the condition wait, until the ended run's
    // block returns.
    waitFor(lock, ended);
    return result;
}

void SimPlatform::State::waitFor(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Run>& run) {
    if (!run) return;
    // Without the thread check, a block stopping its own proc from inside the call would wait on
    // itself forever.
    idle.wait(lock, [&] { return !run->inCall || run->caller == std::this_thread::get_id(); });
}

// --- the platform's IO operations --------------------------------------------------------

OSStatus SimPlatform::createIOProcIDWithBlock(IOProcID& outProc, ObjectID device, dispatch::Queue& queue,
                                              IOBlock block) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    // Checks run in order: the aggregate, a non-empty block, s.fault for this op, then ids left; a
    // failure records proc 0.
    OSStatus result = s.aggregate(device) ? 0 : status::unknownObject;
    if (result == 0 && !block) result = status::illegalOperation;
    if (result == 0) result = s.fault("createIOProc");
    if (result == 0 && !s.idsLeft()) result = status::illegalOperation;
    IOProcID id = 0;
    if (result == 0) {
        id = s.nextID++;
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

OSStatus SimPlatform::deviceStart(ObjectID device, IOProcID proc) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    Proc* p = s.proc(proc);
    const Aggregate* a = s.aggregate(device);
    OSStatus result = a && p && p->device == device ? 0 : status::unknownObject;
    if (result == 0) result = s.fault("start");
    // Starting a proc that already runs keeps its run and reports success.
    if (result == 0 && !p->run) {
        p->run = s.makeRun(*p, *a);
        s.listenerChanged();
        // With manualIO, no timer is made; cycles come only from runCycles.
        if (!s.scenario.manualIO) {
            // The timer is armed from a block of the proc's queue, so only that
            // queue's thread ever touches it.
            auto timer = std::make_shared<asio::steady_timer>(p->queue->context());
            // The chain starts at next = 1, so the first cycle is due one period after the anchor.
            asio::post(p->queue->context(),
                       [weak = std::weak_ptr<State>(state_), run = p->run, timer] { arm(weak, run, timer, 1); });
        }
    }
    s.record({{"op", "start"}, {"device", device}, {"proc", proc}, {"status", result}});
    s.updateListener();
    return result;
}

OSStatus SimPlatform::deviceStop(ObjectID device, IOProcID proc) {
    std::unique_lock lock(state_->mutex);
    // Unlike destroy, stop keeps the proc, so it can be started again with a new run.
    return state_->endProc(lock, device, proc, "stop", false);
}

namespace {

// The properties a listener may be given for: on the system object, or on a
// device or capture device.
bool listenable(bool system, std::uint32_t which) {
    if (system)
        return which == selector::defaultSystemOutputDevice || which == selector::devices ||
               which == selector::processObjectList;
    return which == selector::nominalSampleRate || which == selector::deviceIsAlive;
}

// Calls listener `id` once simulated time has reached `at` (on its queue,
// where the timer runs), unless it was removed meanwhile.
void armChange(std::weak_ptr<SimPlatform::State> weak, ListenerID id, double at,
               std::shared_ptr<asio::steady_timer> timer) {
    // Simulated time may run at a different pace from the steady clock, so an early expiry
    // reschedules itself from the new remaining time instead of firing. The listener is called
    // only after the mutex is released.
    double left;
    {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        left = at - state->nowLocked();
    }
    timer->expires_after(span(left));
    timer->async_wait([weak = std::move(weak), id, at, timer](const asio::error_code& error) {
        if (error) return;
        auto state = weak.lock();
        if (!state) return;
        std::shared_ptr<const std::function<void()>> call;
        {
            std::lock_guard lock(state->mutex);
            if (state->nowLocked() < at) {
                asio::post(timer->get_executor(), [weak, id, at, timer] { armChange(weak, id, at, timer); });
                return;
            }
            state->updateListener();
            for (const SimPlatform::State::Listener& l : state->listeners)
                if (l.id == id) call = l.call;
        }
        if (call) (*call)();
    });
}

}  // namespace

std::vector<double> SimPlatform::State::changesFor(ObjectID object, std::uint32_t which, double after) const {
    std::vector<double> times;
    auto add = [&](double at) {
        if (at > after && std::isfinite(at)) times.push_back(at);
    };
    // A system output change counts only where the device actually differs from the one before,
    // starting from the scenario's initial output; only finite times after `after` are kept.
    if (object == SYSTEM && which == selector::defaultSystemOutputDevice) {
        ObjectID previous = scenario.systemOutput;
        for (const OutputChange& change : scenario.systemOutputChanges) {
            if (change.device != previous) add(change.at);
            previous = change.device;
        }
    } else if (object == SYSTEM && which == selector::devices) {
        for (const Device& d : scenario.devices) add(d.removedAt);
    } else if (which == selector::deviceIsAlive) {
        if (const Device* d = device(object)) add(d->removedAt);
    }
    return times;
}

OSStatus SimPlatform::addPropertyListener(ObjectID object, const PropertyAddress& address, dispatch::Queue& queue,
                                          std::function<void()> listener, ListenerID& outListener) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // Checks run in order: a listener is required, the object must be the system, a device or an
    // aggregate, and the selector must be listenable for it.
    if (!listener) return status::illegalOperation;
    const bool system = object == SYSTEM;
    if (!system && !s.device(object) && !s.aggregate(object)) return status::unknownObject;
    if (!listenable(system, address.selector)) return status::unknownProperty;
    const ListenerID id = s.nextListener++;
    s.listeners.push_back(
        {id, object, address, &queue, std::make_shared<const std::function<void()>>(std::move(listener))});
    outListener = id;
    // Changes that come with time (the system output, a device going away)
    // are told when their time comes, whatever runs.
    for (const double at : s.changesFor(object, address.selector, s.nowLocked())) {
        auto timer = std::make_shared<asio::steady_timer>(queue.context());
        asio::post(queue.context(),
                   [weak = std::weak_ptr<State>(state_), id, at, timer] { armChange(weak, id, at, timer); });
    }
    return 0;
}

OSStatus SimPlatform::removePropertyListener(ObjectID object, const PropertyAddress& /*address*/, ListenerID listener) {
    std::lock_guard lock(state_->mutex);
    // Removal needs both id and object to match; the address is not consulted.
    const auto removed = std::erase_if(
        state_->listeners, [&](const State::Listener& l) { return l.id == listener && l.object == object; });
    return removed == 1 ? 0 : status::unknownObject;
}

// Drives n rounds by hand: each round collects the device's runs under the mutex and cycles them
// outside it, since cycle() takes the mutex itself. Returns early when manualIO is off, and counts
// every cycle not skipped, including ones whose device was absent.
std::size_t SimPlatform::runCycles(ObjectID device, std::size_t n) {
    std::size_t calls = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::vector<std::shared_ptr<Run>> runs;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->scenario.manualIO) return calls;
            for (const Proc& p : state_->procs)
                if (p.device == device && p.run) runs.push_back(p.run);
        }
        for (const auto& run : runs)
            if (state_->cycle(run) != Cycle::skipped) ++calls;
    }
    return calls;
}

}  // namespace quenvar::audio::sim
