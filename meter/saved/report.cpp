/*
 * Draws the end-of-run loudness report with cairo and writes it to a file created exclusively.
 * writeReport() opens the descriptor and picks an SVG or PDF stream surface, or an in-memory image
 * for PNG. It then hands the surface to draw(), which lays out the loudness plot from History's
 * points, two true-peak bars against the ceiling and a table built from ReportFigures.
 * reportFigures() fills those figures from an analysis::Snapshot and turns each absent value into
 * NaN, which the drawing shows as a dash or leaves out. If anything fails, the partial file is
 * removed.
 */
#include "saved/report.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace quenvar::meter {

namespace {

constexpr double kWidth = 1000, kHeight = 700;  // points (PDF), pixels (PNG, SVG)

struct Colour {
    double r, g, b;
};
// The colours a reader (and the report's test) tells the curves by.
constexpr Colour kMomentary{1.0, 0.6, 0.0}, kShortTerm{0.0, 0.3, 0.8}, kIntegrated{0.5, 0.0, 0.6},
    kTarget{0.0, 0.6, 0.2}, kCeiling{0.85, 0.0, 0.0}, kBand{0.0, 0.3, 0.8}, kInk{0.1, 0.1, 0.1},
    kGrid{0.85, 0.85, 0.85};

// True only when s is longer than the tail, so a bare ".svg" is not a report name.
bool endsWith(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() > n && s.compare(s.size() - n, n, tail) == 0;
}

std::string figure(double value, const char* unit, int decimals = 1) {
    // NaN or infinity prints an em dash, which is how the table and bar labels show a blank.
    if (!std::isfinite(value)) return "\u2014";
    char text[48];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
    return text;
}

// Written into an open descriptor (created exclusively, never through a symlink).
cairo_status_t writeTo(void* closure, const unsigned char* data, unsigned int length) {
    const int fd = *static_cast<int*>(closure);
    // write() may take only part of the buffer: the loop moves past what was written and retries
    // on EINTR until every byte is out.
    while (length > 0) {
        const ssize_t wrote = write(fd, data, length);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        data += wrote;
        length -= unsigned(wrote);
    }
    return CAIRO_STATUS_SUCCESS;
}

void setColour(cairo_t* cr, Colour c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

void say(cairo_t* cr, double x, double y, const std::string& text, double size, bool bold = false, Colour c = kInk) {
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    setColour(cr, c);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
}

void draw(cairo_t* cr, const History& history, const ReportFigures& f) {
    // Paints the whole page white first; the PNG's RGB24 image has no transparency to show
    // through.
    setColour(cr, {1, 1, 1});
    cairo_paint(cr);
    say(cr, 40, 40, "Loudness report: " + f.source, 20, true);
    char duration[64];
    std::snprintf(duration, sizeof duration, "%.1f s of audio", f.seconds);
    say(cr, 40, 62, f.date + "   " + duration + "   EBU R 128 (ITU-R BS.1770)", 12);

    // The loudness plot: time across, LUFS up.
    const double left = 80, top = 90, width = 620, height = 380;
    // The top of the scale is 3 LU above the loudest finite value, rounded up to a multiple of 5
    // and kept within -10..10: a max momentary of -3.2 gives ceil(-0.04)*5 = 0, and -14 gives
    // ceil(-2.2)*5 = -10.
    double high = -10, low = -50;
    for (double v : {f.maxMomentary, f.maxShortTerm, f.integrated})
        if (std::isfinite(v)) high = std::max(high, std::ceil((v + 3) / 5) * 5);
    high = std::min(high, 10.0);
    // At least one second, so x() never divides by zero for an empty or very short programme.
    const double span = std::max(f.seconds, 1.0);
    const auto x = [&](double t) { return left + width * std::clamp(t / span, 0.0, 1.0); };
    // Values are clamped into low..high, so a quiet stretch sits on the bottom edge instead of
    // leaving the plot.
    const auto y = [&](double lufs) { return top + height * (high - std::clamp(lufs, low, high)) / (high - low); };
    cairo_set_line_width(cr, 1);
    for (double l = low; l <= high + 1e-9; l += 5) {
        setColour(cr, kGrid);
        cairo_move_to(cr, left, y(l));
        cairo_line_to(cr, left + width, y(l));
        cairo_stroke(cr);
        char label[16];
        std::snprintf(label, sizeof label, "%.0f", l);
        say(cr, left - 30, y(l) + 4, label, 10);
    }
    say(cr, left - 70, top - 10, "LUFS", 10);
    for (int k = 0; k <= 10; ++k) {
        const double t = span * k / 10;
        char label[24];
        // From two minutes on, ticks read minutes:seconds: a 300 s programme gets a tick every 30
        // s, and the first after zero reads 0:30.
        if (span >= 120) std::snprintf(label, sizeof label, "%d:%02d", int(t) / 60, int(t) % 60);
        else std::snprintf(label, sizeof label, "%.0f s", t);
        say(cr, x(t) - 10, top + height + 16, label, 10);
    }
    // The loudness range's band.
    double bandLow, bandHigh;
    // Drawn only when the history can give a band; its faint fill lies under the lines drawn next.
    if (history.rangeBand(bandLow, bandHigh)) {
        setColour(cr, kBand, 0.12);
        cairo_rectangle(cr, left, y(bandHigh), width, y(bandLow) - y(bandHigh));
        cairo_fill(cr);
    }
    // Target and integrated.
    const double dashes[] = {6, 4};
    cairo_set_line_width(cr, 1.5);
    setColour(cr, kTarget);
    cairo_set_dash(cr, dashes, 2, 0);
    cairo_move_to(cr, left, y(f.target));
    cairo_line_to(cr, left + width, y(f.target));
    cairo_stroke(cr);
    // An empty dash array returns to solid lines for everything drawn later.
    cairo_set_dash(cr, nullptr, 0, 0);
    if (std::isfinite(f.integrated)) {
        setColour(cr, kIntegrated);
        cairo_move_to(cr, left, y(f.integrated));
        cairo_line_to(cr, left + width, y(f.integrated));
        cairo_stroke(cr);
    }
    // The curves; a blank breaks them.
    const auto curve = [&](double History::Point::*value, Colour c, double lineWidth) {
        setColour(cr, c);
        cairo_set_line_width(cr, lineWidth);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        bool drawing = false;
        for (const auto& p : history.points()) {
            const double v = p.*value;
            if (!std::isfinite(v)) {
                drawing = false;
                continue;
            }
            if (drawing) cairo_line_to(cr, x(p.t), y(v));
            else cairo_move_to(cr, x(p.t), y(v));
            drawing = true;
        }
        cairo_stroke(cr);
    };
    curve(&History::Point::momentary, kMomentary, 0.8);
    // Short-term comes second and thicker, so it lies over the momentary curve.
    curve(&History::Point::shortTerm, kShortTerm, 1.8);
    setColour(cr, kInk);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, left, top, width, height);
    cairo_stroke(cr);
    // Legend.
    const double ly = top + height + 40;
    const auto key = [&](double at, Colour c, const std::string& text, bool dashed = false) {
        setColour(cr, c);
        cairo_set_line_width(cr, 2);
        if (dashed) cairo_set_dash(cr, dashes, 2, 0);
        cairo_move_to(cr, at, ly - 4);
        cairo_line_to(cr, at + 24, ly - 4);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
        say(cr, at + 30, ly, text, 11);
    };
    key(left, kMomentary, "momentary");
    key(left + 120, kShortTerm, "short-term");
    key(left + 240, kIntegrated, "integrated");
    key(left + 360, kTarget, "target " + figure(f.target, "LUFS"), true);
    setColour(cr, kBand, 0.25);
    cairo_rectangle(cr, left + 520, ly - 10, 24, 10);
    cairo_fill(cr);
    say(cr, left + 550, ly, "loudness range", 11);

    // True-peak maxima against the ceiling: two bars, -20 … +3 dBTP.
    const double bx = 760, by = top, bh = height, bw = 40;
    const double tpLow = -20, tpHigh = 3;
    // Maps -20..+3 dBTP onto the bar height, clamped: 0 dBTP sits 3/23 of the way down, about 49.6
    // units below by.
    const auto ty = [&](double db) { return by + bh * (tpHigh - std::clamp(db, tpLow, tpHigh)) / (tpHigh - tpLow); };
    say(cr, bx - 10, by - 10, "True peak (dBTP)", 11, true);
    for (double db : {-20.0, -15.0, -10.0, -5.0, 0.0, 3.0}) {
        char label[16];
        std::snprintf(label, sizeof label, "%+.0f", db);
        say(cr, bx - 34, ty(db) + 4, db == 0 ? "0" : label, 10);
    }
    for (int ch = 0; ch < 2; ++ch) {
        const double at = bx + ch * (bw + 30);
        setColour(cr, kGrid);
        cairo_rectangle(cr, at, by, bw, bh);
        cairo_fill(cr);
        const double tp = f.maxTruePeak[std::size_t(ch)];
        if (std::isfinite(tp)) {
            // The bar turns red only when strictly above the ceiling; a peak equal to it keeps the
            // short-term colour.
            setColour(cr, tp > f.ceiling ? kCeiling : kShortTerm);
            cairo_rectangle(cr, at, ty(tp), bw, by + bh - ty(tp));
            cairo_fill(cr);
        }
        say(cr, at + 14, by + bh + 16, ch == 0 ? "L" : "R", 11, true);
        say(cr, at, by + bh + 32, figure(tp, "", 1), 11);
        const double overs = f.overs[std::size_t(ch)];
        if (std::isfinite(overs) && overs > 0) {
            // Overs marked: a red flag on top of the bar.
            setColour(cr, kCeiling);
            cairo_move_to(cr, at, by - 2);
            cairo_line_to(cr, at + bw, by - 2);
            cairo_line_to(cr, at + bw / 2, by + 10);
            cairo_close_path(cr);
            cairo_fill(cr);
        }
    }
    setColour(cr, kCeiling);
    cairo_set_line_width(cr, 2);
    cairo_move_to(cr, bx - 8, ty(f.ceiling));
    // The ceiling line spans both bars and reaches 8 units past the second, which ends at bx +
    // 2*bw + 30.
    cairo_line_to(cr, bx + 2 * bw + 38, ty(f.ceiling));
    cairo_stroke(cr);
    say(cr, bx + 2 * bw + 42, ty(f.ceiling) + 4, "ceiling", 10, false, kCeiling);

    // The figures.
    const auto overs = [&](int ch) {
        const double v = f.overs[std::size_t(ch)];
        return std::isfinite(v) ? std::to_string((long long)v) : std::string("\u2014");
    };
    // Each row pairs a bold label with its figure; the L figures take an empty unit and so end in
    // a space, giving "-1.2 / -0.8 dBTP".
    const std::vector<std::pair<std::string, std::string>> rows{
        {"Integrated", figure(f.integrated, "LUFS")},
        {"Loudness range", figure(f.range, "LU")},
        {"Max momentary", figure(f.maxMomentary, "LUFS")},
        {"Max short-term", figure(f.maxShortTerm, "LUFS")},
        {"Max true peak L / R", figure(f.maxTruePeak[0], "") + "/ " + figure(f.maxTruePeak[1], "dBTP")},
        {"Max sample peak L / R", figure(f.maxPeak[0], "") + "/ " + figure(f.maxPeak[1], "dBFS")},
        {"Overs L / R", overs(0) + " / " + overs(1)},
        {"Ceiling / target", figure(f.ceiling, "dBTP") + " / " + figure(f.target, "LUFS")},
    };
    double ry = ly + 30;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows 0 to 3 fill the left column and rows 4 to 7 the right; i % 4 restarts each column
        // at ry.
        const double cx = i < 4 ? 80 : 520;
        const double row = ry + 18 * double(i % 4);
        say(cr, cx, row, rows[i].first, 12, true);
        // Only the Overs row turns red, and only when either channel counted at least one over.
        const bool over = rows[i].first.rfind("Overs", 0) == 0 && ((std::isfinite(f.overs[0]) && f.overs[0] > 0) ||
                                                                   (std::isfinite(f.overs[1]) && f.overs[1] > 0));
        say(cr, cx + 190, row, rows[i].second, 12, false, over ? kCeiling : kInk);
    }
}

}  // namespace

