#pragma once
// A child process for the tests and benchmarks that drive programs: standard input on a pipe,
// standard output on a pipe with every line kept (or shared with this process), waits with time
// limits, and an end that never leaves the child behind; and running a command to its end.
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
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace kivra_testhilfe {

using nlohmann::json;
using Uhr = std::chrono::steady_clock;

struct Prozessvorgabe {
  // Extra environment, name and value; it replaces an inherited variable of the same name.
  std::vector<std::pair<std::string, std::string>> umgebung{};
  // Standard output on a pipe, its lines kept; otherwise the child writes to ours.
  bool mitlesen = true;
  // A child still running at destruction gets this signal, then up to `abbaufrist` to end, then SIGKILL.
  int abbausignal = SIGKILL;
  std::chrono::milliseconds abbaufrist{0};
};

class Prozess {
 public:
  // argumente[0] is the program's path.
  explicit Prozess(std::vector<std::string> argumente, Prozessvorgabe vorgabe = {}) : vorgabe_(std::move(vorgabe)) {
    // KIVRA_E2E_AUSGABE=DIR keeps every child's output lines in DIR/PID.txt and its log on
    // standard error in DIR/PID.protokoll.txt, for looking into a run.
    const char* ordner = std::getenv("KIVRA_E2E_AUSGABE");
    if (ordner) vorgabe_.umgebung.emplace_back("KIVRA_PROTOKOLL", "");
    // Everything the child needs is made before fork: the parent may run threads.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view eintrag(*e);
      const auto name = eintrag.substr(0, eintrag.find('='));
      bool ersetzt = false;
      for (const auto& [k, v] : vorgabe_.umgebung) ersetzt |= k == name;
      if (!ersetzt) env.emplace_back(eintrag);
    }
    for (const auto& [k, v] : vorgabe_.umgebung) env.push_back(k + "=" + v);
    std::vector<char*> ep, av;
    for (auto& s : env) ep.push_back(s.data());
    ep.push_back(nullptr);
    for (auto& a : argumente) av.push_back(a.data());
    av.push_back(nullptr);
    std::string protokoll;
    int protokoll_fd = -1;
    if (ordner) {
      protokoll =
          std::string(ordner) + "/neu-" + std::to_string(::getpid()) + "-" + std::to_string(++zaehler()) + ".txt";
      protokoll_fd = ::open(protokoll.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    int ein[2] = {-1, -1}, aus[2] = {-1, -1};
    if (::pipe2(ein, O_CLOEXEC) != 0 || (vorgabe_.mitlesen && ::pipe2(aus, O_CLOEXEC) != 0)) return;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(ein[0], 0);
      if (vorgabe_.mitlesen) ::dup2(aus[1], 1);
      if (protokoll_fd >= 0) ::dup2(protokoll_fd, 2);
      ::execve(av[0], av.data(), ep.data());
      ::_exit(127);
    }
    ::close(ein[0]);
    ein_ = ein[1];
    if (vorgabe_.mitlesen) {
      ::close(aus[1]);
      aus_ = aus[0];
    }
    if (protokoll_fd >= 0) {
      ::close(protokoll_fd);
      if (pid_ > 0)
        ::rename(protokoll.c_str(), (std::string(ordner) + "/" + std::to_string(pid_) + ".protokoll.txt").c_str());
    }
  }
  ~Prozess() {
    if (const char* ordner = std::getenv("KIVRA_E2E_AUSGABE"); ordner && vorgabe_.mitlesen) {
      if (FILE* f = std::fopen((std::string(ordner) + "/" + std::to_string(pid_) + ".txt").c_str(), "w")) {
        for (const auto& z : zeilen) std::fprintf(f, "%s\n", z.c_str());
        std::fclose(f);
      }
    }
    if (laeuft()) {
      if (vorgabe_.abbausignal != SIGKILL) {
        ::kill(pid_, vorgabe_.abbausignal);
        warte_auf_ende(vorgabe_.abbaufrist);
      }
      if (laeuft()) toete();
    }
    if (ein_ >= 0) ::close(ein_);
    if (aus_ >= 0) ::close(aus_);
  }
  Prozess(const Prozess&) = delete;
  Prozess& operator=(const Prozess&) = delete;

  pid_t pid() const { return pid_; }
  bool laeuft() const { return pid_ > 0 && !beendet_; }
  void signal(int s) {
    if (laeuft()) ::kill(pid_, s);
  }
  void tippe(const std::string& zeile) {
    if (ein_ >= 0) (void)!::write(ein_, (zeile + "\n").data(), zeile.size() + 1);
  }
  // The driver modes end when their standard input closes.
  void schliesse_eingabe() {
    if (ein_ >= 0) ::close(ein_);
    ein_ = -1;
  }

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
  // Reading line by line: the next line after the last one these took, or none when the time is
  // up or the output ended.
  std::optional<std::string> zeile(Uhr::time_point bis) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(bis - Uhr::now());
    auto i = warte([](const std::string&) { return true; }, std::max(rest, std::chrono::milliseconds(0)), gelesen_);
    if (!i) return std::nullopt;
    gelesen_ = *i + 1;
    return zeilen[*i];
  }
  // Reads on until `passt` accepts a line; that line, or none after `dauer` (then every line so
  // far counts as read).
  std::optional<std::string> warte_auf(const std::function<bool(const std::string&)>& passt,
                                       std::chrono::milliseconds dauer) {
    auto i = warte(passt, dauer, gelesen_);
    if (!i) {
      gelesen_ = zeilen.size();
      return std::nullopt;
    }
    gelesen_ = *i + 1;
    return zeilen[*i];
  }
  std::optional<std::string> warte_auf_anfang(const std::string& anfang, std::chrono::milliseconds dauer) {
    return warte_auf([&](const std::string& z) { return z.starts_with(anfang); }, dauer);
  }
  // The rest of the next line that starts with `anfang`, reading on from the last line taken.
  std::optional<std::string> warte_zeile(const std::string& anfang, std::chrono::milliseconds dauer) {
    auto z = warte_auf_anfang(anfang, dauer);
    if (!z) return std::nullopt;
    return z->substr(anfang.size());
  }
  // The next event of kind `art` (from line `ab` on).
  std::optional<std::pair<size_t, json>> ereignis(const std::string& art, std::chrono::milliseconds dauer,
                                                  size_t ab = 0,
                                                  const std::function<bool(const json&)>& auch = nullptr) {
    return meldung("EREIGNIS", dauer, ab, [&](const json& j) { return j["art"] == art && (!auch || auch(j)); });
  }
  // The next line "ART {json}" from `ab` on whose value satisfies `passt` (any value without it).
  std::optional<std::pair<size_t, json>> meldung(const std::string& art, std::chrono::milliseconds dauer, size_t ab = 0,
                                                 const std::function<bool(const json&)>& passt = nullptr) {
    auto i = warte(
        [&](const std::string& z) {
          auto j = als_meldung(z, art);
          return j && !j->is_discarded() && (!passt || passt(*j));
        },
        dauer, ab);
    if (!i) return std::nullopt;
    return std::pair{*i, *als_meldung(zeilen[*i], art)};
  }
  // Takes in what the child wrote meanwhile, without waiting; the number of lines then.
  size_t sammle() {
    while (lies(0)) {
    }
    return zeilen.size();
  }
  // Takes in what the child wrote meanwhile; warte_zeile reads on after it.
  void ueberspringe() { gelesen_ = sammle(); }

  // Exit status once the process ended within `dauer`.
  // Every thread's stack of a running child, to see where it hangs; empty without gdb.
  std::string stapel() const {
    if (!laeuft()) return {};
    const std::string befehl = "gdb -p " + std::to_string(pid_) + " -batch -ex 'thread apply all bt 12' 2>&1";
    FILE* f = ::popen(befehl.c_str(), "r");
    if (!f) return {};
    std::string aus;
    char puffer[4096];
    for (size_t n; (n = std::fread(puffer, 1, sizeof puffer, f)) > 0;) aus.append(puffer, n);
    ::pclose(f);
    return aus.size() > 30000 ? aus.substr(aus.size() - 30000) : aus;
  }
  // As warte_auf_ende, and the child's stacks on stdout when it does not end in time.
  bool endet(std::chrono::milliseconds dauer, const std::string& wer) {
    if (warte_auf_ende(dauer)) return true;
    std::printf("%s endet nicht; Stapel:\n%s\n", wer.c_str(), stapel().c_str());
    std::fflush(stdout);
    return false;
  }
  std::optional<int> warte_auf_ende(std::chrono::milliseconds dauer) {
    if (pid_ <= 0) return std::nullopt;
    const auto ende = Uhr::now() + dauer;
    for (;;) {
      if (beendet_) return status_;
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        beendet_ = true;
        sammle();
        return status_;
      }
      if (Uhr::now() >= ende) return std::nullopt;
      if (!lies(10)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Closes standard input, waits up to `dauer` for the end, then kills the child; the exit status.
  int beende(std::chrono::milliseconds dauer) {
    schliesse_eingabe();
    if (pid_ <= 0) return status_;
    if (auto s = warte_auf_ende(dauer)) return *s;
    toete();
    return status_;
  }
  // SIGTERM, up to `frist` to end, then SIGKILL. The exit code; -1 when killed or ended by a signal.
  int stoppe(std::chrono::milliseconds frist) {
    if (pid_ <= 0) return -1;
    signal(SIGTERM);
    if (!warte_auf_ende(frist)) {
      toete();
      return -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // Gone at once, as in a crash.
  void toete() {
    if (!laeuft()) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    beendet_ = true;
  }

  static std::optional<json> als_ereignis(const std::string& z) { return als_meldung(z, "EREIGNIS"); }
  // A line "ART {json}" of a driver (EREIGNIS, BUEHNE, TON, …).
  static std::optional<json> als_meldung(const std::string& z, const std::string& art) {
    if (z.rfind(art + " ", 0) != 0) return std::nullopt;
    return json::parse(z.substr(art.size() + 1), nullptr, false);
  }

  std::vector<std::string> zeilen;

 private:
  static int& zaehler() {
    static int n = 0;
    return n;
  }
  bool lies(int ms) {
    if (aus_ < 0) return false;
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

  Prozessvorgabe vorgabe_;
  pid_t pid_ = -1;
  int ein_ = -1;
  int aus_ = -1;
  int status_ = -1;
  bool beendet_ = false;
  size_t gelesen_ = 0;
  std::string rest_;
};

// Runs a command (looked up in PATH) to its end with its output discarded; its exit status (-1
// when it did not end by itself within the time limit).
inline int fuehre_aus(std::vector<std::string> argv, std::chrono::milliseconds frist = std::chrono::seconds(10)) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  const auto bis = Uhr::now() + frist;
  int st = 0;
  pid_t r = 0;
  while ((r = ::waitpid(pid, &st, WNOHANG)) == 0 && Uhr::now() < bis) ::usleep(2'000);
  if (r == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace kivra_testhilfe
