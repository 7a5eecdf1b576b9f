// kivra-relay: relay, directory and address echo for Kivra devices.
//   kivra-relay --listen 127.0.0.1:3340 [--echo-port N] [--cert FILE --key FILE] [limits, see --help]

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_p2p/relay.hpp>

namespace {

// The limits a relay in public needs to tune, each a whole number of at least 1.
struct Grenzoption {
  std::string_view name;
  // A pointer to member, so one table serves both the parser, which writes `e.grenzen.*feld`, and
  // the help, which reads the default through it.
  size_t kivra_p2p::RelayGrenzen::*feld;
  std::string_view text;
};
// A new row is enough to add an option: `main` finds it by name and `hilfe` lists it. Names must
// be unique, since the search takes the first match.
constexpr Grenzoption grenzoptionen[] = {
    {"--max-klienten", &kivra_p2p::RelayGrenzen::max_klienten, "Relay-Verbindungen insgesamt"},
    {"--max-klienten-pro-adresse", &kivra_p2p::RelayGrenzen::max_klienten_pro_adresse, "… von einer Adresse"},
    {"--max-klienten-pro-netz", &kivra_p2p::RelayGrenzen::max_klienten_pro_netz, "… aus einem Netz"},
    {"--max-halboffen", &kivra_p2p::RelayGrenzen::max_halboffen, "Verbindungen vor der Anmeldung insgesamt"},
    {"--max-halboffen-pro-adresse", &kivra_p2p::RelayGrenzen::max_halboffen_pro_adresse, "… von einer Adresse"},
    {"--max-halboffen-pro-netz", &kivra_p2p::RelayGrenzen::max_halboffen_pro_netz, "… aus einem Netz"},
    {"--max-eintraege", &kivra_p2p::RelayGrenzen::max_verzeichnis_eintraege, "Verzeichniseinträge insgesamt"},
    {"--max-eintraege-pro-adresse", &kivra_p2p::RelayGrenzen::max_eintraege_pro_adresse, "… von einer Adresse"},
    {"--max-eintraege-pro-netz", &kivra_p2p::RelayGrenzen::max_eintraege_pro_netz, "… aus einem Netz"},
};

// Token buckets per source; the burst grows with the rate as in the defaults.
struct Ratenoption {
  std::string_view name;
  double kivra_p2p::RelayGrenzen::*rate;
  double kivra_p2p::RelayGrenzen::*stoss;
  std::string_view text;
};
// `main` searches this table after the whole-number limits and the two echo options. `rate` and
// `stoss` of a row must belong together, because the new burst is computed from the default ratio
// of the two.
constexpr Ratenoption ratenoptionen[] = {
    {"--anmeldungen-pro-s", &kivra_p2p::RelayGrenzen::anmeldungen_pro_s_adresse,
     &kivra_p2p::RelayGrenzen::anmeldungen_stoss_adresse, "Relay-Anmeldungen je Adresse und Sekunde"},
    {"--anmeldungen-pro-s-netz", &kivra_p2p::RelayGrenzen::anmeldungen_pro_s_netz,
     &kivra_p2p::RelayGrenzen::anmeldungen_stoss_netz, "… je Netz und Sekunde"},
    {"--anfragen-pro-s", &kivra_p2p::RelayGrenzen::anfragen_pro_s_adresse,
     &kivra_p2p::RelayGrenzen::anfragen_stoss_adresse, "Verzeichnisanfragen je Adresse und Sekunde"},
    {"--anfragen-pro-s-netz", &kivra_p2p::RelayGrenzen::anfragen_pro_s_netz,
     &kivra_p2p::RelayGrenzen::anfragen_stoss_netz, "… je Netz und Sekunde"},
};

std::string hilfe() {
  // Default-constructed, so the values in brackets are the built-in defaults, whatever options
  // were given on the command line.
  const kivra_p2p::RelayGrenzen g;
  std::string h =
      "Aufruf: kivra-relay --listen IP:PORT [--echo-port N] [--cert DATEI --key DATEI] [Grenzen]\n"
      "        kivra-relay --version | --help\n"
      "  --listen     Adresse für HTTP und das Relay (Port 0: ein freier Port; 0.0.0.0 oder [::]: alle)\n"
      "  --echo-port  UDP-Port des Adressechos (sonst der HTTP-Port)\n"
      "  --cert/--key PEM-Zertifikat(skette) und -Schlüssel; ohne sie spricht das Relay unverschlüsseltes HTTP\n"
      "\n"
      "Grenzen je Quelle: eine Adresse ist eine IPv4-Adresse oder ein IPv6-/64, ein Netz ein IPv4-/24\n"
      "oder ein IPv6-/48. Ist eine Gesamtgrenze erreicht, weicht im Netz mit den meisten Verbindungen\n"
      "(Einträgen) zuerst die am längsten untätige (älteste), solange es mehr hat als das Netz des\n"
      "Neuen. (Standard in Klammern)\n";
  for (const auto& o : grenzoptionen) h += fmt::format("  {:<28} {} ({})\n", o.name, o.text, g.*o.feld);
  // The echo options are written out here and in `main` instead of standing in `ratenoptionen`,
  // because their burst is set to twice the rate and not scaled from the defaults.
  h += fmt::format("  {:<28} Antworten des Adressechos je Adresse und Sekunde ({:g}, Stoß {:g})\n", "--echo-pro-s",
                   g.echo_pro_s_adresse, g.echo_stoss_adresse);
  h += fmt::format("  {:<28} … je Netz und Sekunde ({:g}, Stoß {:g})\n", "--echo-pro-s-netz", g.echo_pro_s_netz,
                   g.echo_stoss_netz);
  for (const auto& o : ratenoptionen)
    h += fmt::format("  {:<28} {} ({:g}, Stoß {:g})\n", o.name, o.text, g.*o.rate, g.*o.stoss);
  return h;
}

// Prints the reason and the full help to stderr and returns the exit code for wrong usage, 2; a
// server that fails to start ends with 1.
int falsch(std::string_view text) {
  fmt::print(stderr, "kivra-relay: {}\n{}", text, hilfe());
  return 2;
}

// Reads a plain decimal number from 0 to `max`, or nothing. Zero passes, so callers that need at
// least 1 check for it themselves.
std::optional<unsigned long> lies_zahl(const std::string& wert, unsigned long max) {
  // Checked before `std::stoul`, which would accept a sign or leading blanks and throws on empty
  // or too large input. Nine digits, at most 999,999,999, fit an `unsigned long` of 32 bits too;
  // leading zeros count as digits.
  if (wert.empty() || wert.find_first_not_of("0123456789") != std::string::npos || wert.size() > 9) return std::nullopt;
  const unsigned long z = std::stoul(wert);
  if (z > max) return std::nullopt;
  return z;
}

// Each connection costs a descriptor; the soft limit (1024 under many service managers) would
// stop the relay long before its own limits do.
void hebe_dateigrenze(size_t verbindungen) {
  rlimit r{};
  // Without a readable limit the relay starts with whatever it has; raising it is a help, not a
  // condition.
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  const rlim_t noetig = static_cast<rlim_t>(verbindungen) + 64;
  if (r.rlim_cur >= noetig) return;
  // A process may raise its soft limit up to the hard one without privileges, so the request is
  // capped there. With 5,000 connections 5,064 descriptors are wanted; under a hard limit of 4,096
  // the request is 4,096 and the warning below names both numbers.
  r.rlim_cur = std::min(r.rlim_max, noetig);
  setrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < noetig)
    fmt::print(stderr, "kivra-relay: nur {} Dateideskriptoren erlaubt, die Grenzen brauchen {}\n", r.rlim_cur, noetig);
}

}  // namespace