bool isReportName(const std::string& path) {
    return endsWith(path, ".svg") || endsWith(path, ".png") || endsWith(path, ".pdf");
}

std::string reportDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
    return text;
}

ReportFigures reportFigures(const analysis::Snapshot& s, double seconds, const std::string& source, double ceiling) {
    const auto value = [](const std::optional<double>& v) { return v ? *v : NAN; };
    ReportFigures f;
    f.source = source;
    f.date = reportDate();
    f.seconds = seconds;
    // integrated and range are copied as they are; overs become finite doubles, so a report built
    // here always counts them, and target keeps its default of -23 LUFS.
    f.integrated = s.integrated;
    f.range = s.range;
    f.maxMomentary = value(s.maxMomentary);
    f.maxShortTerm = value(s.maxShortTerm);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        f.maxTruePeak[ch] = value(s.maxTruePeak[ch]);
        f.maxPeak[ch] = value(s.maxPeak[ch]);
        f.overs[ch] = double(s.overs[ch]);
    }
    f.ceiling = ceiling;
    return f;
}

void writeReport(const std::string& path, const History& history, const ReportFigures& figures) {
    // O_EXCL with O_NOFOLLOW: an existing file or a symlink at path makes this fail instead of
    // being overwritten or followed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error(errno == EEXIST ? path + " exists: the report is not written over it"
                                                 : "cannot create " + path + ": " + std::strerror(errno));
    }
    cairo_surface_t* surface = nullptr;
    // SVG and PDF stream through writeTo() as cairo produces output; PNG is drawn in memory and
    // encoded after drawing.
    if (endsWith(path, ".svg")) surface = cairo_svg_surface_create_for_stream(writeTo, &fd, kWidth, kHeight);
    else if (endsWith(path, ".pdf")) surface = cairo_pdf_surface_create_for_stream(writeTo, &fd, kWidth, kHeight);
    else surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(kWidth), int(kHeight));
    cairo_t* cr = cairo_create(surface);
    draw(cr, history, figures);
    cairo_destroy(cr);
    // Pending drawing is flushed before the PNG is encoded from the surface's pixels.
    cairo_surface_flush(surface);
    cairo_status_t status = CAIRO_STATUS_SUCCESS;
    if (endsWith(path, ".png")) status = cairo_surface_write_to_png_stream(surface, writeTo, &fd);
    // Finishing emits what an SVG or PDF stream still holds, so any error it meets shows in the
    // status read next.
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    // The font caches cairo and fontconfig keep for the process: let go once
    // the report is drawn (a report is the meter's last act).
    cairo_debug_reset_static_data();
    FcFini();
    // close() can report a write error the system deferred, so its result counts too.
    const bool closed = close(fd) == 0;
    if (status != CAIRO_STATUS_SUCCESS || !closed) {
        // A failed report leaves no partial file behind.
        unlink(path.c_str());
        throw std::runtime_error(
            "cannot write " + path + ": " +
            (status != CAIRO_STATUS_SUCCESS ? cairo_status_to_string(status) : std::strerror(errno)));
    }
}

}  // namespace quenvar::meter
