// The programme's loudness over time: momentary and short-term every 100 ms
// of audio, for the loudness report and the screen's strip. Memory stays
// bounded for a session of many hours: past kMostPoints, every other point
// is let go and the step doubles.
#pragma once

#include <cstddef>
#include <vector>

namespace quenvar::meter {

class History {
public:
    struct Point {
        double t;          // seconds of audio
        double momentary;  // LUFS; NaN: a blank
        double shortTerm;  // LUFS; NaN: a blank
    };
    static constexpr std::size_t kMostPoints = 1 << 16;

    // A point every 100 ms of audio (every `step` points are kept).
    void add(const Point& p);
    void clear();
    const std::vector<Point>& points() const { return points_; }
    // The short-term loudness of the last `seconds` (for the screen's strip),
    // oldest first, one value per 100 ms, whatever was let go for the report.
    const std::vector<double>& recentShortTerm() const { return recent_; }

    // The loudness range's band from the short-term values (EBU Tech 3342:
    // gated at -70 LUFS and 20 LU under their mean, 10th to 95th
    // percentile); false while there is none.
    bool rangeBand(double& low, double& high) const;

private:
    static constexpr std::size_t kRecent = 600;  // a minute
    std::vector<Point> points_;
    std::vector<double> recent_;
    std::vector<double> shortTerms_;  // every short-term value that passed the absolute gate, for the band
    std::size_t step_ = 1, skipped_ = 0;
};

}  // namespace quenvar::meter
