#pragma once
// Network namespaces that tests and benchmarks make as `<vorsilbe><pid>-<role>`.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <vector>

#include "prozess.hpp"

namespace kivra_testhilfe {

// Removes the namespaces of earlier runs whose process is gone (a crash, a kill by the harness).
inline void raeume_verwaiste_namensraeume_auf(const std::string& vorsilbe) {
  DIR* d = ::opendir("/run/netns");
  if (!d) return;
  std::vector<std::string> weg;
  while (auto* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (!n.starts_with(vorsilbe)) continue;
    const auto strich = n.find('-');
    if (strich == std::string::npos) continue;
    const std::string zahl = n.substr(vorsilbe.size(), strich - vorsilbe.size());
    if (zahl.empty() || zahl.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::kill(pid_t(std::stol(zahl)), 0) != 0 && errno == ESRCH) weg.push_back(n);
  }
  ::closedir(d);
  for (auto& n : weg) fuehre_aus({"ip", "netns", "del", n});
}

}  // namespace kivra_testhilfe
