// A fake application for the latency benchmark: a playback stream with
// Spotify's identity that plays silence, and from the first cycle after
// SIGUSR1 a full-scale-ish tone. It prints, once, the CLOCK_MONOTONIC time
// (nanoseconds) at which its process callback produced the first non-silent
// buffer.
//
//   onset_player [QUANTUM]    QUANTUM: frames per cycle it asks for
#include <pipewire/pipewire.h>

#include "stereo_format.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> toneWanted{false};
bool toneOn = false;
double phase = 0.0;
pw_stream* stream = nullptr;

void onProcess(void*) {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (buffer == nullptr) return;
    spa_data& data = buffer->buffer->datas[0];
    auto* samples = static_cast<float*>(data.data);
    if (samples == nullptr) {
        pw_stream_queue_buffer(stream, buffer);
        return;
    }
    std::uint32_t frames = data.maxsize / 8;
    if (buffer->requested != 0 && buffer->requested < frames) frames = static_cast<std::uint32_t>(buffer->requested);
    const bool start = !toneOn && toneWanted.load();
    if (start) {
        toneOn = true;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::string line = std::to_string(std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec) + "\n";
        [[maybe_unused]] ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        float value = 0.0f;
        if (toneOn) {
            value = 0.5f * static_cast<float>(std::sin(phase));
            phase += 2.0 * M_PI * 440.0 / 48000.0;
        }
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    data.chunk->offset = 0;
    data.chunk->stride = 8;
    data.chunk->size = frames * 8;
    pw_stream_queue_buffer(stream, buffer);
}

}  // namespace

int main(int argc, char** argv) {
    pw_init(&argc, &argv);
    const std::string quantum = argc > 1 ? argv[1] : "1024";
    signal(SIGUSR1, [](int) { toneWanted.store(true); });
    pw_main_loop* loop = pw_main_loop_new(nullptr);
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_APP_NAME, "Spotify",
                          PW_KEY_APP_ID, "com.spotify.Client", PW_KEY_NODE_NAME, "spotify", nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%s/48000", quantum.c_str());
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = onProcess;
        return e;
    }();
    spa_hook hook{};
    stream = pw_stream_new_simple(pw_main_loop_get_loop(loop), "spotify", props, &events, nullptr);
    (void)hook;
    quenvar::bench::StereoFormat format(SPA_AUDIO_FORMAT_F32);
    pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      format.params, 1);
    pw_main_loop_run(loop);
    return 0;
}
