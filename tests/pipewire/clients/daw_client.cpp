// A JACK client standing in for a DAW: two outputs that play a sample
// counter (frame n holds n on the left, -n on the right, so that a lost,
// repeated or swapped frame shows), one input (a DAW is a duplex client),
// its outputs linked to the playback ports by the client itself, as a DAW
// links them. Built as "reaper"; the client's name is its first argument.
#include <jack/jack.h>
#include <signal.h>

namespace {

jack_port_t* out[2];
float next = 1.0f;

int play(jack_nframes_t frames, void*) {
    auto* left = static_cast<float*>(jack_port_get_buffer(out[0], frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(out[1], frames));
    for (jack_nframes_t i = 0; i < frames; ++i) {
        left[i] = next;
        right[i] = -next;
        next = next < 16777216.0f ? next + 1.0f : 1.0f;  // exact in float up to 2^24
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    jack_client_t* client = jack_client_open(argc > 1 ? argv[1] : "REAPER", JackNoStartServer, nullptr);
    if (client == nullptr) return 1;
    out[0] = jack_port_register(client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    out[1] = jack_port_register(client, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_port_register(client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, play, nullptr);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the client's threads start
    if (jack_activate(client) != 0) return 1;
    const char** playback =
        jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    for (int i = 0; playback != nullptr && playback[i] != nullptr && i < 2; ++i)
        jack_connect(client, jack_port_name(out[i]), playback[i]);
    jack_free(playback);
    int signo = 0;
    sigwait(&stop, &signo);
    jack_client_close(client);
    return 0;
}
