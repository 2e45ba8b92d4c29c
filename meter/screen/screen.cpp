#include "screen/screen.h"

#include <curses.h>
#include <locale.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "metering/metering.h"
#include "screen/terminal_text.h"

namespace quenvar::meter {

namespace {

termios savedMode;
volatile sig_atomic_t haveSavedMode = 0;

enum Colour : short { kGreen = 1, kYellow, kRed, kCyan, kDim };

constexpr int kMinCols = 80, kMinRows = 24;
constexpr double kFloorDb = -60.0;      // left end of the level and loudness bars
constexpr double kBandFloorDb = -40.0;  // bottom of the tonal-balance bars

// Where a value falls on a bar of `width` cells from `low` to `high`.
int cells(double value, double low, double high, int width) {
    if (!std::isfinite(value)) return 0;
    const double share = std::clamp((value - low) / (high - low), 0.0, 1.0);
    return int(std::lround(share * width));
}

Colour levelColour(double db) { return db >= -6.0 ? kRed : db >= -18.0 ? kYellow : kGreen; }

bool wide = false;  // the locale is UTF-8: text shown with its own characters

// Text (UTF-8) from `col` to the right edge at most.
void text(int row, int col, const std::string& s, attr_t attr = A_NORMAL) {
    attron(attr);
    if (wide) mvaddwstr(row, col, wideFitting(s, std::max(0, COLS - col)).c_str());
    else mvaddnstr(row, col, asciiFallback(s).c_str(), std::max(0, COLS - col));
    attroff(attr);
}

// A figure, or a dash for a blank (nothing measured yet, or silence).
std::string figure(double value, int decimals = 1) {
    return std::isfinite(value) ? level(value, decimals) : std::string(wide ? "\u2014" : "-");
}

// A horizontal bar of dB values, coloured by level, with a marker at `hold`.
void levelBar(int row, int col, int width, double value, double hold, double low, double high) {
    const int filled = cells(value, low, high, width);
    for (int i = 0; i < width; ++i) {
        const double db = low + (high - low) * (i + 0.5) / width;
        if (i < filled) {
            attron(COLOR_PAIR(levelColour(db)));
            mvaddch(row, col + i, '#');
            attroff(COLOR_PAIR(levelColour(db)));
        } else {
            attron(COLOR_PAIR(kDim));
            mvaddch(row, col + i, '.');
            attroff(COLOR_PAIR(kDim));
        }
    }
    if (std::isfinite(hold)) {
        const int at = std::min(width - 1, std::max(0, cells(hold, low, high, width) - 1));
        attron(A_BOLD);
        mvaddch(row, col + at, '|');
        attroff(A_BOLD);
    }
}

void correlationBar(int row, int col, int width, double value) {
    for (int i = 0; i < width; ++i) mvaddch(row, col + i, i == width / 2 ? '|' : '-');
    if (std::isfinite(value)) {
        const int at = std::min(width - 1, cells(value, -1.0, 1.0, width - 1));
        const Colour c = value < 0 ? kRed : value < 0.5 ? kYellow : kGreen;
        attron(COLOR_PAIR(c) | A_BOLD);
        mvaddch(row, col + at, '*');
        attroff(COLOR_PAIR(c) | A_BOLD);
    }
}

// A peak rounded up (never shown lower than measured), or a dash.
std::string peakFigure(double value) { return std::isfinite(value) ? peakLevel(value, 1) : figure(value); }
std::string peakFigure(const std::optional<double>& value) { return value ? peakFigure(*value) : figure(NAN); }
std::string figure(const std::optional<double>& value) { return value ? figure(*value) : figure(NAN); }

// The last minute of short-term loudness as a strip of `width` cells, each
// the loudest 100 ms value of its share of the minute: eight heights from
// -50 to -5 LUFS (ASCII: digits 1 to 8), a dash where there is none yet.
void historyStrip(int row, int col, int width, const std::vector<double>& recent) {
    static const wchar_t* const kBlocks = L"\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588";
    constexpr std::size_t kMinute = 600;
    const std::size_t missing = kMinute - std::min(kMinute, recent.size());
    for (int i = 0; i < width; ++i) {
        const std::size_t from = std::size_t(i) * kMinute / std::size_t(width);
        const std::size_t to = std::max(from + 1, std::size_t(i + 1) * kMinute / std::size_t(width));
        double loudest = NAN;
        for (std::size_t k = from; k < to; ++k)
            if (k >= missing && std::isfinite(recent[k - missing]) && !(recent[k - missing] <= loudest))
                loudest = recent[k - missing];
        if (!std::isfinite(loudest)) {
            attron(COLOR_PAIR(kDim));
            if (wide) mvaddwstr(row, col + i, L"\u2014");
            else mvaddch(row, col + i, '-');
            attroff(COLOR_PAIR(kDim));
            continue;
        }
        const int level = std::clamp(int((loudest + 50.0) / 45.0 * 8.0), 0, 7);
        const Colour c = loudest >= -9.0 ? kRed : loudest >= -18.0 ? kYellow : kGreen;
        attron(COLOR_PAIR(c));
        if (wide) {
            const wchar_t cell[2] = {kBlocks[level], 0};
            mvaddwstr(row, col + i, cell);
        } else {
            mvaddch(row, col + i, chtype('1' + level));
        }
        attroff(COLOR_PAIR(c));
    }
}

std::string hz(double centre) {
    if (centre >= 1000) return std::to_string(int(centre / 1000)) + "k";
    return centre == 31.5 ? "31" : std::to_string(int(centre));
}

}  // namespace

void restoreTerminalFromSignal() {
    if (!haveSavedMode) return;
    static const char reset[] = "\033[0m\033[?25h\033[?1049l\r\n";
    ssize_t ignored = write(STDOUT_FILENO, reset, sizeof reset - 1);
    (void)ignored;
    tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
}

Screen::Screen() {
    if (tcgetattr(STDIN_FILENO, &savedMode) == 0) haveSavedMode = 1;
    // The wide-character curses shows names whole ("Haut-parleurs intégrés")
    // in a UTF-8 locale; elsewhere text is shown in plain ASCII.
    setlocale(LC_ALL, "");
    wide = utf8Locale();
    initscr();
    cbreak();
    noecho();
    nodelay(stdscr, TRUE);
    keypad(stdscr, TRUE);
    curs_set(0);
    if (has_colors()) {
        start_color();
        use_default_colors();
        init_pair(kGreen, COLOR_GREEN, -1);
        init_pair(kYellow, COLOR_YELLOW, -1);
        init_pair(kRed, COLOR_RED, -1);
        init_pair(kCyan, COLOR_CYAN, -1);
        init_pair(kDim, COLOR_BLUE, -1);
    }
}

Screen::~Screen() {
    endwin();
    haveSavedMode = 0;
}

int Screen::key() {
    const int k = getch();
    // ncurses takes the new size itself; the next draw lays it out again.
    if (k == KEY_RESIZE) return -1;
    return k == ERR ? -1 : k;
}

void Screen::draw(const analysis::Snapshot& s, const CaptureState& st, const std::vector<double>& recent) {
    erase();  // the next refresh() sends only what changed: no flicker
    if (COLS < kMinCols || LINES < kMinRows) {
        text(0, 0,
             "quenvar-meter: the terminal is " + std::to_string(COLS) + "x" + std::to_string(LINES) +
                 "; it needs 80x24.");
        text(1, 0, "q quits");
        refresh();
        return;
    }
    // Header: what is captured.
    std::string head = "quenvar-meter  " + (st.target.empty() ? std::string("(no capture yet)") : st.target);
    if (!st.mode.empty()) {
        char format[96];
        std::snprintf(format, sizeof format, "  %s  %.0f Hz  %d ch  pair %d", st.mode.c_str(), st.rate, st.channels,
                      st.pair);
        head += format;
    }
    if (!st.output.empty()) head += "  > " + st.output;
    text(0, 0, head, A_BOLD);
    if (st.muted) text(0, COLS - 7, " muted ", A_REVERSE | A_BOLD | COLOR_PAIR(kRed));

    const int labelWidth = 13, figureWidth = 18;
    const int barWidth = COLS - labelWidth - figureWidth;
    const int figures = labelWidth + barWidth + 1;
    int row = 2;
    const char* side[2] = {"L", "R"};
    for (int ch = 0; ch < 2; ++ch, ++row) {
        text(row, 0, std::string("Peak     ") + side[ch]);
        levelBar(row, labelWidth, barWidth, s.peak[ch], s.peakHold[ch], kFloorDb, 0.0);
        text(row, figures, figure(s.peak[ch]) + " dBFS");
    }
    for (int ch = 0; ch < 2; ++ch, ++row) {
        text(row, 0, std::string("RMS      ") + side[ch]);
        levelBar(row, labelWidth, barWidth, s.rms[ch], NAN, kFloorDb, 0.0);
        text(row, figures, figure(s.rms[ch]) + " dBFS");
    }
    const bool over = overCeiling(s, st.ceiling);
    text(row++, 0,
         "True peak  L " + peakFigure(s.truePeak[0]) + "  R " + peakFigure(s.truePeak[1]) + " dBTP     peak hold  L " +
             figure(s.peakHold[0]) + "  R " + figure(s.peakHold[1]) + " dBFS",
         over ? A_BOLD | COLOR_PAIR(kRed) : A_NORMAL);
    // The programme's maxima since the start (or r).
    text(row++, 0,
         "Max  peak " + peakFigure(s.maxPeak[0]) + "/" + peakFigure(s.maxPeak[1]) + " dBFS  true peak " +
             peakFigure(s.maxTruePeak[0]) + "/" + peakFigure(s.maxTruePeak[1]) + " dBTP (ceiling " + level(st.ceiling) +
             ")  overs " + std::to_string(s.overs[0]) + "/" + std::to_string(s.overs[1]),
         over || s.overs[0] || s.overs[1] ? A_BOLD | COLOR_PAIR(kRed) : A_NORMAL);
    text(row, 0, "Momentary");
    levelBar(row, labelWidth, barWidth, s.momentary, NAN, kFloorDb, 0.0);
    text(row++, figures, figure(s.momentary) + " LUFS");
    text(row, 0, "Short-term");
    levelBar(row, labelWidth, barWidth, s.shortTerm, NAN, kFloorDb, 0.0);
    text(row++, figures, figure(s.shortTerm) + " LUFS");
    text(row++, 0,
         "Integrated   " + figure(s.integrated) + " LUFS     Range " + figure(s.range) + " LU     max M " +
             figure(s.maxMomentary) + "  S " + figure(s.maxShortTerm) + " LUFS",
         A_BOLD);
    // Short-term loudness over the last minute, a cell per second (newest right).
    text(row, 0, "Last minute");
    historyStrip(row, labelWidth, barWidth, recent);
    text(row++, figures, "-60 s .. now");
    text(row, 0, "Correlation");
    correlationBar(row, labelWidth, barWidth, s.correlation);
    char phase[64];
    if (std::isfinite(s.correlation)) std::snprintf(phase, sizeof phase, "%+.2f", s.correlation);
    else std::snprintf(phase, sizeof phase, "-");
    text(row++, figures, std::string(phase) + "  width " + figure(s.width, 2));
    ++row;

    // Tonal balance: what is left of the screen, less the three rows below.
    text(row++, 0, "Tonal balance (dB to the total)");
    const int bottom = LINES - 4;
    const int barRows = std::max(2, bottom - row - 2);
    const int column = std::max(6, std::min(10, (COLS - 4) / int(analysis::kBandCount)));
    for (std::size_t b = 0; b < analysis::kBandCount; ++b) {
        const int col = 4 + int(b) * column;
        const int filled = cells(s.bands[b].db, kBandFloorDb, 0.0, barRows);
        for (int r = 0; r < barRows; ++r) {
            const bool on = r < filled;
            attron(on ? COLOR_PAIR(kCyan) : COLOR_PAIR(kDim));
            for (int c = 0; c < column - 2; ++c) mvaddch(row + barRows - 1 - r, col + c, on ? '#' : '.');
            attroff(on ? COLOR_PAIR(kCyan) : COLOR_PAIR(kDim));
        }
        text(row + barRows, col, hz(s.bands[b].hz));
        text(row + barRows + 1, col, figure(s.bands[b].db));
    }

    std::string state = "Capture: " + st.phase;
    if (!st.recording.empty()) state += "   recording " + st.recording;
    if (!st.lastDiag.empty()) state += "   last diag: " + st.lastDiag;
    text(LINES - 4, 0, state);
    if (!st.message.empty()) text(LINES - 3, 0, st.message, A_BOLD | COLOR_PAIR(kYellow));
    if (!st.advice.empty()) text(LINES - 2, 0, st.advice, COLOR_PAIR(kYellow));
    text(LINES - 1, 0, std::string("m ") + (st.muted ? "unmute" : "mute") + "   r restart   q quit", A_DIM);
    refresh();
}

}  // namespace quenvar::meter
