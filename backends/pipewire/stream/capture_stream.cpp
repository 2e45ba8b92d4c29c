/*
 * Runs one PipeWire input stream for a capture device. connect() builds the node with an F32P
 * format over the given channel positions, then waits on the graph until its input ports exist,
 * retrying any stream the server put in an error state. On the server's data thread, onProcess
 * drains every queued buffer, and take() hands its channel planes to whichever BlockTurn current_
 * points at. install() builds a DropReport and a BlockTurn over the shared FrameRing and publishes
 * the turn through current_. detach() clears current_ first and parks the turn in retired_, so a
 * data-thread call still using it keeps a live object.
 */
#include "backends/pipewire/stream/capture_stream.h"

#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw-types.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>

namespace quenvar::audio::pw {

namespace {

// Walks the SPA channel table up to its null-named end and matches the text after each entry's
// last colon, so "FL" matches an entry whose name ends in ":FL"; a name that nothing matches gives
// SPA_AUDIO_CHANNEL_UNKNOWN rather than an error.
std::uint32_t channelId(const std::string& name) {
    for (const spa_type_info* info = spa_type_audio_channel; info->name != nullptr; ++info) {
        const char* colon = std::strrchr(info->name, ':');
        if (colon != nullptr && name == colon + 1) return info->type;
    }
    return SPA_AUDIO_CHANNEL_UNKNOWN;
}

constexpr std::uint32_t kMaxChannels = SPA_AUDIO_MAX_CHANNELS;

}  // namespace

CaptureStream::CaptureStream(Graph& graph, std::string name, std::vector<std::string> positions, std::uint32_t rate)
    : graph_(graph), name_(std::move(name)), positions_(std::move(positions)), rate_(rate) {
    // Defaulted before the ring is made, because channels() reads positions_ and the ring is sized
    // by it.
    if (positions_.empty()) positions_ = {"FL", "FR"};
    // At least a second and a half of frames (the ring rounds up to a power
    // of two: about 2.7 s at 48 kHz): a stall of the reader shorter than that
    // loses nothing.
    ring_ = std::make_shared<FrameRing>(std::size_t(rate_) * 3 / 2, channels());
}

// Uninstalls first, so no block runs and current_ is null before the stream and its data-thread
// callbacks go away; retired_ is freed with the other members afterwards.
CaptureStream::~CaptureStream() {
    uninstall();
    destroyStream();
}

// Removes the listener hook before destroying, so no later state change reaches this object;
// nodeId_ is reset so inputPorts() returns nothing. With no stream it does nothing.
void CaptureStream::destroyStream() {
    if (stream_ == nullptr) return;
    spa_hook_remove(&streamHook_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
    nodeId_ = SPA_ID_INVALID;
}

bool CaptureStream::connect(int waitMs) {
    using Clock = std::chrono::steady_clock;
    // Pauses double from 20 ms up to a 1 s cap (20, 40, 80, 160, 320, 640, then 1000 each time)
    // until the next pause would reach the deadline.
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    auto pause = std::chrono::milliseconds(20);
    for (;;) {
        if (attempt(deadline)) return true;
        // Gone, or out of time: no server to wait for.
        if (graph_.failed() || !graph_.connected() || !failed_ || Clock::now() + pause >= deadline) {
            destroyStream();
            return false;
        }
        destroyStream();
        // A predicate that never holds turns waitUntil into a timed wait of one pause on the
        // graph.
        graph_.waitUntil([] { return false; }, int(pause.count()));
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

bool CaptureStream::attempt(std::chrono::steady_clock::time_point deadline) {
    failed_ = false;
    // Built once and shared by every stream; each callback finds its own object through the `this`
    // passed with the listener.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &CaptureStream::onStateChanged;
        e.process = &CaptureStream::onProcess;
        return e;
    }();
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME,
        "quenvar-tap", PW_KEY_NODE_DESCRIPTION, name_.c_str(), PW_KEY_MEDIA_NAME, name_.c_str(), PW_KEY_APP_NAME,
        "Quenvar", PW_KEY_NODE_WANT_DRIVER, "true", PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT,
        "true", "stream.dont-remix", "true", nullptr);
    pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", rate_);
    stream_ = pw_stream_new(graph_.core(), name_.c_str(), props);
    if (stream_ == nullptr) return false;
    // The listener is in place before pw_stream_connect, so an error state reached while
    // connecting still sets failed_.
    pw_stream_add_listener(stream_, &streamHook_, &events, this);

    spa_audio_info_raw info{};
    // Planar, as the graph carries it: the server converts nothing for us,
    // and the process callback interleaves as it copies.
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.rate = rate_;
    info.channels = channels();
    for (std::size_t i = 0; i < positions_.size() && i < SPA_AUDIO_MAX_CHANNELS; ++i)
        info.position[i] = channelId(positions_[i]);
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};

    // INACTIVE keeps the stream from processing until setActive(true); RT_PROCESS runs onProcess
    // on the data thread; MAP_BUFFERS gives take() mapped plane memory.
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                              PW_STREAM_FLAG_INACTIVE | PW_STREAM_FLAG_DONT_RECONNECT);
    if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) return false;

    // Ready once the node has an id and at least one input port per position; the predicate also
    // turns true on a failure, but only to stop waiting, and the final return tells the two cases
    // apart.
    const std::size_t wanted = positions_.size();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool ready = graph_.waitUntil(
        [&] {
            if (failed_ || graph_.failed()) return true;
            nodeId_ = pw_stream_get_node_id(stream_);
            return nodeId_ != SPA_ID_INVALID && inputPorts().size() >= wanted;
        },
        std::max(1, int(left.count())));
    return ready && !failed_ && !graph_.failed();
}

