#include "quenvar/parent/session.h"

#include <poll.h>

namespace quenvar::parent {

namespace {
// Reads of each pipe per look (64 KiB each): 512 KiB of frames, 2.7 s at 48 kHz.
constexpr int kReadsPerLook = 8;

// Reads what waits in one pipe, up to kReadsPerLook reads; `ended` once it closed.
template <class Read>
void readWaiting(bool& ended, const Read& read) {
    for (int reads = 0; !ended && reads < kReadsPerLook; ++reads) {
        const ReadResult result = read();
        ended = result == ReadResult::end;
        if (result != ReadResult::data) break;
    }
}
}  // namespace

Session::Session(Options options, Handlers handlers, Backoff backoff)
    : options_(std::move(options)), handlers_(std::move(handlers)), backoff_(backoff), nextStart_(Clock::now()) {}

Session::~Session() { stop(); }

void Session::start() {
    gone_ = false;
    nextStart_.reset();
    error_.reset();
    startedAt_.reset();
    outEnded_ = errEnded_ = false;
    process_ = std::make_unique<CaptureProcess>(options_);
    if (muting_) process_->mute(true);  // carried out once it has started
}

void Session::finish() {
    // Whatever is still in the pipes belongs to this capture.
    while (process_->readFrames(handlers_.frames) == ReadResult::data) {}
    while (readErrors() == ReadResult::data) {}
    const Ending ending = *process_->ending();
    process_.reset();
    const Verdict verdict = judge(error_, ending);
    std::chrono::milliseconds retryIn{0};
    if (verdict == Verdict::retryLater) {
        if (startedAt_) backoff_.ran(Clock::now() - *startedAt_);
        retryIn = nextRetry();
        nextStart_ = Clock::now() + retryIn;
    }
    if (handlers_.ended) handlers_.ended(ending, error_, verdict, retryIn);
}

std::chrono::milliseconds Session::nextRetry() {
    const auto wait = backoff_.next();
    return awaitSource_ ? std::min(wait, kSourceGoneRetry) : wait;
}

void Session::replaceGone() {
    if (startedAt_) backoff_.ran(Clock::now() - *startedAt_);
    const Ending ending = process_->stop();
    process_.reset();
    awaitSource_ = true;
    const auto retryIn = nextRetry();
    nextStart_ = Clock::now() + retryIn;
    if (handlers_.ended) handlers_.ended(ending, std::nullopt, Verdict::retryLater, retryIn);
}

ReadResult Session::readErrors() {
    return process_->readLines([&](std::string_view line) {
        const auto e = parseEvent(line);
        if (!e) {
            if (handlers_.otherLine) handlers_.otherLine(line);
            return;
        }
        if (auto* error = e->get<Error>()) error_ = *error;
        if (e->get<Started>()) {
            startedAt_ = Clock::now();
            awaitSource_ = false;
        }
        if (e->get<SourceGoneDiag>()) gone_ = true;
        if (handlers_.event) handlers_.event(*e);
    });
}

bool Session::run(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    do {
        if (!process_) {
            if (!nextStart_) return false;
            if (Clock::now() >= *nextStart_) {
                start();
            } else {
                const auto wait = std::min(*nextStart_, deadline) - Clock::now();
                poll(nullptr, 0,
                     int(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count())));
                continue;
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fds[2] = {{process_->stdoutFd(), POLLIN, 0}, {process_->stderrFd(), POLLIN, 0}};
        // Both pipes closed: the end is near; look for it every few ms.
        const int slice = outEnded_ && errEnded_ ? 5 : 50;
        poll(fds, 2, int(std::clamp<long long>(left, 0, slice)));
        // Everything that waits in the pipes (a parent that looks seldom
        // finds many blocks there), but not forever: a few reads at a time.
        readWaiting(outEnded_, [&] { return process_->readFrames(handlers_.frames); });
        readWaiting(errEnded_, [&] { return readErrors(); });
        if (process_->poll()) finish();
        else if (gone_) replaceGone();
    } while (Clock::now() < deadline);
    return process_ || nextStart_;
}

void Session::mute(bool on) {
    muting_ = on;
    if (process_) process_->mute(on);
}

void Session::restart() {
    if (process_) {
        process_->stop();
        process_.reset();
    }
    backoff_.reset();
    awaitSource_ = false;
    nextStart_ = Clock::now();
}

std::optional<Ending> Session::stop() {
    nextStart_.reset();
    if (!process_) return std::nullopt;
    const Ending ending = process_->stop();
    process_.reset();
    return ending;
}

}  // namespace quenvar::parent
