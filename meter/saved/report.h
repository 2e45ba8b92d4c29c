// The loudness report (--report FILE.svg|.png|.pdf, drawn with cairo): the
// programme's momentary and short-term loudness over time, the integrated
// value and the target, the loudness range's band, the true-peak maxima
// against the ceiling, overs, the source and the date, and the figures as a
// table.
#pragma once

#include <array>
#include <cmath>
#include <string>

#include "analysis/analysis.h"
#include "metering/history.h"

namespace quenvar::meter {

struct ReportFigures {
    std::string source;  // the file's or the capture's name
    std::string date;    // when the report was made
    double seconds = 0;  // of audio
    double integrated = NAN, range = NAN, maxMomentary = NAN, maxShortTerm = NAN;
    std::array<double, 2> maxTruePeak{NAN, NAN}, maxPeak{NAN, NAN};
    std::array<double, 2> overs{NAN, NAN};  // samples beyond full scale; NaN: not counted
    double ceiling = -1.0;                  // dBTP
    double target = -23.0;                  // LUFS
};

// The report's kinds, by the file name's ending: true for .svg, .png, .pdf.
bool isReportName(const std::string& path);

// Writes the report (mode 0600, over nothing: the file must not exist).
// Throws std::runtime_error with what went wrong.
void writeReport(const std::string& path, const History& history, const ReportFigures& figures);

// The local date and time, for a report.
std::string reportDate();

// The report's figures from the analysis at the end (dated now).
ReportFigures reportFigures(const analysis::Snapshot& s, double seconds, const std::string& source, double ceiling);

}  // namespace quenvar::meter
