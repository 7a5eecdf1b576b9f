#pragma once
// A child process whose standard output the test reads line by line, with time limits; and
// running a command to its end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivra_netz_test {

using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;

class Prozess {
 public:
  // Starts argv[0] (a path) with the extra environment `umgebung` ("NAME=wert").
  Prozess(std::vector<std::string> argv, std::vector<std::string> umgebung = {}) {
    // Everything the child needs is made before fork: the test process may run threads.
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view eintrag(*e);
      const auto name = eintrag.substr(0, eintrag.find('=') + 1);
      bool ersetzt = false;
      for (auto& u : umgebung) ersetzt |= u.starts_with(name);
      if (!ersetzt) env.emplace_back(eintrag);
    }
    for (auto& u : umgebung) env.push_back(u);
    std::vector<char*> ep;
    for (auto& s : env) ep.push_back(s.data());
    ep.push_back(nullptr);
    int rohr[2];
    if (pipe2(rohr, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(rohr[1], 1);
      execve(a[0], a.data(), ep.data());
      _exit(127);
    }
    close(rohr[1]);
    aus_ = rohr[0];
  }
  Prozess(const Prozess&) = delete;
  Prozess& operator=(const Prozess&) = delete;
  ~Prozess() {
    beende(5s);
    if (aus_ >= 0) close(aus_);
  }

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& zeilen() const { return zeilen_; }

  // The next line, or none when the time is up or the output ended.
  std::optional<std::string> zeile(Uhr::time_point bis) {
    for (;;) {
      if (auto p = puffer_.find('\n'); p != std::string::npos) {
        std::string z = puffer_.substr(0, p);
        puffer_.erase(0, p + 1);
        zeilen_.push_back(z);
        return z;
      }
      if (aus_ < 0) return std::nullopt;
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(bis - Uhr::now()).count();
      if (rest <= 0) return std::nullopt;
      pollfd p{aus_, POLLIN, 0};
      if (poll(&p, 1, int(std::min<long>(rest, 200))) <= 0) continue;
      char b[4096];
      const ssize_t n = read(aus_, b, sizeof b);
      if (n <= 0) {
        close(aus_);
        aus_ = -1;
        continue;
      }
      puffer_.append(b, size_t(n));
    }
  }

  // Reads lines until `passt` accepts one; that line, or none after `frist`.
  std::optional<std::string> warte_auf(const std::function<bool(const std::string&)>& passt,
                                       std::chrono::milliseconds frist) {
    const auto bis = Uhr::now() + frist;
    while (auto z = zeile(bis))
      if (passt(*z)) return z;
    return std::nullopt;
  }
  std::optional<std::string> warte_auf_anfang(const std::string& anfang, std::chrono::milliseconds frist) {
    return warte_auf([&](const std::string& z) { return z.starts_with(anfang); }, frist);
  }

  // SIGTERM, then SIGKILL after `frist`. The exit status, -1 when killed or not ours any more.
  int beende(std::chrono::milliseconds frist) {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    const auto bis = Uhr::now() + frist;
    int st = 0;
    pid_t r = 0;
    while ((r = waitpid(pid_, &st, WNOHANG)) == 0 && Uhr::now() < bis) usleep(10'000);
    if (r == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      status_ = -1;
    } else {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    pid_ = -1;
    return status_;
  }
  // Gone at once, as in a crash.
  void toete() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int aus_ = -1;
  int status_ = -1;
  std::string puffer_;
  std::vector<std::string> zeilen_;
};

// Runs a command to its end with its output discarded; its exit status (-1 when it did not end
// by itself within the time limit).
inline int fuehre_aus(std::vector<std::string> argv, std::chrono::milliseconds frist = 10s) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(a[0], a.data());
    _exit(127);
  }
  const auto bis = Uhr::now() + frist;
  int st = 0;
  pid_t r = 0;
  while ((r = waitpid(pid, &st, WNOHANG)) == 0 && Uhr::now() < bis) usleep(2'000);
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace kivra_netz_test
