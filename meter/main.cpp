// quenvar-meter: a live meter of what a source plays, on the parent library
// and the analysis library. See kUsage (options.cpp) and the README.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "explain.h"
#include "metering/history.h"
#include "metering/metering.h"
#include "offline/files.h"
#include "offline/raw.h"
#include "options.h"
#include "output.h"
#include "quenvar/parent/session.h"
#include "saved/recorder.h"
#include "saved/report.h"
#include "screen/screen.h"
#include "stop.h"

#ifndef QUENVAR_VERSION
#define QUENVAR_VERSION "unknown"
#endif

namespace quenvar::meter {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string selfDirectory(const char* argv0) {
    std::error_code ec;
#if defined(__linux__)
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path().string();
#elif defined(__APPLE__)
    char path[PATH_MAX];
    uint32_t size = sizeof path;
    if (_NSGetExecutablePath(path, &size) == 0) return std::filesystem::path(path).parent_path().string();
#endif
    return std::filesystem::absolute(argv0, ec).parent_path().string();
}

// --- a capture ---------------------------------------------------------------

class Meter {
public:
    Meter(const Options& o, std::string tap, Recorder* recorder) : o_(o), recorder_(recorder) {
        parent::Options capture;
        capture.executable = std::move(tap);
        capture.target = o.target;
        capture.pair = o.pair;
        capture.mute = o.mute;
        parent::Session::Handlers handlers;
        handlers.frames = [this](std::span<const float> f) { onFrames(f); };
        handlers.event = [this](const parent::Event& e) { onEvent(e); };
        handlers.otherLine = [this](std::string_view line) {
            if (!line.empty()) otherLine_ = line;
        };
        handlers.ended = [this](const parent::Ending& ending, const std::optional<parent::Error>& error,
                                parent::Verdict verdict,
                                std::chrono::milliseconds retryIn) { onEnded(ending, error, verdict, retryIn); };
        session_ = std::make_unique<parent::Session>(capture, handlers);
        state_.phase = "starting";
        if (recorder_) state_.recording = recorder_->path();
        state_.ceiling = o.ceiling;
    }

    int run() {
        std::unique_ptr<Screen> screen;
        if (o_.output == Output::screen) screen = std::make_unique<Screen>();
        auto nextDraw = Clock::now();
        int status = 0;
        try {
            while (!stopRequested() && !quit_) {
                // What waits in the pipes, then sleep: the meter wakes a few
                // times a draw, not for every block the capture writes.
                if (!session_->run(0ms) && !failure_.empty()) break;
                if (outputGone_) break;
                if (!screen) {
                    sleepUntil(Clock::now() + pace(), false);
                    continue;
                }
                for (int k; (k = screen->key()) != -1;) {
                    if (k == 'q' || k == 'Q') quit_ = true;
                    if (k == 'm' || k == 'M') {
                        session_->mute(!session_->muting());
                        muteOk_ = false;
                        updateMuted();
                    }
                    if (k == 'r' || k == 'R') restart();
                }
                if (Clock::now() >= nextDraw) {
                    screen->draw(metering_.snapshot(), state_, history_.recentShortTerm());
                    nextDraw = Clock::now() + 80ms;  // 12.5 redraws a second
                }
                sleepUntil(std::min(nextDraw, Clock::now() + pace()), true);
            }
        } catch (const std::system_error& e) {
            failure_ = e.what();
        }
        // The last line: the figures as the meter stops (taken before the
        // capture's end starts the metering afresh).
        const auto last = metering_.snapshot();
        const double lastSeconds = metering_.seconds();
        session_->stop();
        screen.reset();  // the terminal is given back before anything is said
        if (o_.output != Output::screen && !outputGone_) {
            const LineOptions line{.final = true, .ceiling = o_.ceiling};
            printLine(o_.output == Output::json ? jsonLine(last, lastSeconds, state_.muted, line)
                                                : "final: " + plainLine(last, lastSeconds, state_.muted, line));
        }
        if (!failure_.empty()) {
            say(failure_);
            status = 1;
        }
        if (!o_.report.empty()) {
            std::string source = state_.target.empty() ? std::string("capture") : state_.target;
            if (!state_.output.empty()) source += " > " + state_.output;
            try {
                writeReport(o_.report, history_, reportFigures(last_, lastSeconds_, source, o_.ceiling));
            } catch (const std::runtime_error& e) {
                say(e.what());
                status = 1;
            }
        }
        return status;
    }

private:
    // How long the capture's pipe may be left unread: at most a quarter of
    // its 64 KiB at the capture's rate, and 40 ms.
    std::chrono::milliseconds pace() const {
        constexpr double kPipeBytes = 65536, kFrameBytes = 8;
        if (state_.rate <= 0) return 40ms;
        const auto quarter =
            std::chrono::milliseconds(std::lround(kPipeBytes / 4 / (state_.rate * kFrameBytes) * 1000));
        return std::clamp(quarter, 2ms, 40ms);
    }

