#pragma once
// For test programs that need a Wayland desktop: outside one, the program runs itself again
// through scripts/wayland-sitzung (KIVRA_WAYLAND_SITZUNG), which starts a headless desktop of its
// own; its exit code 77 means this machine cannot start one, and the tests are then skipped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace wayland_desktop {

// Empty inside a desktop; otherwise why there is none (tests skip with it).
inline std::string ohne_desktop;

inline int main(int argc, char** argv) {
  std::vector<std::string> alle(argv, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv("KIVRA_WL_NEUSTART") || ::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  char selbst[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", selbst, sizeof selbst - 1);
  if (n <= 0) return 1;
  selbst[n] = 0;
  pid_t kind = fork();
  if (kind == 0) {
    std::vector<char*> a{const_cast<char*>(KIVRA_WAYLAND_SITZUNG), selbst};
    for (size_t i = 1; i < alle.size(); ++i) a.push_back(alle[i].data());
    a.push_back(nullptr);
    execv(KIVRA_WAYLAND_SITZUNG, a.data());
    _exit(127);
  }
  int status = 0;
  if (kind < 0 || waitpid(kind, &status, 0) != kind) return 1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 77) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  ohne_desktop = "kein Wayland-Desktop auf dieser Maschine (Grund oben): Wayland-Tests übersprungen";
  return RUN_ALL_TESTS();
}

}  // namespace wayland_desktop
