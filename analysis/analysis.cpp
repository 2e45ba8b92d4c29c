#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bands.h"
#include "clean.h"
#include "levels.h"
#include "loudness.h"
#include "true_peak.h"

namespace quenvar::analysis {

namespace {

// Frames handed to each measure at a time, once cleaned of non-finite samples.
constexpr std::size_t kChunkFrames = 1024;

void checkRate(unsigned rate) {
    if (rate < kMinRate || rate > kMaxRate)
        throw std::invalid_argument("sample rate " + std::to_string(rate) + " Hz is outside " +
                                    std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) + " Hz");
}

double amplitudeDb(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -HUGE_VAL; }
double powerDb(double meanSquare) { return meanSquare > 0 ? 10.0 * std::log10(meanSquare) : -HUGE_VAL; }
// Silence and anything under the silence level: NaN.
double level(double db) { return db >= kSilenceDb ? db : NAN; }
std::optional<double> maybe(double db) { return db >= kSilenceDb ? std::optional<double>(db) : std::nullopt; }
std::optional<double> maybe(const std::optional<double>& db) { return db ? maybe(*db) : std::nullopt; }

}  // namespace

struct Analyzer::State {
    unsigned rate = 0;
    std::uint64_t frames = 0;
    Levels levels;
    Loudness loudness;
    TruePeak truePeak;
    Bands bands;
    SampleCounts counts;
    std::vector<float> chunk = std::vector<float>(2 * kChunkFrames);
};

Analyzer::Analyzer(unsigned rate) : state_(std::make_unique<State>()) {
    checkRate(rate);
    state_->rate = 0;
    setRate(rate);
}

Analyzer::~Analyzer() = default;
Analyzer::Analyzer(Analyzer&&) noexcept = default;
Analyzer& Analyzer::operator=(Analyzer&&) noexcept = default;

unsigned Analyzer::rate() const { return state_->rate; }

void Analyzer::setRate(unsigned rate) {
    checkRate(rate);
    if (rate == state_->rate) return;
    State& s = *state_;
    s.levels.setRate(rate);
    s.loudness.setRate(rate);
    s.truePeak.setRate(rate);
    s.bands.setRate(rate);
    s.rate = rate;
    s.counts = {};
    s.frames = 0;
}

void Analyzer::reset() {
    State& s = *state_;
    s.levels.reset();
    s.loudness.reset();
    s.truePeak.reset();
    s.bands.reset();
    s.counts = {};
    s.frames = 0;
}

void Analyzer::add(const float* interleaved, std::size_t frames) {
    State& s = *state_;
    s.frames += frames;
    while (frames > 0) {
        const std::size_t n = std::min(frames, kChunkFrames);
        float* clean = s.chunk.data();
        cleanSamples(interleaved, clean, 2 * n, s.counts);
        s.levels.add(clean, n);
        s.loudness.add(clean, n);
        s.truePeak.add(clean, n);
        s.bands.add(clean, n);
        interleaved += 2 * n;
        frames -= n;
    }
}

Snapshot Analyzer::snapshot() const {
    const State& s = *state_;
    Snapshot out;
    out.rate = s.rate;
    out.seconds = static_cast<double>(s.frames) / s.rate;

    const Levels::Figures lv = s.levels.figures();
    for (std::size_t c = 0; c < kChannels; ++c) {
        out.peak[c] = level(amplitudeDb(lv.peak[c]));
        out.peakHold[c] = level(amplitudeDb(lv.peakHold[c]));
        out.rms[c] = level(powerDb(lv.meanSquare[c]));
    }
    const bool leftSilent = silent(out.rms[0]), rightSilent = silent(out.rms[1]);
    if (leftSilent && rightSilent) {
        out.correlation = NAN;
        out.width = NAN;
    } else {
        // One silent channel is related to nothing.
        out.correlation =
            leftSilent || rightSilent ? 0.0 : std::clamp(lv.sumLR / std::sqrt(lv.sumLL * lv.sumRR), -1.0, 1.0);
        // mid = (l + r) / 2, side = (l - r) / 2: their energies need no more sums.
        const double mid = lv.sumLL + lv.sumRR + 2 * lv.sumLR, side = lv.sumLL + lv.sumRR - 2 * lv.sumLR;
        out.width = std::clamp(side / std::max(mid + side, 1e-300), 0.0, 1.0);
    }

    const Loudness::Figures ld = s.loudness.figures();
    out.momentary = maybe(ld.momentary).value_or(NAN);
    out.shortTerm = maybe(ld.shortTerm).value_or(NAN);
    out.integrated = maybe(ld.integrated).value_or(NAN);
    out.range = ld.range.value_or(NAN);
    out.maxMomentary = maybe(ld.maxMomentary);
    out.maxShortTerm = maybe(ld.maxShortTerm);
    const std::array<float, 2> tp = s.truePeak.peaks();
    for (std::size_t c = 0; c < kChannels; ++c) {
        out.truePeak[c] = level(amplitudeDb(tp[c]));
        out.maxTruePeak[c] = maybe(out.truePeak[c]);
        out.maxPeak[c] = maybe(amplitudeDb(s.counts.highest[c]));
        out.overs[c] = s.counts.overs[c];
        out.invalid[c] = s.counts.invalid[c];
    }

    out.bands = s.bands.bands();
    return out;
}

}  // namespace quenvar::analysis
