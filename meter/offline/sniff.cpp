/*
 * Recognises audio files from their first bytes. audioFileKind tries four-byte tags, some with a
 * second tag at offset 8, then an ID3v2 header, and then two MPEG audio frame headers one frame
 * apart, found through mpegFrameLength.
 */
#include "offline/sniff.h"

#include <array>
#include <cstring>
#include <string_view>

namespace quenvar::meter {

namespace {

bool tagAt(std::span<const unsigned char> head, std::size_t at, std::string_view tag) {
    // The size check comes first, so a short head never reads past its end and simply does not
    // match.
    return head.size() >= at + tag.size() && std::memcmp(head.data() + at, tag.data(), tag.size()) == 0;
}

// The length in bytes of the MPEG audio frame whose header starts `h`, or 0
// when these four bytes are not a valid frame header.
std::size_t mpegFrameLength(const unsigned char* h) {
    // Reads h[0] to h[3], so callers must hold four bytes; the first eleven bits must all be set.
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const int version = (h[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layer = (h[1] >> 1) & 3;    // 1: III, 2: II, 3: I, 0: reserved
    const int bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3 || (h[3] & 3) == 2)
        return 0;
    // kbit/s by [MPEG-1?][layer I, II, III][index - 1].
    static constexpr int kBitrates[2][3][14] = {
        {{32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
        {{32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    };
    static constexpr int kRates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const int layerNumber = 4 - layer;  // I, II, III
    const long bitrate = 1000L * kBitrates[mpeg1][layerNumber - 1][bitrateIndex - 1];
    // MPEG-2 halves the rate and MPEG-2.5 quarters it, so rate index 0 gives 44100, 22050 or 11025
    // Hz.
    const long rate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    if (layerNumber == 1) return std::size_t((12 * bitrate / rate + padding) * 4);
    const long perFrame = layerNumber == 3 && !mpeg1 ? 72 : 144;
    // For MPEG-1 layer III at 128000 bit/s and 44100 Hz: 144 × 128000 / 44100 = 417 by integer
    // division, or 418 with padding.
    return std::size_t(perFrame * bitrate / rate + padding);
}

}  // namespace

std::optional<std::string> audioFileKind(std::span<const unsigned char> head) {
    struct Tag {
        const char* kind;
        std::string_view tag;
        std::size_t subAt;  // 0: none
        std::string_view sub;
    };
    static constexpr std::array<Tag, 10> kTags{{
        {"WAV", "RIFF", 8, "WAVE"},
        {"WAV (RF64)", "RF64", 8, "WAVE"},
        {"WAV (BW64)", "BW64", 8, "WAVE"},
        {"AIFF", "FORM", 8, "AIFF"},
        {"AIFF-C", "FORM", 8, "AIFC"},
        {"FLAC", "fLaC", 0, ""},
        {"Ogg", "OggS", 0, ""},
        {"Core Audio (CAF)", "caff", 0, ""},
        {"Sun/NeXT audio", ".snd", 0, ""},
        {"WavPack", "wvpk", 0, ""},
    }};
    for (const Tag& t : kTags)
        if (tagAt(head, 0, t.tag) && (t.subAt == 0 || tagAt(head, t.subAt, t.sub))) return std::string(t.kind);
    // An ID3v2 tag (before MPEG audio): "ID3", version 2 to 4, a size of four 7-bit bytes.
    if (tagAt(head, 0, "ID3") && head.size() >= 10 && head[3] >= 2 && head[3] <= 4 && head[4] != 0xFF &&
        (head[6] | head[7] | head[8] | head[9]) < 0x80)
        return std::string("MP3 (ID3 tag)");
    if (head.size() >= 4) {
        const std::size_t length = mpegFrameLength(head.data());
        // The second header must lie inside head: a 417-byte first frame needs at least 421 bytes.
        // One header alone is not enough.
        if (length >= 4 && head.size() >= length + 4 && mpegFrameLength(head.data() + length) != 0)
            return std::string("MPEG audio (MP3)");
    }
    return std::nullopt;
}

}  // namespace quenvar::meter
