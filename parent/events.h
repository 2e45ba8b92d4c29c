// The capture's status events, as typed values, read from the lines of its
// standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenvar::parent {

// {"event":"format",...}: the stream that standard output carries.
struct Format {
    double rate = 0;   // Hz
    int channels = 0;  // of the tapped stream; standard output always carries 2
    bool interleaved = true;
    int pair = 1;
    std::string target, output, mode;
    bool muted = false;
    std::vector<std::string> apps;
};
// {"event":"started","target":...}
struct Started {
    std::string target;
};
// {"event":"diag","buffers":N,...}: once, at the first audio block.
struct BuffersDiag {
    int buffers = 0, channelsFirst = 0, channelsLast = 0;
    bool nonInterleaved = false;
};
// {"event":"diag","update":"apps","apps":[...]}
struct AppsDiag {
    std::vector<std::string> apps;
};
// {"event":"diag","update":"failed","status":N}
struct UpdateFailedDiag {
    std::int64_t status = 0;
};
// {"event":"diag","server":"lost"|"back"}
struct ServerDiag {
    bool lost = false;
};
// {"event":"diag","dropped":N}
struct DroppedDiag {
    std::int64_t frames = 0;
};
// {"event":"diag","silence":"source-playing"}: the source plays but the stream is silent.
struct SilenceDiag {
    std::string reason;
};
// {"event":"diag","deviceRate":N}: the output device's rate changed.
struct DeviceRateDiag {
    double rate = 0;
};
// {"event":"diag","output":"<name>"|null}: the capture moved to another
// output device, or none is left (the stream pauses until one comes back).
struct OutputDiag {
    std::optional<std::string> device;
};
// {"event":"diag","clockInputs":N}: once at start, the clock device's own
// input channels the capture device opens (a headset's microphone, say).
struct ClockInputsDiag {
    int channels = 0;
};
// {"event":"diag","stdout":"terminal"}: standard output is a terminal, no PCM is written.
struct StdoutDiag {
    std::string what;
};
// {"event":"diag","source":"gone"}: every process of the DAW captured has
// ended; the capture goes on but will carry nothing more (a Session starts a
// new capture, which finds the DAW when it comes back).
struct SourceGoneDiag {};
// {"event":"diag","muteRecord":why[,"file":name]} (PipeWire): muting's record
// cannot be kept ("no-runtime-dir", "shared-runtime-dir", "unsafe-folder":
// muting is refused), or a record that another process left is not acted
// on ("unreadable", "refused"; "file" names it).
struct MuteRecordDiag {
    std::string problem, file;
};
// {"event":"mute","ok":B}
struct Mute {
    bool ok = false;
};
// {"event":"error","code":...,"message":...,"status":N}: a fatal start-up failure.
struct Error {
    std::string code, message;
    std::int64_t status = 0;
};
// A JSON object this library does not know (a newer capture's event, or a
// known one whose keys do not match): kept as its line.
struct Unknown {};

using Payload = std::variant<Format, Started, BuffersDiag, AppsDiag, UpdateFailedDiag, ServerDiag, DroppedDiag,
                             SilenceDiag, DeviceRateDiag, OutputDiag, ClockInputsDiag, StdoutDiag, SourceGoneDiag,
                             MuteRecordDiag, Mute, Error, Unknown>;

struct Event {
    Payload payload;
    std::string line;  // the line as read, without its line feed

    template <class T>
    const T* get() const {
        return std::get_if<T>(&payload);
    }
};

// The event of one line of standard error; nothing for a line that is not a
// JSON object (a library's own warning, say): skip those.
std::optional<Event> parseEvent(std::string_view line);

// A short text for people, e.g. "dropped 512 frames", "server lost".
std::string describe(const Event& event);

}  // namespace quenvar::parent
