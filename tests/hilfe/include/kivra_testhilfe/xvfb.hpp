#pragma once
// A private X server for capture tests and benchmarks: `Xvfb :N` on a free display number, killed at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <xcb/xcb.h>

#include <fmt/format.h>

namespace kivra_testhilfe {

class Xvfb {
 public:
  static bool vorhanden() { return access("/usr/bin/Xvfb", X_OK) == 0; }

  // Starts a server on a display number Xvfb picks itself (-displayfd), so tests running side by
  // side never race for one number and never talk to each other's server; false if none came up.
  bool starte(const std::string& groesse = "1920x1080x24") {
    groesse_ = groesse;
    int rohr[2];
    if (pipe(rohr) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test leaves no server behind
      close(rohr[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(rohr[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", groesse_.c_str(), "-nolisten", "tcp",
            "-noreset", nullptr);
      _exit(127);
    }
    close(rohr[1]);
    std::string zahl;
    char c;
    while (read(rohr[0], &c, 1) == 1 && c != '\n') zahl.push_back(c);
    close(rohr[0]);
    if (zahl.empty()) {
      beende();
      return false;
    }
    nummer_ = std::atoi(zahl.c_str());
    return warte_auf_server();
  }
  // Starts a server on a number far above those -displayfd hands out (the lowest free one), for a
  // test that stops it and starts it again on the same number: in between, a server that another
  // test starts beside it would otherwise take that number, and this test would talk to that one.
  bool starte_abseits(const std::string& groesse = "1920x1080x24") {
    groesse_ = groesse;
    for (int i = 0; i < 50; ++i) {
      nummer_ = 500 + static_cast<int>((getpid() + i * 7) % 4000);
      if (belegt(nummer_)) continue;
      if (starte_neu()) return true;
    }
    return false;
  }
  // Starts the server again on the same number (after beende()).
  bool starte_neu() {
    std::string anzeige = fmt::format(":{}", nummer_);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/Xvfb", "Xvfb", anzeige.c_str(), "-screen", "0", groesse_.c_str(), "-nolisten", "tcp", "-noreset",
            nullptr);
      _exit(127);
    }
    return warte_auf_server();
  }

  bool warte_auf_server() {
    std::string anzeige = fmt::format(":{}", nummer_);
    auto bis = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < bis) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      xcb_connection_t* c = xcb_connect(anzeige.c_str(), nullptr);
      bool ok = !xcb_connection_has_error(c);
      xcb_disconnect(c);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void beende() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    auto bis = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > bis) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  ~Xvfb() { beende(); }

  std::string anzeige() const { return fmt::format(":{}", nummer_); }

  static bool belegt(int n) {
    struct stat st;
    return stat(fmt::format("/tmp/.X{}-lock", n).c_str(), &st) == 0 ||
           stat(fmt::format("/tmp/.X11-unix/X{}", n).c_str(), &st) == 0;
  }

 private:
  int nummer_ = -1;
  pid_t pid_ = -1;
  std::string groesse_;
};

}  // namespace kivra_testhilfe