std::vector<const Port*> CaptureStream::inputPorts() const {
    std::vector<const Port*> result;
    if (nodeId_ == SPA_ID_INVALID) return result;
    for (const auto& [id, port] : graph_.ports())
        if (port.nodeId == nodeId_ && !port.output && !port.monitor) result.push_back(&port);
    std::sort(result.begin(), result.end(), [](const Port* a, const Port* b) { return a->index < b->index; });
    return result;
}

void CaptureStream::setActive(bool active) {
    if (stream_ != nullptr) pw_stream_set_active(stream_, active);
}

bool CaptureStream::install(dispatch::Queue& queue, IOBlock block) {
    if (turn_ != nullptr) return false;
    auto drops = DropReport::start(ring_, dispatch::mainQueue());
    auto turn = BlockTurn::make(queue, ring_, std::move(block), drops);
    if (turn == nullptr) {
        if (drops) drops->stop();
        return false;
    }
    drops_ = std::move(drops);
    current_.store(turn.get());
    turn_ = std::move(turn);
    return true;
}

void CaptureStream::setDelivering(bool delivering) {
    if (turn_) turn_->setRunning(delivering);
}

std::shared_ptr<BlockTurn> CaptureStream::detach() {
    if (turn_ == nullptr) return nullptr;
    // Deliveries stop and current_ is cleared before anything is released, so a take() that loads
    // current_ after this point sees null.
    turn_->setRunning(false);
    current_.store(nullptr);
    if (drops_) drops_->stop();
    drops_.reset();
    // The data thread may still hold it: kept until the stream is destroyed.
    retired_.push_back(turn_);
    return std::move(turn_);
}

void CaptureStream::uninstall() {
    if (auto turn = detach()) turn->close();
}

void CaptureStream::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<CaptureStream*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) self->failed_ = true;
    self->graph_.signal();
}

// The server's data thread: no allocation, no lock, no wait. Every buffer
// waiting is taken: a wake-up that stood for two cycles loses neither.
void CaptureStream::onProcess(void* data) {
    auto* self = static_cast<CaptureStream*>(data);
    // Each buffer is queued back right after take(), even when take() skipped it, so the server
    // gets every buffer back.
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
        self->take(*buffer->buffer);
        pw_stream_queue_buffer(self->stream_, buffer);
    }
}

void CaptureStream::take(const spa_buffer& spa) {
    // This acquire load pairs with the store in install(), so the turn's setup is visible here.
    BlockTurn* turn = current_.load(std::memory_order_acquire);
    const std::uint32_t channels = ring_->channels();
    if (turn == nullptr || spa.n_datas < channels || channels > kMaxChannels) return;
    const float* planes[kMaxChannels];
    std::size_t frames = SIZE_MAX;
    for (std::uint32_t c = 0; c < channels; ++c) {
        const spa_data& plane = spa.datas[c];
        if (plane.data == nullptr || plane.chunk == nullptr) return;
        // Offset and size are clamped to the plane's maxsize, so a bad chunk can only shorten the
        // read. The frame count is the smallest across planes: planes of 4096 and 2048 bytes give
        // 512 frames from each.
        const std::uint32_t offset = SPA_MIN(plane.chunk->offset, plane.maxsize);
        const std::uint32_t size = SPA_MIN(plane.chunk->size, plane.maxsize - offset);
        planes[c] = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(plane.data) + offset);
        frames = std::min<std::size_t>(frames, size / sizeof(float));
    }
    if (frames == 0 || frames == SIZE_MAX) return;
    turn->take(planes, frames);
}

}  // namespace quenvar::audio::pw
