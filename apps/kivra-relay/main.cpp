// kivra-relay: relay, directory and address echo for Kivra devices.
//   kivra-relay --listen 127.0.0.1:3340 [--echo-port N] [--cert FILE --key FILE]

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_p2p/relay.hpp>

namespace {

constexpr std::string_view hilfe =
    "Aufruf: kivra-relay --listen IP:PORT [--echo-port N] [--cert DATEI --key DATEI]\n"
    "  --listen     Adresse für HTTP und das Relay (Port 0: ein freier Port)\n"
    "  --echo-port  UDP-Port des Adressechos (sonst der HTTP-Port)\n"
    "  --cert/--key PEM-Zertifikat und -Schlüssel; ohne sie spricht das Relay unverschlüsseltes HTTP\n";

int falsch(std::string_view text) {
  fmt::print(stderr, "kivra-relay: {}\n{}", text, hilfe);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kivra_p2p::RelayEinstellungen e;
  bool listen_gesehen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      fmt::print("{}", hilfe);
      return 0;
    }
    if (i + 1 >= argc) return falsch(fmt::format("{} braucht einen Wert", a));
    const std::string wert = argv[++i];
    if (a == "--listen") {
      e.listen = wert;
      listen_gesehen = true;
    } else if (a == "--echo-port") {
      char* ende = nullptr;
      const unsigned long p = std::strtoul(wert.c_str(), &ende, 10);
      if (wert.empty() || *ende != '\0' || p > 65535) return falsch(fmt::format("--echo-port {:?} ist kein Port", wert));
      e.echo_port = static_cast<uint16_t>(p);
    } else if (a == "--cert") {
      e.zertifikat_datei = wert;
    } else if (a == "--key") {
      e.schluessel_datei = wert;
    } else {
      return falsch(fmt::format("unbekannte Option {}", a));
    }
  }
  if (!listen_gesehen) return falsch("--listen fehlt");

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t signale;
  sigemptyset(&signale);
  sigaddset(&signale, SIGINT);
  sigaddset(&signale, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signale, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  kivra_laufzeit::protokoll::setze_abnehmer([](const kivra_laufzeit::protokoll::Ereignis& ev) {
    if (ev.stufe < kivra_laufzeit::protokoll::Stufe::Info) return;
    const std::string zeile = kivra_laufzeit::protokoll::als_zeile(ev) + "\n";
    std::fwrite(zeile.data(), 1, zeile.size(), stderr);
  });

  auto server = kivra_p2p::RelayServer::starte(e);
  if (!server) {
    fmt::print(stderr, "kivra-relay: {:#}\n", server.error());
    return 1;
  }
  const auto a = (*server)->adresse();
  const std::string host = a.address().is_v6() ? fmt::format("[{}]", a.address().to_string()) : a.address().to_string();
  fmt::print("kivra-relay hört auf {}:{}\n", host, a.port());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signale, &signal);
  fmt::print(stderr, "kivra-relay: {} empfangen, beende\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  (*server)->beende();
  return 0;
}
