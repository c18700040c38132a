#pragma once

// The run as a terminal shows it: one status line on standard error while kestrin works, redrawn
// in place at most ten times a second, and a summary when the run ends. Where standard error is
// no terminal nothing of it exists: no clock is read and not a byte is written.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "log_line.hpp"
#include "platform/terminal_decisions.hpp"

namespace kestrin {

// What a run has done so far, counted as its log tells it.
struct Tally {
    std::uint64_t total = 0;      // the inputs of the run
    std::uint64_t done = 0;       // inputs with their line written or waiting for their deletion
    std::uint64_t converted = 0;  // success lines "INPUT -> OUTPUT"
    std::uint64_t failed = 0;     // failure lines, but for those of `changed`
    std::uint64_t changed = 0;    // inputs kept because they changed while they were converted
    std::uint64_t deleted = 0;    // inputs deleted (--remove)
    std::uint64_t bytes = 0;      // the bytes of the outputs written
};

// The texts and the arithmetic of the status and the summary.
namespace progress {

// The status is drawn again after this many seconds at the soonest.
inline constexpr double k_redraw_seconds = 0.1;
// Log lines on another stream than the status look at the clock once in so many.
inline constexpr unsigned k_lines_between_looks = 16;

// "512 B", "4,0 KiB", "61,2 MiB": binary units, a decimal comma.
std::string size_text(std::uint64_t bytes);
// "0,4 s", "59,9 s", "3 min 05 s", "2 h 07 min".
std::string duration_text(double seconds);
// Inputs a second since the start; none before a second has passed or an input is done.
std::optional<double> rate(const Tally& tally, double seconds);
// The seconds the inputs not yet done take at that rate.
std::optional<double> seconds_left(const Tally& tally, double seconds);
// The percentage of inputs done, rounded down.
std::uint64_t percent(const Tally& tally);
// The columns a UTF-8 text takes: one a character.
std::size_t columns(std::string_view text);
// The status line, at most width - 1 columns (the last column would wrap the line on some
// terminals): the fields that fit, the least needed left out first.
std::string status_line(const Tally& tally, double seconds, std::size_t width);
// The bytes that put `text` where the status line of `previous` columns was: a carriage return,
// the text, and the rest of the old line erased with an escape or overwritten with spaces.
std::string draw_sequence(std::string_view text, std::size_t previous, bool erase);
// The bytes that take away the status line of `previous` columns, the cursor left at its start.
std::string erase_sequence(std::size_t previous, bool erase);
// The summary's first line.
std::string summary_line(const Tally& tally, double seconds, bool remove, bool interrupted);
// Its second line, where inputs failed or were kept: the log's place and its lines to look at;
// empty where none.
std::string failures_line(const Tally& tally, std::string_view log_place);

}  // namespace progress

// Where the status goes, and its clock: standard error's terminal (Progress::show_on_terminal),
// or, in a test, functions that stand in for it.
struct StatusScreen {
    platform::terminal::Plan plan;
    std::function<std::size_t()> width;
    std::function<void(std::string_view)> write;
    std::function<void(std::string_view)> title;
    std::function<double()> now;  // seconds from any fixed start
};

class Progress {
public:
    // `source` gives the run's counts; it is asked only when the status is drawn.
    explicit Progress(std::function<Tally()> counts) : source(std::move(counts)) {}
    ~Progress() { stop(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Shows the run from now on where standard error is a terminal; whether it is. `log` is the
    // log's stream, which may write to the same terminal.
    bool show_on_terminal(std::FILE* log);
    // Shows the run on `shown_on` from now on; with `log_shares`, the log's lines go to the
    // same terminal. A screen whose plan has no status shows nothing.
    void show(StatusScreen shown_on, bool log_shares);
    // Whether the log's lines go to the status line's terminal.
    bool log_on_terminal() const { return log_shares; }
    // The inputs are known: the status may be drawn.
    void begin() { drawing = screen.has_value(); }
    // Between inputs, and between the pieces of a large one: draws the status when its time has
    // come. Costs a test of one flag where nothing is shown.
    void tick() {
        if (drawing) {
            refresh();
        }
    }
    // The log's line comes on the status line's terminal: the status goes before it and comes
    // back after it, so that every log line stays whole.
    void before_line();
    void after_line();
    // Erases the status line and the taskbar's progress, puts the window title back. The time of
    // the run ends here.
    void stop();

    // Whether the run was shown on a terminal: only then has it a summary.
    bool shown() const { return ever_shown; }
    // Seconds from show() to stop(), or to now while it runs.
    double seconds();

private:
    // Draws the status where its time has come; whether it did.
    bool refresh();

    std::function<Tally()> source;
    std::optional<platform::StatusTerminal> terminal;  // standard error's, while it is shown
    std::optional<StatusScreen> screen;
    bool log_shares = false;
    bool drawing = false;
    bool ever_shown = false;
    double started = 0;
    double last_draw = 0;
    std::optional<double> stopped;
    std::string last_text;      // the status as last drawn
    std::size_t on_screen = 0;  // its columns while it stands on the terminal
    std::string taskbar_sent;   // the last OSC 9;4 written
    std::uint64_t title_percent = ~std::uint64_t{0};
    unsigned unseen_lines = 0;  // log lines since the clock was last looked at for them
};

}  // namespace kestrin
