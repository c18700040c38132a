#include "local_time.hpp"

#include <stdexcept>

namespace kestrin {

std::tm local_time(std::time_t when) {
    std::tm result{};
#ifdef _WIN32
    const bool converted = localtime_s(&result, &when) == 0;
#else
    tzset();  // localtime_r need not read TZ itself
    const bool converted = localtime_r(&when, &result) != nullptr;
#endif
    if (!converted) {
        throw std::runtime_error("local time cannot be determined");
    }
    return result;
}

}  // namespace kestrin
