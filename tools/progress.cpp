/*
 * Keeps one status line on a terminal, redrawn in place by returning to the start of the line.
 * begin() draws it and registers the object in shownNow, through which clearLine() lets other code
 * wipe it before printing. drawn remembers how many columns need covering, shared by draw() and
 * wipe(). Without a terminal, or when quiet, begin() returns early and nothing is shown.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr auto redrawEvery = std::chrono::milliseconds(200);

// 1234567 as "1.23 M", small counts as they are.
std::string amount(double n) {
    char buf[32];
    // The k form starts at ten thousand, so 9999 stays "9999" while 12345 becomes "12.3 k".
    if (n >= 1e9) snprintf(buf, sizeof buf, "%.2f G", n / 1e9);
    else if (n >= 1e6) snprintf(buf, sizeof buf, "%.2f M", n / 1e6);
    else if (n >= 1e4) snprintf(buf, sizeof buf, "%.1f k", n / 1e3);
    else snprintf(buf, sizeof buf, "%.0f", n);
    return buf;
}

std::string duration(double seconds) {
    char buf[32];
    // Under a second reads "1 s", never "0 s"; 200 gives "3 min 20 s" and 3725 gives "1 h 02 min".
    if (seconds < 60) snprintf(buf, sizeof buf, "%.0f s", seconds < 1 ? 1 : seconds);
    else if (seconds < 3600) snprintf(buf, sizeof buf, "%d min %02d s", int(seconds) / 60, int(seconds) % 60);
    else snprintf(buf, sizeof buf, "%d h %02d min", int(seconds) / 3600, int(seconds) % 3600 / 60);
    return buf;
}

}  // namespace

Progress* Progress::shownNow = nullptr;

void Progress::clearLine() {
    if (shownNow) shownNow->wipe();
}

Progress::Progress(bool quiet, FILE* out) : out(out), terminal(!quiet && isatty(fileno(out))) {
    winsize ws{};
    if (terminal && ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
}

// May follow another begin() without end(): drawn is kept, so the new line still covers a longer
// old one.
void Progress::begin(const char* w, uint64_t t, const char* u) {
    if (!terminal) return;
    what = w;
    unit = u;
    total = t;
    count = 0;
    started = std::chrono::steady_clock::now();
    shown = true;
    shownNow = this;
    draw();
}

void Progress::end() {
    if (!shown) return;
    wipe();
    shown = false;
    // Another object may have begun a line since, and that one must stay registered.
    if (shownNow == this) shownNow = nullptr;
}

void Progress::draw() {
    auto now = std::chrono::steady_clock::now();
    nextDraw = now + redrawEvery;
    double seconds = std::chrono::duration<double>(now - started).count();
    // A step that counts nothing shows only what it does.
    std::string line = what;
    if (total || !unit.empty()) line += ": " + amount(double(count));
    if (total) line += " of " + amount(double(total));
    if (!unit.empty()) line += " " + unit;
    // Multiplied first, as integer division would otherwise give 0: 450 of 1200 is 37%.
    if (total && count <= total) line += " (" + std::to_string(count * 100 / total) + "%)";
    // Waiting half a second avoids wild early rates, and a nonzero count keeps the division below
    // valid. 300 of 1200 after 6 s is 50/s, with 18 s left.
    if (seconds >= 0.5 && count > 0) {
        double rate = double(count) / seconds;
        line += ", " + amount(rate) + "/s";
        if (total > count) line += ", " + duration(double(total - count) / rate) + " left";
    }
    // A line wider than the terminal would wrap, and the return to its start
    // would then leave the first part behind.
    if (line.size() >= width) line.resize(width - 1);
    // Spaces cover the rest of a longer line drawn before.
    fprintf(out, "\r%s%*s", line.c_str(), int(drawn > line.size() ? drawn - line.size() : 0), "");
    // The line has no newline, so it could otherwise sit in the buffer.
    fflush(out);
    drawn = std::max(drawn, line.size());
}

// Leaves shown set, so a later draw() brings the line back after clearLine().
void Progress::wipe() {
    if (drawn) fprintf(out, "\r%*s\r", int(drawn), "");
    fflush(out);
    drawn = 0;
}
