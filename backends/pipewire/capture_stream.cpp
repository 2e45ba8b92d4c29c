#include "backends/pipewire/capture_stream.h"

#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw-types.h>
#include <spa/pod/builder.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <cassert>
#include <chrono>
#include <cstring>
#include <thread>

namespace quenvar::audio::pw {

namespace {

std::uint32_t channelId(const std::string& name) {
    for (const spa_type_info* info = spa_type_audio_channel; info->name != nullptr; ++info) {
        const char* colon = std::strrchr(info->name, ':');
        if (colon != nullptr && name == colon + 1) return info->type;
    }
    return SPA_AUDIO_CHANNEL_UNKNOWN;
}

// Frames handed to the IO block in one call at most: a backlog after a stall
// arrives as several blocks, none larger than the capture's staging buffer.
constexpr std::size_t kMaxBlockFrames = 4096;

constexpr std::uint32_t kMaxChannels = SPA_AUDIO_MAX_CHANNELS;

thread_local bool insideDirectBlock = false;

}  // namespace

// The IO block and its state; the queue's side of the hand-off.
struct CaptureStream::Reader : std::enable_shared_from_this<CaptureStream::Reader> {
    Reader(asio::io_context& context, int fd, std::shared_ptr<FrameRing> frames, IOBlock ioBlock)
        : descriptor(context, fd),
          ring(std::move(frames)),
          block(std::move(ioBlock)),
          samples(kMaxBlockFrames * ring->channels()) {
        buffer.mNumberChannels = ring->channels();
        list.mNumberBuffers = 1;
        list.mBuffers = &buffer;
    }

    void arm() {
        descriptor.async_read_some(asio::buffer(&counter, sizeof counter),
                                   [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                                       if (error || !self->alive.load(std::memory_order_acquire)) return;
                                       self->drain();
                                       if (self->alive.load(std::memory_order_acquire)) self->arm();
                                   });
    }

    // The queue: every frame of the ring, in blocks. `draining` is set before
    // the ring is read and cleared once the block has returned, so the data
    // thread never runs a block while frames taken here are still on their
    // way.
    void drain() {
        while (alive.load(std::memory_order_acquire)) {
            draining.store(true);
            const std::size_t frames = ring->read(samples.data(), kMaxBlockFrames);
            if (frames > 0) {
                deliver(samples.data(), frames);
                handedOver.store(true, std::memory_order_release);
            }
            draining.store(false);
            if (frames == 0) return;
        }
    }

    // Either side, never both at once.
    void deliver(float* frames, std::size_t count) {
        [[maybe_unused]] const bool overlapping = inBlock.exchange(true, std::memory_order_acquire);
        assert(!overlapping && "two IO blocks at once");
        buffer.mData = frames;
        buffer.mDataByteSize = static_cast<std::uint32_t>(count * ring->channels() * sizeof(float));
        AudioTimeStamp now;
        now.mSampleTime = sampleTime;
        now.mHostTime = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        block(&now, &list, &now, &output, &now);
        sampleTime += static_cast<double>(count);
        delivered.fetch_add(count, std::memory_order_relaxed);
        inBlock.store(false, std::memory_order_release);
    }

    asio::posix::stream_descriptor descriptor;
    std::shared_ptr<FrameRing> ring;
    IOBlock block;
    std::vector<float> samples;
    AudioBuffer buffer;
    AudioBufferList list;
    AudioBufferList output;
    std::uint64_t counter = 0;
    double sampleTime = 0.0;
    std::atomic<bool> alive{true};
    std::atomic<bool> draining{false};
    // The queue has run a block: from then on the data thread may run its own.
    std::atomic<bool> handedOver{false};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<bool> inBlock{false};  // checked in debug builds only
    dispatch::Queue* queue = nullptr;
};

CaptureStream::CaptureStream(Graph& graph, std::string name, std::vector<std::string> positions, std::uint32_t rate)
    : graph_(graph), name_(std::move(name)), positions_(std::move(positions)), rate_(rate) {
    if (positions_.empty()) positions_ = {"FL", "FR"};
    // At least a second and a half of frames (the ring rounds up to a power
    // of two: about 2.7 s at 48 kHz): a stall of the reader shorter than that
    // loses nothing.
    ring_ = std::make_shared<FrameRing>(std::size_t(rate_) * 3 / 2, channels());
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CaptureStream::~CaptureStream() {
    uninstall();
    if (stream_ != nullptr) {
        spa_hook_remove(&streamHook_);
        pw_stream_destroy(stream_);
    }
    if (wakeFd_ >= 0) close(wakeFd_);
}

bool CaptureStream::connect() {
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &CaptureStream::onStateChanged;
        e.process = &CaptureStream::onProcess;
        return e;
    }();
    if (wakeFd_ < 0) return false;

    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME,
        "quenvar-tap", PW_KEY_NODE_DESCRIPTION, name_.c_str(), PW_KEY_MEDIA_NAME, name_.c_str(), PW_KEY_APP_NAME,
        "Quenvar", PW_KEY_NODE_WANT_DRIVER, "true", PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT,
        "true", "stream.dont-remix", "true", nullptr);
    pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", rate_);
    stream_ = pw_stream_new(graph_.core(), name_.c_str(), props);
    if (stream_ == nullptr) return false;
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

    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                              PW_STREAM_FLAG_INACTIVE | PW_STREAM_FLAG_DONT_RECONNECT);
    if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) return false;

    const std::size_t wanted = positions_.size();
    bool ready = graph_.waitUntil(
        [&] {
            if (failed_) return true;
            nodeId_ = pw_stream_get_node_id(stream_);
            return nodeId_ != SPA_ID_INVALID && inputPorts().size() >= wanted;
        },
        3000);
    return ready && !failed_;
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
    if (reader_ != nullptr || wakeFd_ < 0) return false;
    int fd = dup(wakeFd_);
    if (fd < 0) return false;
    auto reader = std::make_shared<Reader>(queue.context(), fd, ring_, std::move(block));
    reader->queue = &queue;
    scratch_.assign(kMaxBlockFrames * channels(), 0.0f);
    output_ = OutputRoom(STDOUT_FILENO);
    drops_ = DropReport::start(ring_, dispatch::mainQueue());
    asio::post(queue.context(), [reader] { reader->arm(); });
    direct_.store(reader.get());
    reader_ = std::move(reader);
    return true;
}

