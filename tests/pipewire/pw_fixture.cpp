/*
 * Sets up the tests' private PipeWire world and measures what it plays. Server starts the server
 * once per test process through the harness script, then points this process's environment at it,
 * so later pw-dump, pw-link, pw-record and spawned children all reach it; Server::get() must run
 * before any of those. Tone levels come from a Goertzel filter over 0.1 s windows. Tap runs
 * quenvar-tap with three pipes read by two threads, which share buffers, flags and one mutex and
 * condition variable with the test thread. The threads end at end of file, on closeOutput, or once
 * wait() has reaped the child.
 */
#include "pw_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pwtest {

namespace {

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'
// and the shell sees one word.
std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// Reads until fread returns 0, which happens at end of stream or on a read error; the two are not
// told apart.
std::string readAll(FILE* pipe) {
    std::string text;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    return text;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Google Test calls TearDown once, after the last test, so the server outlives every test and is
// stopped once.
class ServerEnvironment : public ::testing::Environment {
public:
    void TearDown() override { Server::get().stop(); }
};
// Registering during static initialisation hands ownership of the environment to Google Test.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

}  // namespace

// Exit status is ignored and popen failure gives an empty string; only trailing newlines and
// spaces are trimmed, not tabs or leading space.
std::string shell(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string text = readAll(pipe);
    pclose(pipe);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Returns a copy; a non-object argument, a missing "info" or "info": null all give {}, so callers
// can chain .value() without checks.
nlohmann::json infoOf(const nlohmann::json& object) {
    auto info = object.find("info");
    return object.is_object() && info != object.end() && info->is_object() ? *info : nlohmann::json::object();
}

nlohmann::json propsOf(const nlohmann::json& object) {
    const auto info = infoOf(object);
    auto props = info.find("props");
    return props != info.end() && props->is_object() ? *props : nlohmann::json::object();
}

// --- the server ----------------------------------------------------------

Server& Server::get() {
    // Function-local static: built on first call, and C++ makes that initialisation happen once
    // even across threads.
    static Server server;
    return server;
}

Server::Server() : script_(std::string(QUENVAR_SOURCE_DIR) + "/tests/pipewire/harness/pw-env.sh") {
    // A quenvar-tap whose parent dies comes to us, so its exit can be read.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The script is given our PID and is expected to print exactly one line, the server's folder.
    dir_ = shell(quote(script_) + " start '' " + std::to_string(getpid()));
    // Empty or multi-line output is whatever the script printed instead of a folder; aborting
    // stops every later test from running against no server.
    if (dir_.empty() || dir_.find('\n') != std::string::npos) {
        ADD_FAILURE() << "the private audio server did not start: " << dir_;
        std::abort();
    }
    // These variables steer every PipeWire client started from now on, and unsetting the remote
    // and bus variables keeps any client from reaching another server or session bus.
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    for (const char* name : {"PIPEWIRE_REMOTE", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"}) unsetenv(name);
}

// Clearing dir_ makes a second stop() a no-op.
void Server::stop() {
    if (dir_.empty()) return;
    shell(quote(script_) + " stop " + quote(dir_));
    dir_.clear();
}

nlohmann::json Server::dump() {
    // pw-dump may follow its array with updates: read the first value only.
    std::istringstream in(shell("pw-dump 2>/dev/null"));
    // operator>> reads a single JSON value and leaves whatever follows unread.
    nlohmann::json parsed;
    try {
        in >> parsed;
    } catch (const nlohmann::json::exception&) {
        return nlohmann::json::array();
    }
    return parsed.is_array() ? parsed : nlohmann::json::array();
}

// A missing or unreadable pids file leaves pid at 0.
pid_t Server::daemonPid() const {
    std::ifstream in(dir_ + "/pids");
    long pid = 0;
    in >> pid;
    return pid_t(pid);
}

void Server::down(bool wireplumberOnly) {
    shell(quote(script_) + " down " + quote(dir_) + (wireplumberOnly ? " wireplumber" : ""));
}

// "&& echo up" adds the word only when the script exits with 0; stderr is merged so a failure's
// own output shows in the message.
void Server::up(bool wireplumberOnly) {
    const std::string answer =
        shell(quote(script_) + " up " + quote(dir_) + (wireplumberOnly ? " wireplumber" : "") + " 2>&1 && echo up");
    EXPECT_TRUE(answer.ends_with("up")) << answer;
}

void Server::sink(bool on) {
    const std::string answer =
        shell(quote(script_) + " sink " + quote(dir_) + (on ? " on" : " off") + " 2>&1 && echo done");
    EXPECT_TRUE(answer.ends_with("done")) << answer;
}

// The error_code overload makes a missing state folder give an empty map instead of throwing.
std::map<std::string, std::string> Server::savedState() {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/state/wireplumber", error)) {
        std::ifstream in(entry.path());
        files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

std::vector<pid_t> Server::play(const std::vector<std::pair<std::string, int>>& apps,
                                const std::set<std::string>& muted) {
    std::string command;
    for (const auto& [app, hz] : apps)
        command += quote(script_) + " play " + quote(dir_) + " " + app + " " + std::to_string(hz) + "; ";
    std::vector<pid_t> pids;
    std::istringstream out(shell(command));
    for (long pid; out >> pid;) pids.push_back(static_cast<pid_t>(pid));
    EXPECT_EQ(pids.size(), apps.size()) << "a fake application did not start";
    std::set<long> mutedPids;
    // Pairing is by index, so when fewer PIDs came back the last apps get no mute entry.
    for (std::size_t i = 0; i < pids.size() && i < apps.size(); ++i)
        if (muted.count(apps[i].first)) mutedPids.insert(pids[i]);
    // Ready once each one's stream (the node of the client with its PID) is
    // linked to the sink; a muted one's, to quenvar-tap's capture stream.
    bool linked = waitFor(
        [&] {
            // Three passes over one dump: clients to PIDs with the sink and capture nodes, then
            // nodes to PIDs, then links whose output node has a known PID.
            auto objects = dump();
            std::map<long, long> pidOfClient;
            std::map<long, long> pidOfNode;
            std::set<long> sinks, captures, linkedPids;
            for (const auto& o : objects) {
                const auto props = propsOf(o);
                const std::string type = o.value("type", "");
                // A client without pipewire.sec.pid maps to -1, which matches no started PID.
                if (type.ends_with("Client")) pidOfClient[o["id"].get<long>()] = props.value("pipewire.sec.pid", -1L);
                if (type.ends_with("Node") && props.value("media.class", "") == "Audio/Sink")
                    sinks.insert(o["id"].get<long>());
                if (type.ends_with("Node") && props.value("node.name", "") == "quenvar-tap")
                    captures.insert(o["id"].get<long>());
            }
            for (const auto& o : objects) {
                const auto props = propsOf(o);
                if (!o.value("type", "").ends_with("Node")) continue;
                // A client of the Pulse server's is that server's: its
                // streams carry their own process.
                if (props.contains("application.process.id") && props["application.process.id"].is_number())
                    pidOfNode[o["id"].get<long>()] = props["application.process.id"].get<long>();
                else if (pidOfClient.count(props.value("client.id", -1L)))
                    pidOfNode[o["id"].get<long>()] = pidOfClient[props.value("client.id", -1L)];
            }
            for (const auto& o : objects) {
                const auto info = infoOf(o);
                // A link whose info has not arrived reads -1, which is never a node id in
                // pidOfNode, so it is skipped.
                const long node = info.value("output-node-id", -1L);
                if (!o.value("type", "").ends_with("Link") || !pidOfNode.count(node)) continue;
                const long pid = pidOfNode[node];
                // A muted app counts only when linked into quenvar-tap's capture node, any other
                // only when linked into an Audio/Sink node.
                if ((mutedPids.count(pid) ? captures : sinks).count(info.value("input-node-id", -1L)))
                    linkedPids.insert(pid);
            }
            // With no PIDs, all_of is true and the wait ends at once.
            return std::all_of(pids.begin(), pids.end(), [&](pid_t pid) { return linkedPids.count(pid) > 0; });
        },
        10.0);
    EXPECT_TRUE(linked) << "a fake application never reached the sink";
    return pids;
}

void Server::kill(const std::vector<pid_t>& pids) {
    std::string command;
    // Each kill runs in the background and the final "wait" returns once all of them have
    // finished; an empty list runs just "wait".
    for (pid_t pid : pids) command += quote(script_) + " kill " + quote(dir_) + " " + std::to_string(pid) + " & ";
    shell(command + "wait");
}

std::set<std::pair<std::string, std::string>> Server::links() {
    std::set<std::pair<std::string, std::string>> result;
    // pw-link -l prints an unindented output port followed by indented "|-> input" lines; lines
    // with "|<-" are ignored.
    std::istringstream in(shell("pw-link -l 2>/dev/null"));
    std::string line, port;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] != ' ') {
            port = line;
        } else if (auto arrow = line.find("|-> "); arrow != std::string::npos) {
            // arrow + 4 skips the four characters "|-> ".
            result.emplace(port, line.substr(arrow + 4));
        }
    }
    return result;
}

// ready() is checked before the deadline, so it is always called at least once even with a limit
// of 0; the deadline can be overshot by one 50 ms sleep plus one call.
bool Server::waitFor(const std::function<bool()>& ready, double limit) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    while (!ready()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::vector<float> Server::listen(double duration) {
    char command[512];
    // stream.capture.sink = true makes pw-record take the sink's monitor; timeout sends SIGINT
    // after the duration so pw-record ends and the pipe closes.
    std::snprintf(command, sizeof command,
                  "timeout -s INT %.2f pw-record --target quenvar-null-sink -P '{ stream.capture.sink = true }' "
                  "--format f32 --rate 48000 --channels 2 - 2>/dev/null",
                  duration);
    FILE* pipe = popen(command, "r");
    std::string bytes = pipe ? readAll(pipe) : std::string();
    if (pipe) pclose(pipe);
    // A trailing partial float is dropped.
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// --- levels --------------------------------------------------------------

namespace {

// Only channel 0 (even indices) is filtered, in windows of 4800 frames; a trailing partial window
// is dropped. For one second at 48 kHz there are 10 windows, and 440 Hz gives 44 whole cycles in
// each.
std::vector<double> windowLevels(const std::vector<float>& stereo, int hz, std::size_t first, std::size_t count) {
    const std::size_t frames = stereo.size() / 2;
    const std::size_t window = static_cast<std::size_t>(kRate / 10);
    // SIZE_MAX is a sentinel, so first + count is never computed with it and cannot overflow.
    const std::size_t end = count == SIZE_MAX ? frames : std::min(frames, first + count);
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * hz / kRate);
    std::vector<double> levels;
    // When first is at or past end, or fewer than 4800 frames remain, no window is produced.
    for (std::size_t start = first; start + window <= end; start += window) {
        double s1 = 0, s2 = 0;
        for (std::size_t i = start; i < start + window; ++i) {
            double s0 = stereo[2 * i] + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // For a pure tone of amplitude A at the filtered frequency, the magnitude is A × N / 2, so
        // 2·sqrt(power)/N gives back A. Clamping at 0 keeps rounding from feeding sqrt a negative.
        double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        levels.push_back(2.0 * std::sqrt(std::max(power, 0.0)) / double(window));
    }
    return levels;
}

}  // namespace

double level(const std::vector<float>& stereo, int hz, std::size_t first, std::size_t count) {
    auto levels = windowLevels(stereo, hz, first, count);
    // -1 is below any real amplitude, so a comparison against a level fails when there was too
    // little audio.
    if (levels.empty()) return -1.0;
    // For an even window count this takes the upper middle element: with 4 windows, index 2.
    std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

double minLevel(const std::vector<float>& stereo, int hz, std::size_t first, std::size_t count) {
    auto levels = windowLevels(stereo, hz, first, count);
    if (levels.empty()) return -1.0;
    return *std::min_element(levels.begin(), levels.end());
}

// --- quenvar-tap ---------------------------------------------------------

Tap::Tap(std::vector<std::string> args, const std::string& wrapper, Stdout output) {
    // O_CLOEXEC keeps these descriptors out of any other child the test starts; dup2 in the child
    // clears the flag on 0, 1 and 2 only.
    int in[2], out[2], err[2];
    const int made =
        output == Stdout::socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) : pipe2(out, O_CLOEXEC);
    // On failure pid_ stays -1 and no thread starts, so the destructor skips kill and join.
    if (pipe2(in, O_CLOEXEC) != 0 || made != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::vector<std::string> argv;
    if (wrapper.empty()) {
        argv.push_back(QUENVAR_TAP);
    } else {
        // bash -c sets $0 to QUENVAR_TAP and $@ to the arguments appended below.
        argv = {"/bin/bash", "-c", wrapper, QUENVAR_TAP};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The signal mask survives fork and execv, so it is emptied; a signal blocked in this
        // process would otherwise stay blocked in quenvar-tap.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        // _exit skips atexit handlers and flushing, so a failed exec does not run test-process
        // cleanup in the child.
        _exit(127);
    }
    // The parent drops the child's ends, so end of file arrives once the child side is closed.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // The threads keep this; Tap cannot be copied, so the pointer stays valid until the destructor
    // joins them.
    outThread_ = std::thread([this] { readOut(); });
    errThread_ = std::thread([this] { readErr(); });
}

Tap::~Tap() {
    // wait() also joins the readers once reaped; holdOutput(false) then wakes a held reader, and
    // closing in_ gives the child end of file on stdin.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait(5.0);
    }
    holdOutput(false);
    if (in_ >= 0) close(in_);
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

void Tap::send(const std::string& line) {
    std::string text = line + "\n";
    // ASSERT in a void function only returns from send(), after recording the failure.
    ASSERT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size()));
}

void Tap::signal(int signo) { ::kill(pid_, signo); }

void Tap::closeOutput() {
    std::lock_guard lock(mutex_);
    // Closing here could pull out_ from under a poll or read in progress; the reader sees the flag
    // after its current poll, within 100 ms.
    closed_ = true;  // the reader closes the pipe itself
    changed_.notify_all();
}

void Tap::holdOutput(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    changed_.notify_all();
}

void Tap::paceOutput(double framesPerSecond) {
    std::lock_guard lock(mutex_);
    // A stereo float frame is 8 bytes, so 48000 frames a second becomes 384000 bytes a second.
    pace_ = framesPerSecond * 8;
}

bool Tap::outputFull() {
    // The lock keeps the reader from closing out_ while it is being queried.
    std::lock_guard lock(mutex_);
    if (out_ < 0) return false;
    const int capacity = fcntl(out_, F_GETPIPE_SZ);
    int queued = 0;
    // Full means less than PIPE_BUF is left free, so the writer's next atomic write would block;
    // with 65536 capacity and a 4096-byte PIPE_BUF that is 61440 queued. A failing F_GETPIPE_SZ
    // gives a non-positive capacity and false.
    return capacity > 0 && ioctl(out_, FIONREAD, &queued) == 0 && queued + PIPE_BUF >= capacity;
}

// Reads until the pipe ends, or until the process is gone and nothing came
// for a while (a grandchild may hold the pipe open).
void Tap::readOut() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        std::size_t most = buffer.size();
        double pace = 0;
        {
            std::unique_lock lock(mutex_);
            // While held, the thread sleeps here and the pipe fills; reaping or closing releases
            // it.
            changed_.wait(lock, [&] { return !hold_ || reaped_ || closed_; });
            if (closed_) {
                close(out_);
                out_ = -1;
                return;
            }
            pace = pace_;
        }
        if (pace > 0) {
            // Paced reads are capped at PIPE_BUF and wait for the time earned by earlier reads;
            // nextRead_ is touched by this thread only.
            most = PIPE_BUF;
            std::this_thread::sleep_until(nextRead_);
        }
        pollfd fd{out_, POLLIN, 0};
        // The 100 ms timeout lets the thread notice reaped_ even while another process keeps the
        // write end open.
        int ready = poll(&fd, 1, 100);
        if (ready == 0) {
            std::lock_guard lock(mutex_);
            if (reaped_) return;
            continue;
        }
        ssize_t n = read(out_, buffer.data(), most);
        // End of file (including hang-up) or a read error ends the thread.
        if (n <= 0) return;
        if (pace > 0)
            nextRead_ = std::max(nextRead_, Clock::now()) +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / pace));
        std::lock_guard lock(mutex_);
        bytes_.insert(bytes_.end(), buffer.begin(), buffer.begin() + n);
        changed_.notify_all();
    }
}

