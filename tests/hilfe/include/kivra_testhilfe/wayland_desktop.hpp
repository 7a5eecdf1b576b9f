#pragma once
// For test programs that need a Wayland desktop: outside one, the program runs itself again
// through scripts/wayland-sitzung (KIVRA_WAYLAND_SITZUNG), which starts a headless desktop of its
// own; its exit code 77 means this machine cannot start one, and the tests are then skipped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kivra_testhilfe::wayland_desktop {

// Empty inside a desktop; otherwise why there is none (tests skip with it).
inline std::string ohne_desktop;

inline std::string grund_datei_pfad() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/kivra-wl-grund-" + std::to_string(getpid());
}

inline int main(int argc, char** argv) {
  std::vector<std::string> alle(argv, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv("KIVRA_WL_NEUSTART") || ::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  char selbst[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", selbst, sizeof selbst - 1);
  if (n <= 0) return 1;
  selbst[n] = 0;
  // The script writes why it cannot start a desktop here; a skip shows that reason.
  std::string grund_datei = grund_datei_pfad();
  setenv("KIVRA_WL_GRUND", grund_datei.c_str(), 1);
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
  std::string grund;
  if (std::FILE* f = std::fopen(grund_datei.c_str(), "r")) {
    char zeile[512];
    while (std::fgets(zeile, sizeof zeile, f)) grund += zeile;
    std::fclose(f);
    std::remove(grund_datei.c_str());
  }
  while (!grund.empty() && grund.back() == '\n') grund.pop_back();
  ohne_desktop = "kein Wayland-Desktop auf dieser Maschine (" + (grund.empty() ? std::string("Grund oben") : grund) +
                 "): Wayland-Tests übersprungen";
  return RUN_ALL_TESTS();
}

}  // namespace kivra_testhilfe::wayland_desktop
