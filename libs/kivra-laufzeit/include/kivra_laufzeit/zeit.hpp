#pragma once
// The process clock: one monotonic start instant, set by whichever thread asks first.

#include <chrono>
#include <cstdint>

namespace kivra_laufzeit {

std::chrono::steady_clock::time_point startzeitpunkt();
// Microseconds since startzeitpunkt(); never goes backwards.
uint64_t jetzt_us();

}  // namespace kivra_laufzeit
