// The floors of the CPU benchmark (pw_bench.py cpu): a capture client that
// takes every buffer of one stream and does nothing with it (its data thread
// is woken once per cycle, as every client's is), or, with --write, writes
// each buffer's frames to standard output from that thread as they arrive,
// interleaved, with nothing else: the least a tool that streams every cycle
// to a pipe can cost.
//
//   null_client SERIAL [--write]    SERIAL: object.serial of the node to capture
#include <pipewire/pipewire.h>

#include "stereo_format.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

pw_stream* stream = nullptr;
bool writing = false;
float frames[2 * 8192];

void write(const spa_buffer& buffer) {
    if (buffer.n_datas < 2) return;
    const spa_data& left = buffer.datas[0];
    const spa_data& right = buffer.datas[1];
    if (left.data == nullptr || right.data == nullptr || left.chunk == nullptr || right.chunk == nullptr) return;
    const std::size_t count = std::min<std::size_t>({left.chunk->size / 4, right.chunk->size / 4, 8192});
    const auto* l = static_cast<const float*>(left.data);
    const auto* r = static_cast<const float*>(right.data);
    for (std::size_t i = 0; i < count; ++i) {
        frames[2 * i] = l[i];
        frames[2 * i + 1] = r[i];
    }
    if (::write(STDOUT_FILENO, frames, count * 8) < 0) _exit(0);
}

void onProcess(void*) {
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
        if (writing) write(*buffer->buffer);
        pw_stream_queue_buffer(stream, buffer);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--write") != 0)) {
        std::fprintf(stderr, "usage: null_client SERIAL [--write]\n");
        return 2;
    }
    writing = argc == 3;
    pw_init(&argc, &argv);
    pw_main_loop* loop = pw_main_loop_new(nullptr);
    // The configuration quenvar-tap and pw-record read: a real-time data
    // thread where the system grants it (PIPEWIRE_CONFIG_NAME overrides it,
    // as for them).
    pw_context* context = pw_context_new(pw_main_loop_get_loop(loop),
                                         pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (core == nullptr) return 1;
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = &onProcess;
        return e;
    }();
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_TARGET_OBJECT, argv[1], nullptr);
    stream = pw_stream_new(core, "null-client", props);
    spa_hook listener{};
    pw_stream_add_listener(stream, &listener, &events, nullptr);
    // Planar float, as quenvar-tap asks for it.
    quenvar::bench::StereoFormat format(SPA_AUDIO_FORMAT_F32P);
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                              PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, format.params, 1) < 0) return 1;
    pw_main_loop_run(loop);
    pw_stream_destroy(stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(loop);
    pw_deinit();
    return 0;
}
