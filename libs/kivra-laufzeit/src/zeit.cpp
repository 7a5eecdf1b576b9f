#include <kivra_laufzeit/zeit.hpp>

namespace kivra_laufzeit {

std::chrono::steady_clock::time_point startzeitpunkt() {
  // A function-local static is initialised exactly once, even with concurrent first callers.
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

uint64_t jetzt_us() {
  auto start = startzeitpunkt();
  auto vergangen = std::chrono::steady_clock::now() - start;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(vergangen).count();
  if (ns < 0) ns = 0;
  uint64_t n = static_cast<uint64_t>(ns);
  return (n / 1'000'000'000ull) * 1'000'000ull + (n % 1'000'000'000ull) / 1'000ull;
}

}  // namespace kivra_laufzeit
