#pragma once
// A driver process for the meeting tests: standard input and output on pipes, its lines kept.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivra_e2e {

using nlohmann::json;
using Uhr = std::chrono::steady_clock;

// A child process with its standard input and output on pipes; every output line is kept.
class Prozess {
 public:
  explicit Prozess(std::vector<std::string> argumente) {
    int ein[2], aus[2];
    if (::pipe(ein) != 0 || ::pipe(aus) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(ein[0], 0);
      ::dup2(aus[1], 1);
      ::close(ein[0]);
      ::close(ein[1]);
      ::close(aus[0]);
      ::close(aus[1]);
      std::vector<char*> av;
      for (auto& a : argumente) av.push_back(a.data());
      av.push_back(nullptr);
      ::execv(av[0], av.data());
      ::_exit(127);
    }
    ::close(ein[0]);
    ::close(aus[1]);
    ein_ = ein[1];
    aus_ = aus[0];
  }
  ~Prozess() {
    // KIVRA_E2E_AUSGABE=DIR keeps every process's lines in DIR/PID.txt, for looking into a run.
    if (const char* ordner = std::getenv("KIVRA_E2E_AUSGABE")) {
      if (FILE* f = std::fopen((std::string(ordner) + "/" + std::to_string(pid_) + ".txt").c_str(), "w")) {
        for (const auto& z : zeilen) std::fprintf(f, "%s\n", z.c_str());
        std::fclose(f);
      }
    }
    if (pid_ > 0 && !beendet_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ein_ >= 0) ::close(ein_);
    if (aus_ >= 0) ::close(aus_);
  }

  void signal(int s) { ::kill(pid_, s); }
  void tippe(const std::string& zeile) { (void)!::write(ein_, (zeile + "\n").data(), zeile.size() + 1); }

  // Waits until a line (from `ab` on) satisfies `passt`; its index, or none after `dauer`.
  std::optional<size_t> warte(const std::function<bool(const std::string&)>& passt, std::chrono::milliseconds dauer,
                              size_t ab = 0) {
    const auto ende = Uhr::now() + dauer;
    for (;;) {
      for (size_t i = ab; i < zeilen.size(); ++i)
        if (passt(zeilen[i])) return i;
      ab = std::max(ab, zeilen.size());
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende - Uhr::now()).count();
      if (rest <= 0 || !lies(static_cast<int>(rest))) return std::nullopt;
    }
  }
  std::optional<size_t> warte_text(const std::string& text, std::chrono::milliseconds dauer, size_t ab = 0) {
    return warte([&](const std::string& z) { return z.find(text) != std::string::npos; }, dauer, ab);
  }
  // The next event of kind `art` (from line `ab` on).
  std::optional<std::pair<size_t, json>> ereignis(const std::string& art, std::chrono::milliseconds dauer,
                                                  size_t ab = 0,
                                                  const std::function<bool(const json&)>& auch = nullptr) {
    auto i = warte(
        [&](const std::string& z) {
          auto j = als_ereignis(z);
          return j && (*j)["art"] == art && (!auch || auch(*j));
        },
        dauer, ab);
    if (!i) return std::nullopt;
    return std::pair{*i, *als_ereignis(zeilen[*i])};
  }
  // Exit status once the process ended within `dauer`.
  std::optional<int> warte_auf_ende(std::chrono::milliseconds dauer) {
    const auto ende = Uhr::now() + dauer;
    while (Uhr::now() < ende) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        beendet_ = true;
        while (lies(0)) {
        }
        return status;
      }
      lies(50);
    }
    return std::nullopt;
  }

  static std::optional<json> als_ereignis(const std::string& z) { return als_meldung(z, "EREIGNIS"); }
  // A line "ART {json}" of the driver (EREIGNIS, BUEHNE, TON).
  static std::optional<json> als_meldung(const std::string& z, const std::string& art) {
    if (z.rfind(art + " ", 0) != 0) return std::nullopt;
    return json::parse(z.substr(art.size() + 1), nullptr, false);
  }
  // The next line "ART {json}" from `ab` on whose value satisfies `passt`.
  std::optional<std::pair<size_t, json>> meldung(const std::string& art, std::chrono::milliseconds dauer, size_t ab,
                                                 const std::function<bool(const json&)>& passt) {
    auto i = warte(
        [&](const std::string& z) {
          auto j = als_meldung(z, art);
          return j && !j->is_discarded() && passt(*j);
        },
        dauer, ab);
    if (!i) return std::nullopt;
    return std::pair{*i, *als_meldung(zeilen[*i], art)};
  }

  std::vector<std::string> zeilen;

 private:
  bool lies(int ms) {
    pollfd p{aus_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char puffer[4096];
    const ssize_t n = ::read(aus_, puffer, sizeof puffer);
    if (n <= 0) return false;
    rest_.append(puffer, static_cast<size_t>(n));
    for (size_t pos; (pos = rest_.find('\n')) != std::string::npos;) {
      zeilen.push_back(rest_.substr(0, pos));
      rest_.erase(0, pos + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int ein_ = -1;
  int aus_ = -1;
  bool beendet_ = false;
  std::string rest_;
};

}  // namespace kivra_e2e
