// The command line, the run and its processing log.

#include "application.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <argparse/argparse.hpp>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <system_error>

#include "log_line.hpp"
#include "messages.hpp"
#include "platform/platform.hpp"

namespace kestrin {

namespace {

// The text that argparse writes (the help screen), handed on line by line to the platform's
// lines, so that a console shows it as it shows the log, in any code page. Each write is whole
// text: the library writes the help screen in one piece and ends the process after it.
class LineBuffer final : public std::streambuf {
protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::string_view rest(text, static_cast<std::size_t>(count));
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            print_line(stdout, "{}", rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        return count;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char text = traits_type::to_char_type(c);
            xsputn(&text, 1);
        }
        return traits_type::not_eof(c);
    }
};

}  // namespace

Options parse_command_line(int argc, const char* const argv[]) {
    // The library's own "--version" stays on the help screen only: the program's flag below
    // takes over its names.
    LineBuffer lines;
    std::ostream help(&lines);
    argparse::ArgumentParser parser("kestrin", "1.0", argparse::default_arguments::all, true, help);
    parser.add_argument("-d", "--directory")
        .help("adresář se soubory")
        .default_value(std::string{});
    parser.add_argument("-p", "--protocol")
        .help("soubor pro protokol")
        .default_value(std::string{});
    parser.add_argument("-r", "--remove")
        .help("odstranit vstupní soubor po úspěšném zpracování")
        .default_value(false)
        .implicit_value(true);
    parser.add_argument("-v", "--version")
        .help("zobrazit verzi programu")
        .default_value(false)
        .implicit_value(true);
    parser.add_argument("files").help("vstupní soubory nebo adresář").remaining();

    parser.parse_args(argc, argv);

    Options options;
    options.remove = parser.get<bool>("--remove");
    options.version = parser.get<bool>("--version");
    options.protocol = parser.get<std::string>("--protocol");
    options.directory = parser.get<std::string>("--directory");
    if (parser.is_used("files")) {
        for (const std::string& text : parser.get<std::vector<std::string>>("files")) {
            options.files.push_back(platform::path_text(text));
        }
    }
    return options;
}

Application::Application(int argc, const char* const argv[])
    : options(parse_command_line(argc, argv)) {}

void Application::run() {
    if (options.version) {
        print_line(stdout, "kestrin verze {}", messages::k_version);
        return;
    }
    // From here on a signal stops the run between two steps, with nothing left half done.
    platform::catch_interruptions();
    log.stream = stdout;
    log.name = "standard output";
    if (!options.protocol.empty()) {
        // Before anything is written: a log that would destroy a document is refused.
        check_protocol();
        const PathText protocol = platform::path_text(options.protocol);
        try {
            log_file.reset(platform::open_stream(protocol, "w+"));
            log.stream = log_file.get();
            log.name = options.protocol;
            log_stamp = platform::stream_stamp(log.stream);
        } catch (const std::system_error&) {
            // A log file that cannot be opened leaves the log on standard output.
        }
    }
    if (!log_file) {
        // Standard output sent to a file (kestrin ... > a.rtf) is refused as --protocol is where
        // it would take a named input's place, and no output of this run replaces it.
        try {
            log_stamp = platform::stream_stamp(stdout);
        } catch (const std::system_error&) {
            log_stamp.reset();  // nothing to look at, and nothing an output could replace
        }
        if (log_stamp) {
            check_named_inputs(*log_stamp, log.name);
        }
    }
    log.console = platform::is_console(log.stream);
    log_place = log_file ? options.protocol : messages::k_summary_standard_output;
    // Only where standard error is a terminal: elsewhere not even the clock is read.
    if (progress.show_on_terminal(log.stream)) {
        // The log's lines concern the status where they share its terminal, and with --remove,
        // where a batch's deletions write many lines between two inputs.
        if (progress.log_on_terminal() || options.remove) {
            log.watcher = &progress;
        }
    }
    log_banner(messages::k_start_label);
    collect_directory();
    counts.total = options.files.size();
    // Room for every output at once: growing the table means walking all its entries again.
    outputs.reserve(options.files.size());
    progress.begin();
    progress.tick();
    for (std::size_t i = 0; i < options.files.size(); ++i) {
        if (platform::interruption() != 0) {
            break;
        }
        convert_file(options.files[i], options.remove, i >= first_listed);
        progress.tick();
    }
    finish_deletions();
    // An interrupted run did not complete, and its log says so by the missing end banner. Once
    // that banner is there, the run is complete, whatever signal comes.
    if (platform::interruption() == 0) {
        platform::ignore_interruptions();
        if (platform::interruption() == 0) {
            progress.stop();  // the status goes before the end banner; the summary follows
            log_banner(messages::k_end_label);
            complete = true;
        }
    }
}

void Application::close_log() {
    if (log.stream == nullptr) {
        return;
    }
    int error = std::fflush(log.stream) != 0 ? errno : 0;
    if (log_file) {
        // The log tells which inputs were deleted: it is kept as safe as their outputs.
        if (options.remove && error == 0) {
            try {
                platform::flush_stream(log.stream);
            } catch (const std::system_error& failure) {
                error = failure.code().value();
            }
        }
        if (std::fclose(log_file.release()) != 0 && error == 0) {
            error = errno;
        }
    }
    log.stream = nullptr;
    if (error != 0) {
        throw_log_failure(log, error);
    }
}

Tally Application::tally() const {
    Tally sum = counts;
    const DeletionBatch::Outcome& batch_lines = batch.outcome();
    sum.converted += batch_lines.converted;
    sum.failed += batch_lines.failed;
    sum.changed += batch_lines.changed;
    sum.deleted += batch_lines.deleted;
    return sum;
}

void Application::summarize() {
    if (!progress.shown()) {
        return;
    }
    progress.stop();
    const Tally sum = tally();
    try {
        print_line(stderr, "{}",
                   progress::summary_line(sum, progress.seconds(), options.remove, !complete));
        const std::string failures = progress::failures_line(sum, log_place);
        if (!failures.empty()) {
            print_line(stderr, "{}", failures);
        }
    } catch (const std::runtime_error&) {
        // A terminal that takes no more: the log and the status tell all the same.
    }
}

void Application::log_banner(const char* label) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::tm local = platform::local_time(std::chrono::system_clock::to_time_t(now));
    log_line(log, "=== {} {:%Y-%m-%d %H:%M:%S} ===", label, local);
}

}  // namespace kestrin
