#pragma once
// Starts the relay program as a child process on 127.0.0.1 and learns its port from its first
// line. KIVRA_BENCH_RELAY names another build of it, to compare against.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

struct RelayProzess {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  void beende() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// The relay's log (stderr) goes to `logdatei`.
inline std::optional<RelayProzess> starte_relay_prozess(const char* logdatei, std::vector<std::string> extra = {}) {
  int rohr[2];
  if (::pipe(rohr) != 0) return std::nullopt;
  std::vector<std::string> args = {"kivra-relay", "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* anders = std::getenv("KIVRA_BENCH_RELAY");
  const char* programm = anders && *anders ? anders : KIVRA_RELAY_PROGRAMM;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a bench that dies leaves no relay behind
    ::dup2(rohr[1], 1);
    const int log = ::open(logdatei, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) ::dup2(log, 2);
    ::close(rohr[0]);
    ::execv(programm, argv.data());
    std::_Exit(127);
  }
  ::close(rohr[1]);
  std::string zeile;
  char c;
  while (::read(rohr[0], &c, 1) == 1 && c != '\n') zeile += c;
  ::close(rohr[0]);
  const auto dp = zeile.rfind(':');
  if (!zeile.starts_with("kivra-relay hört auf") || dp == std::string::npos) {
    std::fprintf(stderr, "Relay %s startet nicht: %s\n", programm, zeile.c_str());
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  RelayProzess r;
  r.pid = pid;
  r.port = static_cast<uint16_t>(std::atoi(zeile.c_str() + dp + 1));
  return r;
}
