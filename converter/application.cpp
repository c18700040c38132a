// The command line, the run and its processing log.

#include "application.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <argparse/argparse.hpp>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "log_line.hpp"
#include "messages.hpp"
#include "platform/platform.hpp"

namespace kestrin {

Options parse_command_line(int argc, const char* const argv[]) {
    // The library's own "--version" stays on the help screen only: the program's flag below
    // takes over its names.
    argparse::ArgumentParser parser("kestrin");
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
    log_banner(messages::k_start_label);
    collect_directory();
    for (const PathText& input : options.files) {
        if (platform::interruption() != 0) {
            break;
        }
        convert_file(input, options.remove);
    }
    finish_deletions();
    // An interrupted run did not complete, and its log says so by the missing end banner. Once
    // that banner is there, the run is complete, whatever signal comes.
    if (platform::interruption() == 0) {
        platform::ignore_interruptions();
        if (platform::interruption() == 0) {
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

void Application::log_banner(const char* label) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::tm local = platform::local_time(std::chrono::system_clock::to_time_t(now));
    log_line(log, "=== {} {:%Y-%m-%d %H:%M:%S} ===", label, local);
}

}  // namespace kestrin
