#pragma once
// The built kivra-relay program as a child process: the one way tests and benchmarks start a
// relay, on loopback or inside a network namespace.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "prozess.hpp"

namespace kivra_testhilfe {

struct Relayvorgabe {
  // The program; the benchmarks let another build stand in, to compare against.
  std::string programm = KIVRA_RELAY_PROGRAMM;
  // Its --listen address; port 0 lets the relay pick one.
  std::string listen = "127.0.0.1:0";
  // Further options after --listen.
  std::vector<std::string> optionen{};
  // A command the relay runs under, such as {"/usr/sbin/ip", "netns", "exec", NS}.
  std::vector<std::string> vorsatz{};
  Prozessvorgabe prozess{
      .umgebung = {}, .mitlesen = true, .abbausignal = SIGTERM, .abbaufrist = std::chrono::seconds(5)};
};

class Relay : public Prozess {
 public:
  explicit Relay(Relayvorgabe v = {})
      : Prozess(argumente(v), v.prozess), host_(v.listen.substr(0, v.listen.rfind(':'))) {}

  // The port of its first line "kivra-relay hört auf HOST:PORT" (HOST as in --listen); none when
  // that line does not come within `dauer` or reads otherwise.
  std::optional<uint16_t> port(std::chrono::milliseconds dauer = std::chrono::seconds(20)) {
    if (port_) return port_;
    if (!warte([](const std::string&) { return true; }, dauer)) return std::nullopt;
    const std::string anfang = "kivra-relay hört auf " + host_ + ":";
    const std::string& z = zeilen.front();
    if (!z.starts_with(anfang)) return std::nullopt;
    const std::string zahl = z.substr(anfang.size());
    if (zahl.empty() || zahl.size() > 5 || zahl.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    port_ = static_cast<uint16_t>(std::stoi(zahl));
    return port_;
  }
  // "http://HOST:PORT/" once it listens; empty when it does not within `dauer`.
  std::string url(std::chrono::milliseconds dauer = std::chrono::seconds(20)) {
    auto p = port(dauer);
    return p ? "http://" + host_ + ":" + std::to_string(*p) + "/" : std::string();
  }

 private:
  static std::vector<std::string> argumente(const Relayvorgabe& v) {
    std::vector<std::string> a = v.vorsatz;
    a.insert(a.end(), {v.programm, "--listen", v.listen});
    a.insert(a.end(), v.optionen.begin(), v.optionen.end());
    return a;
  }

  std::string host_;
  std::optional<uint16_t> port_;
};

// For the benchmarks: the relay that KIVRA_BENCH_RELAY names (another build, to compare against)
// or the built one, listening on loopback; none, with a line on standard error, when it does not.
inline std::unique_ptr<Relay> starte_bench_relay(std::vector<std::string> optionen = {}) {
  Relayvorgabe v;
  v.optionen = std::move(optionen);
  if (const char* anders = std::getenv("KIVRA_BENCH_RELAY"); anders && *anders) v.programm = anders;
  auto relay = std::make_unique<Relay>(v);
  if (relay->port()) return relay;
  std::fprintf(stderr, "Relay %s startet nicht\n", v.programm.c_str());
  return nullptr;
}

}  // namespace kivra_testhilfe