bool CaptureStream::insideBlock() const {
    return insideDirectBlock || (reader_ != nullptr && reader_->queue->isCurrent());
}

void CaptureStream::uninstall() {
    if (reader_ == nullptr) return;
    const bool inside = insideBlock();
    setDelivering(false);
    direct_.store(nullptr);
    // A block of the data thread's own cannot block: it ends in a moment.
    if (!inside) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (directRunning_.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (drops_) drops_->stop();
    auto reader = std::move(reader_);
    reader->alive.store(false, std::memory_order_release);
    asio::post(reader->descriptor.get_executor(), [reader] {
        asio::error_code ignored;
        reader->descriptor.close(ignored);
    });
    // The data thread may still hold it (when called from its block).
    retired_.push_back(std::move(reader));
}

void CaptureStream::finish() {
    setDelivering(false);
    if (reader_ == nullptr || insideBlock()) return;
    Reader& reader = *reader_;
    const auto start = std::chrono::steady_clock::now();
    auto progress = start;
    std::uint64_t delivered = reader.delivered.load(std::memory_order_relaxed);
    for (;;) {
        if (!directRunning_.load() && ring_->empty() && !reader.draining.load()) return;
        const auto now = std::chrono::steady_clock::now();
        if (const auto seen = reader.delivered.load(std::memory_order_relaxed); seen != delivered) {
            delivered = seen;
            progress = now;
        }
        if (now - progress > std::chrono::milliseconds(200) || now - start > std::chrono::milliseconds(500)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void CaptureStream::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<CaptureStream*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) self->failed_ = true;
    self->graph_.signal();
}

bool CaptureStream::runDirect(const float* const* planes, std::size_t frames) {
    Reader* reader = direct_.load();
    if (reader == nullptr || frames > kMaxBlockFrames) return false;
    // Announced before delivering_ is read: uninstall() either sees this or
    // is seen here.
    directRunning_.store(true);
    // The ring is looked at before `draining`: once the queue's last read of
    // it shows here, so does the `draining` it set before that read.
    const bool go = delivering_.load() && reader->handedOver.load(std::memory_order_acquire) && ring_->empty() &&
                    !reader->draining.load() && output_.drainedFor(frames * 8);
    if (go) {
        const std::uint32_t channels = ring_->channels();
        float* out = scratch_.data();
        if (channels == 2) {  // the usual case, in a loop the compiler vectorises
            const float* left = planes[0];
            const float* right = planes[1];
            for (std::size_t i = 0; i < frames; ++i) {
                out[2 * i] = left[i];
                out[2 * i + 1] = right[i];
            }
        } else {
            for (std::size_t i = 0; i < frames; ++i)
                for (std::uint32_t c = 0; c < channels; ++c) *out++ = planes[c][i];
        }
        insideDirectBlock = true;
        reader->deliver(scratch_.data(), frames);
        insideDirectBlock = false;
    }
    directRunning_.store(false);
    return go;
}

// The server's data thread: no allocation, no lock, no wait. Every buffer
// waiting is taken: a wake-up that stood for two cycles loses neither.
void CaptureStream::onProcess(void* data) {
    auto* self = static_cast<CaptureStream*>(data);
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
        self->take(*buffer->buffer);
        pw_stream_queue_buffer(self->stream_, buffer);
    }
}

void CaptureStream::take(const spa_buffer& spa) {
    const std::uint32_t channels = ring_->channels();
    if (!delivering_.load() || spa.n_datas < channels || channels > kMaxChannels) return;
    const float* planes[kMaxChannels];
    std::size_t frames = SIZE_MAX;
    for (std::uint32_t c = 0; c < channels; ++c) {
        const spa_data& plane = spa.datas[c];
        if (plane.data == nullptr || plane.chunk == nullptr) return;
        const std::uint32_t offset = SPA_MIN(plane.chunk->offset, plane.maxsize);
        const std::uint32_t size = SPA_MIN(plane.chunk->size, plane.maxsize - offset);
        planes[c] = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(plane.data) + offset);
        frames = std::min<std::size_t>(frames, size / sizeof(float));
    }
    if (frames == 0 || frames == SIZE_MAX || runDirect(planes, frames)) return;
    const std::size_t written = ring_->writePlanar(planes, frames);
    if (written < frames && drops_) drops_->noteDrop();
    if (written > 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = write(wakeFd_, &one, sizeof one);
    }
}

}  // namespace quenvar::audio::pw
