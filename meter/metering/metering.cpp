#include "metering/metering.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>

namespace quenvar::meter {

namespace {

constexpr std::size_t kMostWaitingFloats = 2 * 768000 * 4;  // a few seconds at most

nlohmann::json number(double value, int decimals) {
    if (!std::isfinite(value)) return nullptr;
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}
nlohmann::json number(const std::optional<double>& value, int decimals) {
    return value ? number(*value, decimals) : nlohmann::json(nullptr);
}
nlohmann::json peak(double value) {
    if (!std::isfinite(value)) return nullptr;
    return roundUp(value, 2);
}
nlohmann::json peak(const std::optional<double>& value) { return value ? peak(*value) : nlohmann::json(nullptr); }

}  // namespace

void Metering::start(unsigned rate) {
    if (analyzer_ && analyzer_->rate() == rate) return;
    if (analyzer_) {
        secondsBefore_ = seconds_;
        analyzer_->setRate(rate);
    } else {
        analyzer_.emplace(rate);
    }
    frames_ = 0;
    framesToTick_ = std::size_t(std::lround(rate * kTickSeconds));
    if (!waiting_.empty()) {
        std::vector<float> frames;
        frames.swap(waiting_);
        analyse(frames, {});
    }
}

void Metering::reset() {
    analyzer_.reset();
    waiting_.clear();
    frames_ = 0;
    secondsBefore_ = seconds_ = 0;
}

void Metering::feed(std::span<const float> interleaved, const Tick& tick) {
    if (!analyzer_) {
        if (waiting_.size() + interleaved.size() <= kMostWaitingFloats)
            waiting_.insert(waiting_.end(), interleaved.begin(), interleaved.end());
        return;
    }
    analyse(interleaved, tick);
}

void Metering::analyse(std::span<const float> interleaved, const Tick& tick) {
    std::size_t frames = interleaved.size() / 2;
    const float* data = interleaved.data();
    const double rate = analyzer_->rate();
    while (frames > 0) {
        // Up to the next tick.
        const std::size_t untilTick = framesToTick_ - frames_ % framesToTick_;
        const std::size_t take = std::min(frames, untilTick);
        analyzer_->add(data, take);
        data += 2 * take;
        frames -= take;
        frames_ += take;
        seconds_ = secondsBefore_ + double(frames_) / rate;
        if (frames_ % framesToTick_ == 0 && tick) tick(seconds_);
    }
}

std::string level(double value, int decimals) {
    if (!std::isfinite(value)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double roundUp(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // The scaled value's own rounding (a hair over a whole number) is not a
    // step up.
    return std::ceil(value * scale - 1e-6) / scale + 0.0;
}

std::string peakLevel(double value, int decimals) {
    return std::isfinite(value) ? level(roundUp(value, decimals), decimals) : "-";
}
std::string peakLevel(const std::optional<double>& value, int decimals) {
    return value ? peakLevel(*value, decimals) : "-";
}

bool overCeiling(const analysis::Snapshot& s, double ceiling) {
    for (const auto& tp : s.maxTruePeak)
        if (tp && roundUp(*tp, 2) > ceiling + 1e-9) return true;
    return false;
}

std::string jsonLine(const analysis::Snapshot& s, double seconds, bool muted, const LineOptions& options) {
    using nlohmann::json;
    json bands = json::array();
    for (const auto& band : s.bands) bands.push_back({{"hz", band.hz}, {"db", number(band.db, 1)}});
    json line{
        {"t", number(seconds, 3)},
        {"peak", {number(s.peak[0], 2), number(s.peak[1], 2)}},
        {"rms", {number(s.rms[0], 2), number(s.rms[1], 2)}},
        {"truePeak", {peak(s.truePeak[0]), peak(s.truePeak[1])}},
        {"maxPeak", {peak(s.maxPeak[0]), peak(s.maxPeak[1])}},
        {"maxTruePeak", {peak(s.maxTruePeak[0]), peak(s.maxTruePeak[1])}},
        {"overs", {s.overs[0], s.overs[1]}},
        {"invalid", {s.invalid[0], s.invalid[1]}},
        {"overCeiling", overCeiling(s, options.ceiling)},
        {"momentary", number(s.momentary, 2)},
        {"shortTerm", number(s.shortTerm, 2)},
        {"maxMomentary", number(s.maxMomentary, 2)},
        {"maxShortTerm", number(s.maxShortTerm, 2)},
        {"integrated", number(s.integrated, 2)},
        {"range", number(s.range, 2)},
        {"correlation", number(s.correlation, 3)},
        {"width", number(s.width, 3)},
        {"bands", bands},
        {"muted", muted},
    };
    if (options.final) line["final"] = true;
    return line.dump();
}

std::string plainLine(const analysis::Snapshot& s, double seconds, bool muted, const LineOptions& options) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "t %.1f s  peak %s/%s dBFS  rms %s/%s dBFS  true peak %s/%s dBTP  M %s  S %s  I %s LUFS  "
                  "LRA %s LU  corr %s  width %s  max peak %s/%s dBFS  max true peak %s/%s dBTP%s  overs %llu/%llu  "
                  "max M %s  max S %s LUFS%s%s",
                  seconds, level(s.peak[0]).c_str(), level(s.peak[1]).c_str(), level(s.rms[0]).c_str(),
                  level(s.rms[1]).c_str(), peakLevel(s.truePeak[0]).c_str(), peakLevel(s.truePeak[1]).c_str(),
                  level(s.momentary).c_str(), level(s.shortTerm).c_str(), level(s.integrated).c_str(),
                  level(s.range).c_str(), level(s.correlation, 2).c_str(), level(s.width, 2).c_str(),
                  peakLevel(s.maxPeak[0]).c_str(), peakLevel(s.maxPeak[1]).c_str(), peakLevel(s.maxTruePeak[0]).c_str(),
                  peakLevel(s.maxTruePeak[1]).c_str(), overCeiling(s, options.ceiling) ? " (over the ceiling)" : "",
                  static_cast<unsigned long long>(s.overs[0]), static_cast<unsigned long long>(s.overs[1]),
                  level(s.maxMomentary.value_or(NAN)).c_str(), level(s.maxShortTerm.value_or(NAN)).c_str(),
                  s.invalid[0] + s.invalid[1] > 0
                      ? ("  invalid " + std::to_string(s.invalid[0]) + "/" + std::to_string(s.invalid[1])).c_str()
                      : "",
                  muted ? "  muted" : "");
    return text;
}

}  // namespace quenvar::meter
