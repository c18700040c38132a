#include <fmt/format.h>

#include <new>
#include <stdexcept>

#include "application.hpp"
#include "messages.hpp"

namespace {

int report(const char* message) {
    try {
        fmt::print(stderr, "{}\n", message);
    } catch (const std::runtime_error&) {
        // Nowhere left to say it: the status still tells.
    }
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        kestrin::Application application(argc, argv);
        application.run();
        application.close_log();
    } catch (const std::runtime_error& error) {
        // The application is gone by now, and its log file closed.
        return report(error.what());
    } catch (const std::bad_alloc&) {
        return report(kestrin::messages::k_out_of_memory);
    }
    return 0;
}
