/*
 * Records stereo float frames to a WAV file through libsndfile. The constructor creates the file
 * exclusively, so the descriptor exists before any rate is known. Frames that arrive before
 * start() wait in a bounded buffer and are written once start() opens the file at that rate. A
 * later different rate, or a short write, ends the recording through fail(), which leaves a notice
 * for takeNotice(). If start() never came, the destructor opens the file at 48000 Hz, writes any
 * waiting frames and closes it.
 */
#include "saved/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quenvar::meter {

namespace {

// Two channels times 768000 times four: four seconds of stereo at 768000 Hz, and more at lower
// rates.
constexpr std::size_t kMostWaitingFloats = 2 * 768000 * 4;  // a few seconds at most
constexpr unsigned kRateWithoutAudio = 48000;               // the header of a file with no frames

std::string errnoText() { return std::strerror(errno); }

}  // namespace

Recorder::Recorder(std::string path, RecordFormat format, bool force) : path_(std::move(path)), format_(format) {
    if (force) {
        struct stat st {};
        // lstat, not stat: a symlink is judged and removed as itself, never by its target.
        if (lstat(path_.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_uid == geteuid())) {
                // ENOENT passes because the file may vanish between lstat and unlink; O_EXCL below
                // still refuses anything that reappears.
                if (unlink(path_.c_str()) != 0 && errno != ENOENT)
                    throw std::runtime_error("cannot replace " + path_ + ": " + errnoText());
            } else {
                throw std::runtime_error(
                    "will not replace " + path_ +
                    (S_ISREG(st.st_mode) ? ": it belongs to another user" : ": not a regular file"));
            }
        }
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        if (errno == EEXIST) throw std::runtime_error(path_ + " exists: give --force to replace it");
        throw std::runtime_error("cannot create " + path_ + ": " + errnoText());
    }
}

Recorder::~Recorder() {
    if (!file_ && fd_ >= 0) open(rate_ ? rate_ : kRateWithoutAudio);  // a valid file, without frames
    if (file_) {
        if (!waiting_.empty()) sf_writef_float(file_, waiting_.data(), sf_count_t(waiting_.size() / 2));
        sf_close(file_);  // closes fd_
    } else if (fd_ >= 0) {
        close(fd_);
    }
}

void Recorder::open(unsigned rate) {
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = 2;
    // RF64 written as a plain WAV file while it fits in 4 GiB (about three hours).
    info.format = SF_FORMAT_RF64 | (format_ == RecordFormat::float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_24);
    file_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_TRUE);
    if (!file_) {
        fd_ = -1;  // closed by libsndfile
        fail(std::string("cannot write ") + path_ + ": " + sf_strerror(nullptr));
        return;
    }
    sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    if (format_ == RecordFormat::pcm24) sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    rate_ = rate;
}

bool Recorder::start(unsigned rate) {
    if (ended_) return false;
    // rate_ is set only after a file opens, so this branch means a file already exists at rate_.
    if (file_ || rate_) {
        if (rate == rate_) return true;
        fail("the recording ends at " + std::to_string(frames_) + " frames: the rate changed from " +
             std::to_string(rate_) + " to " + std::to_string(rate) + " Hz (" + path_ + " keeps what came before)");
        return false;
    }
    open(rate);
    if (!file_) return false;
    // Swapping empties waiting_ first, so write() goes to the file instead of back into the
    // buffer, and the destructor cannot write these frames twice.
    if (!waiting_.empty()) {
        std::vector<float> frames;
        frames.swap(waiting_);
        write(frames);
    }
    return true;
}

void Recorder::write(std::span<const float> interleaved) {
    if (ended_) return;
    if (!file_) {
        // A chunk that would pass the bound is dropped whole; a smaller later chunk may still fit.
        if (waiting_.size() + interleaved.size() <= kMostWaitingFloats)
            waiting_.insert(waiting_.end(), interleaved.begin(), interleaved.end());
        return;
    }
    const sf_count_t frames = sf_count_t(interleaved.size() / 2);
    const sf_count_t wrote = sf_writef_float(file_, interleaved.data(), frames);
    frames_ += wrote;
    if (wrote != frames) fail("cannot write " + path_ + ": " + sf_strerror(file_) + "; the recording ends");
}

void Recorder::fail(const std::string& why) {
    ended_ = true;
    waiting_.clear();
    notice_ = why;
}

std::string Recorder::takeNotice() {
    std::string notice;
    notice.swap(notice_);
    return notice;
}

}  // namespace quenvar::meter
