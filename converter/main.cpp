#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "application.hpp"
#include "log_line.hpp"
#include "messages.hpp"
#include "platform/platform.hpp"

namespace {

int report(const char* message) {
    try {
        kestrin::print_line(stderr, "{}", message);
    } catch (const std::runtime_error&) {
        // Nowhere left to say it: the status still tells.
    }
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    int signal = 0;
    int status = 0;
    try {
        const std::vector<std::string> arguments =
            kestrin::platform::command_line_arguments(argc, argv);
        std::vector<const char*> texts;
        for (const std::string& argument : arguments) {
            texts.push_back(argument.c_str());
        }
        kestrin::Application application(static_cast<int>(texts.size()), texts.data());
        application.run();
        application.close_log();
        // On a terminal, what the run did: before the end of an interrupted run, and before a
        // console made for kestrin alone waits for its key.
        application.summarize();
        // A run that completed stays complete, whatever signal came after its end banner.
        signal = application.completed() ? 0 : kestrin::platform::interruption();
    } catch (const std::runtime_error& error) {
        // The application is gone by now, and its log file closed.
        status = report(error.what());
    } catch (const std::bad_alloc&) {
        status = report(kestrin::messages::k_out_of_memory);
    }
    if (signal != 0) {
        // An interrupted run ends as the signal would have ended it, once its log is closed.
        kestrin::platform::end_interrupted(signal);
    }
    // Every end, a failure too, is shown where a window would close with it.
    kestrin::platform::end_console();
    return status;
}
