// Progress: the one line a long command shows on standard error while it
// works: what it does, how far it is (of how much), its rate and the time
// left, redrawn in place a few times a second.
//
// Only a terminal gets it: off a terminal, or when the user asked for quiet,
// every call returns at once and nothing is written. The line is wiped when
// a step ends and before anything else is said, so no stale line stays
// behind on the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class Progress {
public:
    explicit Progress(bool quiet, FILE* out = stderr);
    ~Progress() { end(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts a step: what it does ("importing objects") and its size in
    // units ("objects"); a total of 0 means unknown. Draws at once.
    void begin(const char* what, uint64_t total = 0, const char* unit = "");
    // Cheap when the line is off or was drawn lately.
    void update(uint64_t done) {
        if (!shown) return;
        count = done;
        if (std::chrono::steady_clock::now() >= nextDraw) draw();
    }
    // Wipes the line; a new step may begin after.
    void end();
    // Whether the line is shown at all.
    bool active() const { return terminal; }
    // Wipes the line of the step under way, if any, so that a message can
    // be written; the line comes back at the next redraw.
    static void clearLine();

private:
    void draw();
    void wipe();
    static Progress* shownNow;  // the one whose line is on the screen

    FILE* out;
    bool terminal;
    bool shown = false;
    std::string what, unit;
    uint64_t total = 0, count = 0;
    std::chrono::steady_clock::time_point started, nextDraw;
    size_t drawn = 0;  // characters of the line now on the screen
    unsigned width = 80;
};
