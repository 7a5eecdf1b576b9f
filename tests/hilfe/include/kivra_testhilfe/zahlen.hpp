#pragma once
// Command-line values of tests, drivers and benchmarks.
#include <cstdlib>
#include <string>
#include <vector>

namespace kivra_testhilfe {

// "1,5,10" → {1, 5, 10}; a piece that is no number counts as 0.
inline std::vector<int> zahlenliste(const std::string& text) {
  std::vector<int> a;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t komma = text.find(',', pos);
    a.push_back(std::atoi(text.substr(pos, komma - pos).c_str()));
    if (komma == std::string::npos) break;
    pos = komma + 1;
  }
  return a;
}

}  // namespace kivra_testhilfe
