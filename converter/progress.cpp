// The status line while a run works and the summary when it ends, on a terminal only.

#include "progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "messages.hpp"
#include "platform/platform.hpp"

namespace kestrin {

namespace progress {

namespace {

// A number with one decimal, as Czech writes it: "61,2".
std::string decimal(double value) {
    std::string text = fmt::format("{:.1f}", value);
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// The text cut to `limit` columns, at a character's boundary.
std::string cut(std::string text, std::size_t limit) {
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if ((byte & 0xC0) != 0x80 && seen++ == limit) {
            text.resize(at);
            break;
        }
    }
    return text;
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024) {
        return fmt::format("{} B", bytes);
    }
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{} {}", decimal(value), units[unit]);
}

std::string duration_text(double seconds) {
    if (!(seconds >= 0)) {
        seconds = 0;
    }
    if (seconds < 59.95) {
        return fmt::format("{} s", decimal(seconds));
    }
    const auto whole = static_cast<std::uint64_t>(std::llround(seconds));
    if (whole < 3600) {
        return fmt::format("{} min {:02} s", whole / 60, whole % 60);
    }
    return fmt::format("{} h {:02} min", whole / 3600, whole / 60 % 60);
}

std::optional<double> rate(const Tally& tally, double seconds) {
    // Before a second has passed the rate says more about the start than about the run.
    if (tally.done == 0 || !(seconds >= 1)) {
        return std::nullopt;
    }
    return static_cast<double>(tally.done) / seconds;
}

std::optional<double> seconds_left(const Tally& tally, double seconds) {
    const std::optional<double> per_second = rate(tally, seconds);
    if (!per_second) {
        return std::nullopt;
    }
    const std::uint64_t left = tally.total > tally.done ? tally.total - tally.done : 0;
    return static_cast<double>(left) / *per_second;
}

std::uint64_t percent(const Tally& tally) {
    if (tally.done >= tally.total) {
        return 100;
    }
    return tally.done * 100 / tally.total;
}

std::size_t columns(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string status_line(const Tally& tally, double seconds, std::size_t width) {
    struct Field {
        std::string text;
        int weight;  // a narrow terminal loses the heaviest field first; 0: never
    };
    std::vector<Field> fields;
    fields.push_back({fmt::format("{}/{} ({} %)", tally.done, tally.total, percent(tally)), 0});
    fields.push_back({fmt::format(messages::k_status_failed, tally.failed + tally.changed), 1});
    fields.push_back({size_text(tally.bytes), 3});
    if (const std::optional<double> per_second = rate(tally, seconds)) {
        fields.push_back({*per_second < 10 ? fmt::format("{}/s", decimal(*per_second))
                                           : fmt::format("{:.0f}/s", *per_second),
                          4});
        fields.push_back(
            {fmt::format(messages::k_status_left, duration_text(*seconds_left(tally, seconds))),
             2});
    }
    const std::size_t limit = width > 1 ? width - 1 : 0;
    for (;;) {
        std::string line;
        for (const Field& field : fields) {
            line += line.empty() ? field.text : " | " + field.text;
        }
        const auto next = std::max_element(fields.begin(), fields.end(),
                                           [](auto& a, auto& b) { return a.weight < b.weight; });
        if (columns(line) <= limit || next->weight == 0) {
            return cut(line, limit);
        }
        fields.erase(next);
    }
}

std::string draw_sequence(std::string_view text, std::size_t previous, bool erase) {
    std::string bytes = "\r";
    bytes += text;
    if (erase) {
        bytes += "\x1B[K";
    } else if (previous > columns(text)) {
        bytes.append(previous - columns(text), ' ');
    }
    return bytes;
}

std::string erase_sequence(std::size_t previous, bool erase) {
    if (previous == 0) {
        return {};
    }
    if (erase) {
        return "\r\x1B[K";
    }
    return "\r" + std::string(previous, ' ') + "\r";
}

std::string summary_line(const Tally& tally, double seconds, bool remove, bool interrupted) {
    const std::string time = duration_text(seconds);
    const std::string size = size_text(tally.bytes);
    if (interrupted) {
        return remove ? fmt::format(messages::k_summary_interrupted_removed, time, tally.done,
                                    tally.total, tally.converted, tally.failed, tally.deleted,
                                    tally.changed, size)
                      : fmt::format(messages::k_summary_interrupted, time, tally.done, tally.total,
                                    tally.converted, tally.failed, size);
    }
    return remove
               ? fmt::format(messages::k_summary_done_removed, time, tally.converted, tally.failed,
                             tally.deleted, tally.changed, size)
               : fmt::format(messages::k_summary_done, time, tally.converted, tally.failed, size);
}

std::string failures_line(const Tally& tally, std::string_view log_place) {
    const std::uint64_t lines = tally.failed + tally.changed;
    if (lines == 0) {
        return {};
    }
    return fmt::format(messages::k_summary_failures, log_place, lines);
}

}  // namespace progress

bool Progress::show_on_terminal(std::FILE* log) {
    terminal.emplace();
    if (!terminal->plan().status) {
        terminal.reset();
        return false;
    }
    platform::StatusTerminal& shown = *terminal;
    StatusScreen on;
    on.plan = shown.plan();
    on.width = [&shown] { return shown.width(); };
    on.write = [&shown](std::string_view text) { shown.write(text); };
    on.title = [&shown](std::string_view text) { shown.title(text); };
    on.now = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    show(std::move(on), shown.shows(log));
    return true;
}

void Progress::show(StatusScreen shown_on, bool log_on_terminal) {
    if (!shown_on.plan.status) {
        return;
    }
    screen = std::move(shown_on);
    log_shares = log_on_terminal;
    ever_shown = true;
    started = screen->now();
}

void status_before_line(Progress& progress) { progress.before_line(); }

void status_after_line(Progress& progress) { progress.after_line(); }

bool Progress::refresh() {
    const double now = screen->now();
    if (!last_text.empty() && now - last_draw < progress::k_redraw_seconds) {
        return false;
    }
    last_draw = now;
    const Tally tally = source();
    const platform::terminal::Plan& plan = screen->plan;
    std::string text = progress::status_line(tally, now - started, screen->width());
    std::string bytes = progress::draw_sequence(text, on_screen, plan.erase);
    const std::uint64_t done = progress::percent(tally);
    if (plan.taskbar) {
        using platform::terminal::TaskbarState;
        const TaskbarState state =
            tally.failed + tally.changed > 0 ? TaskbarState::error : TaskbarState::normal;
        std::string sequence = platform::terminal::taskbar_sequence(state, done);
        if (sequence != taskbar_sent) {
            bytes += sequence;
            taskbar_sent = std::move(sequence);
        }
    }
    screen->write(bytes);
    on_screen = progress::columns(text);
    last_text = std::move(text);
    if (plan.title && done != title_percent) {
        screen->title(fmt::format(messages::k_status_title, done));
        title_percent = done;
    }
    return true;
}

void Progress::before_line() {
    if (drawing && log_shares && on_screen > 0) {
        screen->write(progress::erase_sequence(on_screen, screen->plan.erase));
        on_screen = 0;
    }
}

void Progress::after_line() {
    if (!drawing) {
        return;
    }
    if (!log_shares) {
        // The run's loop looks at the clock after each input; lines alone (the deletions of a
        // batch) look at it every so many lines.
        if (++unseen_lines % progress::k_lines_between_looks == 0) {
            refresh();
        }
        return;
    }
    if (refresh() || on_screen > 0 || last_text.empty()) {
        return;
    }
    // Not yet time for a new status: the last one comes back under the line.
    screen->write(progress::draw_sequence(last_text, 0, screen->plan.erase));
    on_screen = progress::columns(last_text);
}

void Progress::stop() {
    if (!screen) {
        return;
    }
    stopped = screen->now();
    std::string bytes = progress::erase_sequence(on_screen, screen->plan.erase);
    if (!taskbar_sent.empty()) {
        bytes += platform::terminal::taskbar_sequence(platform::terminal::TaskbarState::hidden, 0);
    }
    if (!bytes.empty()) {
        screen->write(bytes);
    }
    on_screen = 0;
    drawing = false;
    screen.reset();
    terminal.reset();  // the window title and the console's mode as they were
}

double Progress::seconds() {
    if (stopped) {
        return *stopped - started;
    }
    return screen ? screen->now() - started : 0;
}

}  // namespace kestrin