void Tap::readErr() {
    // pending keeps a partial line across reads until its newline arrives.
    std::string pending;
    char buffer[4096];
    for (;;) {
        pollfd fd{err_, POLLIN, 0};
        int ready = poll(&fd, 1, 100);
        if (ready == 0) {
            std::lock_guard lock(mutex_);
            if (reaped_) return;
            continue;
        }
        ssize_t n = read(err_, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, std::size_t(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            // With exceptions off, bad input gives a discarded value, which is not an object and
            // so goes to badLines_.
            auto event = nlohmann::json::parse(line, nullptr, false);
            std::lock_guard lock(mutex_);
            if (event.is_object()) events_.push_back(std::move(event));
            else badLines_.push_back(line);
            changed_.notify_all();
        }
    }
}

std::optional<nlohmann::json> Tap::waitEvent(const std::string& name, double limit,
                                             const std::function<bool(const nlohmann::json&)>& match) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    // Events are never consumed, so repeated calls return the same first match. match runs with
    // mutex_ held, so it must not call Tap methods that lock.
    changed_.wait_for(lock, std::chrono::duration<double>(limit), [&] {
        for (const auto& event : events_)
            if (event.value("event", "") == name && (!match || match(event))) {
                found = event;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<nlohmann::json> Tap::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> Tap::badLines() {
    std::lock_guard lock(mutex_);
    return badLines_;
}

std::vector<float> Tap::pcm() {
    std::lock_guard lock(mutex_);
    // Only whole frames are copied: 20 bytes give 2 frames, 4 floats.
    std::vector<float> samples(bytes_.size() / 8 * 2);
    std::memcpy(samples.data(), bytes_.data(), samples.size() * sizeof(float));
    return samples;
}

std::size_t Tap::frames() {
    std::lock_guard lock(mutex_);
    return bytes_.size() / 8;
}

std::size_t Tap::pcmBytes() {
    std::lock_guard lock(mutex_);
    return bytes_.size();
}

int Tap::wait(double limit) {
    // After a successful wait the cached status returns at once.
    if (reaped_) return status_;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        // A timeout or a waitpid error returns -1 without setting reaped_, so the readers keep
        // running.
        if (done < 0 || Clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        std::lock_guard lock(mutex_);
        reaped_ = true;
        // Death by a signal is recorded as -1.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        changed_.notify_all();
    }
    // Joining here means that once wait() returns, pcm() and events() hold everything the child
    // wrote.
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    return status_;
}

std::vector<pid_t> childrenNamed(pid_t parent, const std::string& comm) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // /proc/<pid>/stat reads "pid (comm) state ppid ...". rfind takes the last ')' because
        // comm may itself hold ')' or spaces, and close + 2 skips ") ". Entries without a readable
        // stat are skipped.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        // Zombies are left out, and std::stol reads the leading PID.
        if (ppid == parent && state != 'Z' && stat.substr(open + 1, close - open - 1) == comm)
            found.push_back(static_cast<pid_t>(std::stol(stat)));
    }
    return found;
}

bool hasThread(pid_t pid, const std::string& comm) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        // The kernel truncates comm to 15 characters, so a longer name never matches.
        if (std::getline(in, name) && name == comm) return true;
    }
    return false;
}

