/*
 * Analyses audio files one by one through a single OfflineOutput, which begin resets for each
 * file. AudioFile opens a file through libsndfile, and the file's frames are read in blocks of
 * kBlockFrames and fed as interleaved stereo. The final line, and the report if one is asked for,
 * follow even after a read error. A file that cannot be read sets the exit status to 1 while the
 * rest are still analysed; a stop or a closed output ends the run.
 */
#include "offline/files.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "offline/offline.h"
#include "output.h"
#include "stop.h"

namespace quenvar::meter {

namespace {

constexpr sf_count_t kBlockFrames = 8192;

// One audio file, open for reading.
class AudioFile {
public:
    explicit AudioFile(const std::string& path) {
        // Our own descriptor: no wait on a FIFO without a writer, and a
        // folder or a device is refused before libsndfile looks at it.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            error_ = std::strerror(errno);
            return;
        }
        struct stat st {};
        // If fstat fails, st stays zeroed, so the message given is "not a regular file".
        if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
            error_ = S_ISDIR(st.st_mode) ? "it is a folder" : "not a regular file";
            close(fd);
            return;
        }
        // Blocking again before libsndfile reads, so reads from a FIFO wait for data instead of
        // failing with EAGAIN.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        file_ = sf_open_fd(fd, SFM_READ, &info_, SF_TRUE);  // closes fd, also on failure
        // With a null handle, sf_strerror gives the error of the last failed open.
        if (!file_) error_ = sf_strerror(nullptr);
    }
    ~AudioFile() {
        if (file_) sf_close(file_);
    }
    // Not copyable: two copies would close the same handle.
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    bool opened() const { return file_ != nullptr; }
    const std::string& error() const { return error_; }
    const SF_INFO& info() const { return info_; }
    // Up to `frames` frames of every channel; 0 at the end.
    sf_count_t read(float* samples, sf_count_t frames) { return sf_readf_float(file_, samples, frames); }
    std::string readError() const { return sf_strerror(file_); }
    bool failed() const { return sf_error(file_) != SF_ERR_NO_ERROR; }

private:
    SNDFILE* file_ = nullptr;
    SF_INFO info_{};
    std::string error_;
};

// Analyses one file; false when it cannot be read.
bool analyseFile(const Options& o, const std::string& path, OfflineOutput& output) {
    AudioFile file(path);
    if (!file.opened()) {
        say("cannot open " + path + ": " + file.error());
        return false;
    }
    const SF_INFO& info = file.info();
    const int channels = info.channels;
    if (channels < 1) {
        say("cannot open " + path + ": no channels");
        return false;
    }
    // begin throws std::invalid_argument for a rate the analysis does not take; the file is then
    // skipped with status 1.
    try {
        output.begin(unsigned(info.samplerate));
    } catch (const std::invalid_argument&) {
        say("cannot analyse " + path + ": its rate (" + std::to_string(info.samplerate) + " Hz) is out of range");
        return false;
    }
    if (channels == 1) say(path + " is mono: measured as dual mono (the same signal on both speakers)");
    if (channels > 2)
        say(path + " has " + std::to_string(channels) + " channels: the first two are measured (left, right)");
    // block holds every channel of a block, for example 6 × 8192 = 49152 floats for six channels;
    // stereo holds only the first two channels.
    std::vector<float> block(std::size_t(kBlockFrames) * std::size_t(channels));
    std::vector<float> stereo(std::size_t(kBlockFrames) * 2);
    while (!stopRequested() && !output.gone()) {
        const sf_count_t got = file.read(block.data(), kBlockFrames);
        // 0 comes at the end; a read error also ends the loop, and failed() below tells the two
        // apart.
        if (got <= 0) break;
        const std::size_t frames = std::size_t(got);
        // Two channels are already interleaved stereo, so they are fed without a copy.
        if (channels == 2) {
            output.feed({block.data(), frames * 2});
            continue;
        }
        for (std::size_t i = 0; i < frames; ++i) {
            const float* frame = &block[i * std::size_t(channels)];
            stereo[2 * i] = frame[0];
            // Mono repeats its one sample on both sides; with more channels, frame[0] and frame[1]
            // are taken as left and right.
            stereo[2 * i + 1] = channels == 1 ? frame[0] : frame[1];
        }
        output.feed({stereo.data(), frames * 2});
    }
    const bool failed = file.failed();
    if (failed) say("cannot read " + path + " to its end: " + file.readError() + " (the figures so far follow)");
    // The figures so far are printed even after a stop or a read error.
    output.finish();
    if (!o.report.empty() && !output.report(path)) return false;
    return !failed;
}

}  // namespace

int runFiles(const Options& o) {
    OfflineOutput output(o);
    int status = 0;
    for (const auto& path : o.files) {
        // Checked before each file, so a stop ends the run after the final line of the file being
        // read.
        if (stopRequested() || output.gone()) break;
        if (!analyseFile(o, path, output)) status = 1;
    }
    return status;
}

}  // namespace quenvar::meter
