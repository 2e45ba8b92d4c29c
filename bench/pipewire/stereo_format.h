// The stereo float format the PipeWire benchmark tools offer their streams.
#pragma once

#include <spa/param/audio/format-utils.h>

#include <cstdint>

namespace quenvar::bench {

struct StereoFormat {
    explicit StereoFormat(spa_audio_format format) {
        spa_audio_info_raw info{};
        info.format = format;
        info.rate = 48000;
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        params[0] = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
    }
    StereoFormat(const StereoFormat&) = delete;
    StereoFormat& operator=(const StereoFormat&) = delete;

    std::uint8_t storage[1024];
    const spa_pod* params[1];
};

}  // namespace quenvar::bench
