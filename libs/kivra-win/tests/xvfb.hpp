/*
 * Runs an Xvfb child process and ties its life to an object. starte() searches for a number and
 * hands each candidate to starte_neu(), which forks the server and polls until a client can
 * connect. nummer_ and groesse_ outlive beende(), so a test can stop the server and bring it back
 * under the same display name.
 */
#pragma once
// A private X server for capture tests: `Xvfb :N` on a free display number, killed at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <xcb/xcb.h>

#include <fmt/format.h>

class Xvfb {
 public:
  static bool vorhanden() { return access("/usr/bin/Xvfb", X_OK) == 0; }

  // Starts a server on the first free display number from 140 on; false if none came up.
  bool starte(const std::string& groesse = "1920x1080x24") {
    // The process id shifts the 300-number window so that parallel tests rarely collide: pid 1234
    // gives 34, so 174 to 473.
    for (int n = 140 + getpid() % 200; n < 440 + getpid() % 200; ++n) {
      if (belegt(n)) continue;
      nummer_ = n;
      groesse_ = groesse;
      if (starte_neu()) return true;
      // After a timeout the child still runs; it must be reaped before the next fork overwrites
      // pid_.
      beende();
    }
    return false;
  }

  // Starts the server again on the same number (after beende()).
  bool starte_neu() {
    std::string anzeige = fmt::format(":{}", nummer_);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/Xvfb", "Xvfb", anzeige.c_str(), "-screen", "0", groesse_.c_str(), "-nolisten", "tcp", "-noreset", nullptr);
      _exit(127);
    }
    auto bis = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < bis) {
      int status;
      // The server exited early, for instance because exec failed with 127; clearing pid_ keeps
      // beende() from signalling a reaped process.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      xcb_connection_t* c = xcb_connect(anzeige.c_str(), nullptr);
      bool ok = !xcb_connection_has_error(c);
      // xcb returns an object even for a failed connection, so both outcomes need the disconnect.
      xcb_disconnect(c);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void beende() {
    // Also guards against kill(-1), which would signal every process this user may reach.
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
    // Either the lock file or the socket is enough to count the number as taken.
    return stat(fmt::format("/tmp/.X{}-lock", n).c_str(), &st) == 0 ||
           stat(fmt::format("/tmp/.X11-unix/X{}", n).c_str(), &st) == 0;
  }

 private:
  int nummer_ = -1;
  pid_t pid_ = -1;
  std::string groesse_;
};
