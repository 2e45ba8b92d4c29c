// --record FILE.wav: what was metered, as it was metered (the capture's rate,
// two channels, 32-bit float or 24-bit), in a file that is valid after any
// stop: its header is brought up to date after every write.
#pragma once

#include <sndfile.h>

#include <span>
#include <string>
#include <vector>

namespace quenvar::meter {

enum class RecordFormat { float32, pcm24 };

class Recorder {
public:
    // Creates `path` (mode 0600): never through a symlink, never over an
    // existing file unless `force` (then only a regular file of ours or a
    // symlink, which is removed, not followed). Throws std::runtime_error
    // with what went wrong.
    Recorder(std::string path, RecordFormat format, bool force);
    // Closes the file: its header says exactly what was written.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The rate of what follows. The first call starts the file; a different
    // rate later ends the recording (a WAV file has one rate): false then.
    bool start(unsigned rate);
    // Whole stereo frames. Frames before start() wait (a few seconds at most).
    void write(std::span<const float> interleaved);
    // Recording (not ended by a rate change or a failed write).
    bool recording() const { return !ended_; }
    const std::string& path() const { return path_; }
    // Why the recording ended early, once ("" otherwise).
    std::string takeNotice();
    // Frames written.
    long long frames() const { return frames_; }

private:
    void open(unsigned rate);
    void fail(const std::string& why);

    std::string path_;
    RecordFormat format_;
    int fd_ = -1;
    SNDFILE* file_ = nullptr;
    unsigned rate_ = 0;
    bool ended_ = false;
    long long frames_ = 0;
    std::vector<float> waiting_;
    std::string notice_;
};

}  // namespace quenvar::meter