int main(int argc, char** argv) {
  kivra_p2p::RelayEinstellungen e;
  bool listen_gesehen = false;
  // Options are taken from left to right and a repeated one overwrites the earlier value. Help and
  // version end the program at once, so options after them are not checked.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      fmt::print("{}", hilfe());
      return 0;
    }
    if (a == "--version") {
      fmt::print("kivra-relay {}\n", KIVRA_VERSION);
      return 0;
    }
    // Every option from here on takes a value, so a last argument without one is refused before
    // its name is looked up, even if the name is unknown.
    if (i + 1 >= argc) return falsch(fmt::format("{} braucht einen Wert", a));
    const std::string wert = argv[++i];
    // Points at the matching row, or at the table's end if the option is not one of these limits.
    const auto* grenze =
        std::find_if(std::begin(grenzoptionen), std::end(grenzoptionen), [&](auto& o) { return o.name == a; });
    if (grenze != std::end(grenzoptionen)) {
      auto z = lies_zahl(wert, 100'000'000);
      if (!z || *z == 0) return falsch(fmt::format("{} {:?} ist keine Zahl ab 1", a, wert));
      e.grenzen.*grenze->feld = *z;
    } else if (a == "--echo-pro-s" || a == "--echo-pro-s-netz") {
      auto z = lies_zahl(wert, 1'000'000);
      if (!z || *z == 0) return falsch(fmt::format("{} {:?} ist keine Zahl ab 1", a, wert));
      // The burst allows two seconds' worth: a device's retries after a lost answer.
      (a == "--echo-pro-s" ? e.grenzen.echo_pro_s_adresse : e.grenzen.echo_pro_s_netz) = double(*z);
      (a == "--echo-pro-s" ? e.grenzen.echo_stoss_adresse : e.grenzen.echo_stoss_netz) = 2.0 * double(*z);
    } else if (const auto* rate = std::find_if(std::begin(ratenoptionen), std::end(ratenoptionen),
                                               [&](auto& o) { return o.name == a; });
               rate != std::end(ratenoptionen)) {
      auto z = lies_zahl(wert, 1'000'000);
      if (!z || *z == 0) return falsch(fmt::format("{} {:?} ist keine Zahl ab 1", a, wert));
      // Fresh defaults give the ratio of burst to rate, independent of options already applied. If
      // the defaults were rate 2 and burst 10, a value of 4 would give the burst 4 * (10 / 2) =
      // 20.
      const kivra_p2p::RelayGrenzen standard;
      e.grenzen.*rate->stoss = double(*z) * (standard.*rate->stoss / standard.*rate->rate);
      e.grenzen.*rate->rate = double(*z);
    } else if (a == "--listen") {
      e.listen = wert;
      listen_gesehen = true;
    } else if (a == "--echo-port") {
      // The upper bound makes the cast to 16 bits lossless; 0 is accepted here, unlike for the
      // limits.
      auto p = lies_zahl(wert, 65535);
      if (!p) return falsch(fmt::format("--echo-port {:?} ist kein Port", wert));
      e.echo_port = static_cast<uint16_t>(*p);
    } else if (a == "--cert") {
      e.zertifikat_datei = wert;
    } else if (a == "--key") {
      e.schluessel_datei = wert;
    } else {
      return falsch(fmt::format("unbekannte Option {}", a));
    }
  }
  if (!listen_gesehen) return falsch("--listen fehlt");
  // Runs after all options are read, because they decide how many connections there can be:
  // logged-in clients and those still before the login are limited separately, so the two limits
  // add up.
  hebe_dateigrenze(e.grenzen.max_klienten + e.grenzen.max_halboffen);

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t signale;
  sigemptyset(&signale);
  sigaddset(&signale, SIGINT);
  sigaddset(&signale, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signale, nullptr);
  // Writing to a connection the peer has closed would otherwise kill the process; ignored, the
  // write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);

  // Set before the server starts, so events during the start are shown too. The line goes out with
  // its newline in one `fwrite`, which keeps lines from different threads whole.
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
  // Asks the server for its address instead of repeating `e.listen`, since port 0 lets the system
  // choose one.
  const auto a = (*server)->adresse();
  // An IPv6 address needs brackets to set its colons apart from the port's, as in [::1]:3340.
  const std::string host = a.address().is_v6() ? fmt::format("[{}]", a.address().to_string()) : a.address().to_string();
  fmt::print("kivra-relay hört auf {}:{}\n", host, a.port());
  // Into a pipe or file stdout is buffered in full, and the main thread now blocks; without the
  // flush a waiting reader would not see the address.
  std::fflush(stdout);

  int signal = 0;
  // The main thread sleeps here until a stop signal arrives. Shutdown then runs as ordinary code,
  // not inside a signal handler, so it may lock and allocate.
  sigwait(&signale, &signal);
  fmt::print(stderr, "kivra-relay: {} empfangen, beende\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  (*server)->beende();
  return 0;
}