bool waitGone(pid_t pid, double limit) {
    const auto start = Clock::now();
    while (seconds(Clock::now() - start) < limit) {
        int status;
        // A zombie still answers kill(pid, 0), so reaping it here is what lets ESRCH appear.
        waitpid(pid, &status, WNOHANG);  // reaps it once it has come to us
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string parentWrapper(int tone) {
    // A background job in a non-interactive shell gets stdin from /dev/null, so the wrapper's
    // stdin is saved on fd 3 and handed to quenvar-tap below.
    std::string script = "exec 3<&0\n";
    if (tone > 0) {
        // The tone is played at amplitude 0.25 and attributed to the wrapper's own PID ($$). $! is
        // pw-cat's PID, and the loop waits up to 100 × 0.05 s = 5 s for its link.
        script += "sox -q -n -t raw -L -r 48000 -e floating-point -b 32 -c 2 - synth 120 sine " + std::to_string(tone) +
                  " vol 0.25 2>/dev/null | pw-cat --playback --format f32 --rate 48000 --channels 2 "
                  "-P \"{ application.process.id = $$ application.id = com.quenvar.meter application.name = Meter "
                  "node.name = meter }\" - >/dev/null 2>&1 &\n"
                  "app=$!\n"
                  "echo $app > \"$QUENVAR_TEST_PIDS.app\"\n"
                  "for i in $(seq 100); do pw-link -l | grep -q '|<- meter:output_FL' && break; sleep 0.05; done\n";
    }
    // The wrapper keeps quenvar-tap's exit status, stops the tone player if one was started, and
    // exits with that status.
    script +=
        "\"$0\" \"$@\" <&3 &\n"
        "q=$!\n"
        "echo $q > \"$QUENVAR_TEST_PIDS\"\n"
        "wait $q\n"
        "s=$?\n"
        "[ -n \"$app\" ] && kill $app\n"
        "exit $s\n";
    return script;
}

pid_t readPid(const std::string& path) {
    pid_t pid = 0;
    // Up to 100 tries 20 ms apart, about 2 s; a file never written gives 0.
    for (int i = 0; i < 100 && pid == 0; ++i) {
        std::ifstream in(path);
        in >> pid;
        if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid;
}

int reap(pid_t pid, double limit) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    int status = 0;
    while (Clock::now() < deadline) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // -2 means a timeout, so it stays distinct from -1, death by a signal.
    return -2;
}

}  // namespace pwtest
