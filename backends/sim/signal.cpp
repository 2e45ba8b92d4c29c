// The signals of the simulated system, sample by sample. Every kind is a pure
// function of (channel, frame): nothing is kept between calls, so any IO
// cycle, any tap and any start frame read the same music, and the IO path
// allocates nothing.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "backends/sim/scenario.h"

namespace quenvar::audio::sim {

namespace {

// A sine of `hz` at `frame`, its phase kept in [0, 1) turn so that long runs
// lose no precision.
double sineAt(double hz, std::uint64_t frame, double rate) {
    const double cycles = hz * double(frame) / rate;
    return std::sin(2.0 * std::numbers::pi * (cycles - std::floor(cycles)));
}

// A uniform value in [-1, 1) from three keys (SplitMix64's finaliser).
double uniform(std::uint64_t seed, std::uint64_t stream, std::uint64_t index) {
    std::uint64_t z = seed * 0x9e3779b97f4a7c15ULL ^ stream * 0xd1b54a32d192ed03ULL ^ index;
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return double(z >> 11) * 0x1.0p-52 - 1.0;
}

// Pink noise, equal energy per octave, by Voss's method: the sum of random
// values of which the k-th is drawn again every 2^k frames, enough of them to
// reach down to 20 Hz; scaled to the RMS of white noise of the same amplitude.
double pink(std::uint64_t seed, std::uint32_t channel, std::uint64_t frame, double rate) {
    int rows = 1;
    while (rows < 24 && rate / double(std::uint64_t(1) << rows) > 20.0) ++rows;
    double sum = 0;
    for (int k = 0; k <= rows; ++k) {
        // Row k changes at its own offset, so that rows do not all change at once.
        const std::uint64_t offset = (std::uint64_t(1) << k) * std::uint64_t(k) / std::uint64_t(rows + 1);
        sum += uniform(seed, std::uint64_t(channel) << 8 | std::uint64_t(k), (frame + offset) >> k);
    }
    return sum / std::sqrt(double(rows + 1));
}

}  // namespace

double Curve::at(double seconds) const {
    if (points.empty()) return value;
    if (repeat > 0) seconds = std::fmod(seconds, repeat);
    if (seconds <= points.front().seconds) return points.front().value;
    if (seconds >= points.back().seconds) return points.back().value;
    // The first point after `seconds`, and the one before it.
    const auto next =
        std::upper_bound(points.begin(), points.end(), seconds, [](double s, const Point& p) { return s < p.seconds; });
    const Point& b = *next;
    const Point& a = *(next - 1);
    return a.value + (b.value - a.value) * (seconds - a.seconds) / (b.seconds - a.seconds);
}

float Signal::sample(std::uint32_t channel, std::uint64_t frame, double rate) const {
    if (!envelope && !pan) return float(raw(channel, frame, rate));
    const double seconds = rate > 0 ? double(frame) / rate : 0.0;
    double gain = envelope ? envelope->at(seconds) : 1.0;
    std::uint32_t source = channel;
    if (pan && channel < 2) {
        const double angle = (std::clamp(pan->at(seconds), -1.0, 1.0) + 1.0) * std::numbers::pi / 4;
        gain *= channel == 0 ? std::cos(angle) : std::sin(angle);
        source = 0;
    }
    return gain == 0 ? 0.0f : float(gain * raw(source, frame, rate));
}

double Signal::raw(std::uint32_t channel, std::uint64_t frame, double rate) const {
    switch (kind) {
        case Kind::silence: return 0.0;
        case Kind::dc:
            if (values.empty()) return 0.0;
            return values[std::min<std::size_t>(channel, values.size() - 1)];
        case Kind::sine:
            if (rate <= 0) return 0.0;
            return amplitude * sineAt(hz * double(channel + 1), frame, rate);
        case Kind::noise:
            if (color == Color::white) return amplitude * uniform(seed, channel, frame);
            return rate > 0 ? amplitude * pink(seed, channel, frame, rate) : 0.0;
        case Kind::partials: {
            if (rate <= 0) return 0.0;
            double sum = 0;
            for (const Partial& p : partials) sum += p.amplitude * sineAt(p.hz, frame, rate);
            return amplitude * sum;
        }
        case Kind::mix: {
            double sum = 0;
            for (const Signal& s : signals) sum += s.sample(channel, frame, rate);
            return amplitude * sum;
        }
    }
    return 0.0;
}

}  // namespace quenvar::audio::sim
