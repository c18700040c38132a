#pragma once

#include <ctime>

namespace kestrin {

// `when` as the local time of the system's time zone (TZ on POSIX). Throws std::runtime_error
// when the C library cannot convert it.
std::tm local_time(std::time_t when);

}  // namespace kestrin