    // Sleeps until `until`; a key (with `keys`) or a signal ends it sooner.
    static void sleepUntil(Clock::time_point until, bool keys) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        pollfd fds[2] = {{stopFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        poll(fds, keys ? 2 : 1, int(left));
    }

    void restart() {
        session_->restart();
        metering_.reset();
        historyBefore_ = historyLast_;
        const bool muting = session_->muting();
        state_ = CaptureState{};
        state_.phase = "restarting";
        muteOk_ = false;
        (void)muting;
        updateMuted();
    }

    void onFrames(std::span<const float> f) {
        if (recorder_) recorder_->write(f);
        if (o_.output == Output::screen) {
            // The screen takes its figures when it draws; the history every 100 ms.
            metering_.feed(f, [this](double seconds) { remember(metering_.snapshot(), seconds); });
            return;
        }
        metering_.feed(f, [this](double seconds) {
            if (!o_.report.empty()) remember(metering_.snapshot(), seconds);
            if (outputGone_) return;
            const LineOptions line{.ceiling = o_.ceiling};
            if (o_.output == Output::json)
                outputGone_ = !printLine(jsonLine(metering_.snapshot(), seconds, state_.muted, line));
            else if (++ticks_ % 10 == 0)
                outputGone_ = !printLine(plainLine(metering_.snapshot(), seconds, state_.muted, line));
        });
    }

    // The history of the session (across restarts: its time goes on).
    void remember(const analysis::Snapshot& s, double seconds) {
        history_.add({historyBefore_ + seconds, s.momentary, s.shortTerm});
        historyLast_ = historyBefore_ + seconds;
        // The programme's figures for the report, as they were before any restart.
        last_ = s;
        lastSeconds_ = historyLast_;
    }

    void note(const std::string& text) {
        if (o_.output == Output::plain) outputGone_ = outputGone_ || !printLine("capture: " + text);
        else if (o_.output == Output::json) say(text);
    }

    void onEvent(const parent::Event& e) {
        if (auto* f = e.get<parent::Format>()) {
            try {
                metering_.start(unsigned(std::lround(f->rate)));
            } catch (const std::invalid_argument&) {
                failure_ = "the capture's rate cannot be analysed: " + std::to_string(f->rate) + " Hz";
                quit_ = true;
            }
            if (recorder_ && !recorder_->start(unsigned(std::lround(f->rate)))) {
                if (const auto notice = recorder_->takeNotice(); !notice.empty()) {
                    state_.lastDiag = notice;
                    note(notice);
                }
                state_.recording.clear();
            }
            state_.target = f->target;
            state_.mode = f->mode;
            state_.output = f->output;
            state_.rate = f->rate;
            state_.channels = f->channels;
            state_.pair = f->pair;
            formatMuted_ = f->muted;
            updateMuted();
            note(parent::describe(e));
        } else if (e.get<parent::Started>()) {
            state_.phase = "running";
            state_.message.clear();
            state_.advice.clear();
            note(parent::describe(e));
        } else if (auto* m = e.get<parent::Mute>()) {
            muteOk_ = m->ok;
            if (!m->ok) state_.message = "muting is not possible for this capture";
            updateMuted();
            note(parent::describe(e));
        } else if (auto* x = e.get<parent::Error>()) {
            state_.message = x->message + " (" + x->code + ")";
            state_.advice = std::string(explain(x->code));
        } else if (!e.get<parent::Unknown>() || e.line.find("\"diag\"") != std::string::npos) {
            state_.lastDiag = parent::describe(e);
            note(state_.lastDiag);
        }
    }

    void onEnded(const parent::Ending& ending, const std::optional<parent::Error>& error, parent::Verdict verdict,
                 std::chrono::milliseconds retryIn) {
        metering_.reset();
        historyBefore_ = historyLast_;
        ticks_ = 0;
        if (verdict == parent::Verdict::retryLater) {
            char when[32];
            std::snprintf(when, sizeof when, "%.1f s", double(retryIn.count()) / 1000.0);
            state_.phase = std::string("waiting, next try in ") + when;
            // No error: the source went away (a DAW that quit), and a new
            // capture waits for it.
            if (error) {
                state_.message = error->message + " (" + error->code + ")";
                state_.advice = std::string(explain(error->code));
                note(errorText(error->code, error->message) + "; next try in " + when);
            } else {
                state_.message = "source gone";
                note(std::string("source gone; next try in ") + when);
            }
            return;
        }
        state_.phase = "ended";
        if (error) failure_ = "the capture failed: " + errorText(error->code, error->message, ending.describe());
        else if (!ending.exited) failure_ = "the capture was " + ending.describe();
        else if (ending.code == 0) failure_ = "the capture ended on its own (" + ending.describe() + ")";
        else failure_ = "the capture failed (" + ending.describe() + ")";
        if (!error && !otherLine_.empty()) failure_ += ": " + otherLine_;
    }

    void updateMuted() { state_.muted = formatMuted_ || (session_->muting() && muteOk_); }

    const Options& o_;
    Recorder* recorder_;
    std::unique_ptr<parent::Session> session_;
    Metering metering_;
    CaptureState state_;
    bool muteOk_ = false, formatMuted_ = false;
    bool quit_ = false, outputGone_ = false;
    int ticks_ = 0;
    std::string failure_;
    std::string otherLine_;  // the capture's last line that was not a status event
    History history_;
    double historyBefore_ = 0, historyLast_ = 0;  // seconds of the session before the metering's restart
    analysis::Snapshot last_;                     // the figures at the last 100 ms, for the report
    double lastSeconds_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const Parsed parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        say(parsed.error);
        std::fputs(kUsage, stderr);
        return 2;
    }
    const Options& o = parsed.options;
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (o.version) {
        std::printf("quenvar-meter %s\n", QUENVAR_VERSION);
        return 0;
    }
    installSignals();
    // The report is made at the end, never over a file: said before anything is analysed.
    if (struct stat st{}; !o.report.empty() && lstat(o.report.c_str(), &st) == 0) {
        say(o.report + " exists: the report is not written over it");
        return 1;
    }
    // The recording's file is made once nothing else stands in the way.
    std::unique_ptr<Recorder> recorder;
    const auto makeRecorder = [&] {
        if (o.record.empty()) return true;
        try {
            recorder =
                std::make_unique<Recorder>(o.record, o.record24 ? RecordFormat::pcm24 : RecordFormat::float32, o.force);
            return true;
        } catch (const std::runtime_error& e) {
            say(e.what());
            return false;
        }
    };
    if (o.rawRate) return makeRecorder() ? runRaw(o, recorder.get()) : 1;
    if (!o.files.empty()) return runFiles(o);

    const std::string tap = o.tap.empty() ? selfDirectory(argv[0]) + "/quenvar-tap" : o.tap;
    if (access(tap.c_str(), X_OK) != 0) {
        say("cannot run the capture " + tap + ": " + std::strerror(errno) +
            (o.tap.empty() ? " (give one with --tap PATH)" : ""));
        return 1;
    }
    if (o.output == Output::screen && (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))) {
        say("the screen needs a terminal: use --plain or --json");
        return 2;
    }
    if (!makeRecorder()) return 1;
    return Meter(o, tap, recorder.get()).run();
}

}  // namespace quenvar::meter

int main(int argc, char** argv) { return quenvar::meter::main(argc, argv); }
