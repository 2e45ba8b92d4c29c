// A parent of quenvar-tap on the parent library: 10 seconds of the DAW, muted
// for the listener, started again while no DAW is open yet.
//   parent-example [CAPTURE [SECONDS]]
// Build: find_package(QuenvarParent CONFIG REQUIRED) and quenvar::parent, or
//   c++ $(pkg-config --cflags quenvar-parent) parent-example.cpp $(pkg-config --libs quenvar-parent)
#include <quenvar/parent/session.h>

#include <cstdio>
#include <cstdlib>

using namespace quenvar::parent;

int main(int argc, char** argv) {
    Options options;
    options.executable = argc > 1 ? argv[1] : "/usr/local/bin/quenvar-tap";
    options.target = "daw";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    double rate = 0;
    std::size_t frames = 0;
    bool over = false;
    Session::Handlers on;
    on.frames = [&](std::span<const float> lr) { frames += lr.size() / 2; };  // whole L R frames
    on.event = [&](const Event& e) {
        if (auto* format = e.get<Format>()) rate = format->rate;
        std::printf("%s\n", describe(e).c_str());
    };
    on.ended = [&](const Ending& how, const std::optional<Error>& error, Verdict verdict,
                   std::chrono::milliseconds retryIn) {
        if (verdict == Verdict::retryLater)  // e.g. "Aucun DAW n'est ouvert."
            std::printf("%s Again in %lld ms.\n", error->message.c_str(), (long long)retryIn.count());
        else over = true, std::printf("capture over: %s\n", error ? error->message.c_str() : how.describe().c_str());
    };
    Session session(options, on);
    session.mute(true);  // "mute 1", sent again after every new start
    for (int i = 0; i < seconds * 10 && !over; ++i) session.run(std::chrono::milliseconds(100));
    session.stop();  // SIGTERM, up to 2 s, then SIGKILL
    std::printf("%zu frames at %.0f Hz\n", frames, rate);
}
