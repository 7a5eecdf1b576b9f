// A guest that misbehaves, for the meeting tests: it speaks the meeting protocol itself.
//
//   kivra-stoerer flut EINLADUNG SEKUNDEN    joins, then asks for the host's screen keyframe and
//                                            flips its switches every 10 ms
//   kivra-stoerer kommen EINLADUNG ANZAHL    joins and leaves again ANZAHL times, one after another
//
// It reads everything the host sends (and throws it away), so only its requests stand out.
// Prints "BEREIT" once in the meeting and "FERTIG n" at the end (n: joins or requests sent).

#include <cstdio>
#include <cstdlib>
#include <string>

#include <asio/this_coro.hpp>

#include <kivra_core/nachricht.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>
#include <kivra_net/geraet.hpp>
#include <kivra_net/strom.hpp>
#include <kivra_net/ticket.hpp>
#include <kivra_net/verbindung.hpp>

#include "aufgaben.hpp"

namespace {

using namespace std::chrono_literals;
using kivra_laufzeit::Aufgabe;
using kivra_net::Verbindung;

void zeile(const std::string& z) {
  std::fputs((z + "\n").c_str(), stdout);
  std::fflush(stdout);
}

Aufgabe<void> lies_leer(kivra_net::Leser leser) {
  for (;;) {
    auto n = co_await kivra_net::lies_nachricht(leser);
    if (!n || !*n) co_return;
  }
}

Aufgabe<void> lies_strom_leer(kivra_p2p::Empfangsstrom strom) {
  std::vector<uint8_t> puffer(64 * 1024);
  for (;;) {
    auto n = co_await strom.lies(puffer);
    if (!n || *n == 0) co_return;
  }
}

Aufgabe<void> nimm_medien(Verbindung v) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await v->nimm_uni();
    if (!s) co_return;
    kivra::starte_los(ex, lies_strom_leer(std::move(*s)));
  }
}

struct Beitritt {
  Verbindung v;
  kivra_p2p::Sendestrom senden;
};

// Connects, introduces itself and waits for the welcome; the rest of the host's messages are read
// by a task of their own.
Aufgabe<std::optional<Beitritt>> tritt_bei(kivra_net::Geraet& geraet, const kivra_net::Ticket& ticket,
                                            const std::string& name) {
  auto ex = co_await asio::this_coro::executor;
  auto v = co_await kivra_net::stelle_verbindung_her(geraet, ticket);
  if (!v) co_return std::nullopt;
  auto bidi = co_await (*v)->oeffne_bidi();
  if (!bidi) co_return std::nullopt;
  const kivra_core::Nachricht vorstellung = kivra_core::Vorstellung{name};
  if (!co_await kivra_net::schreibe_nachricht(bidi->senden, vorstellung)) co_return std::nullopt;
  kivra_net::Leser leser(std::move(bidi->empfangen));
  auto erste = co_await kivra_net::lies_nachricht(leser);
  if (!erste || !*erste || !std::holds_alternative<kivra_core::Willkommen>(**erste)) co_return std::nullopt;
  kivra::starte_los(ex, lies_leer(std::move(leser)));
  kivra::starte_los(ex, nimm_medien(*v));
  co_return Beitritt{*v, std::move(bidi->senden)};
}

Aufgabe<int> flut(kivra_net::Ticket ticket, int sekunden) {
  auto geraet = co_await kivra_net::starte_geraet(kivra_net::Modus::Internet);
  if (!geraet) co_return 1;
  auto b = co_await tritt_bei(*geraet, ticket, "Stoerer");
  if (!b) co_return 1;
  zeile("BEREIT");
  const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(sekunden);
  uint64_t gesendet = 0;
  for (bool an = true; std::chrono::steady_clock::now() < ende; an = !an) {
    const kivra_core::Nachricht bitte = kivra_core::SchluesselbildAnfordern{0, kivra_core::Spur::Bildschirm};
    const kivra_core::Nachricht schalter = kivra_core::Schalter{an, an};
    if (!co_await kivra_net::schreibe_nachricht(b->senden, bitte)) break;
    if (!co_await kivra_net::schreibe_nachricht(b->senden, schalter)) break;
    ++gesendet;
    co_await kivra_laufzeit::schlafe(10ms);
  }
  zeile("FERTIG " + std::to_string(gesendet));
  kivra_net::verabschiede(*b->v);
  co_await kivra_net::schliesse_geraet(*geraet);
  co_return 0;
}

Aufgabe<int> kommen_und_gehen(kivra_net::Ticket ticket, int anzahl) {
  auto geraet = co_await kivra_net::starte_geraet(kivra_net::Modus::Internet);
  if (!geraet) co_return 1;
  zeile("BEREIT");
  int geschafft = 0;
  for (int i = 0; i < anzahl; ++i) {
    auto b = co_await tritt_bei(*geraet, ticket, "Gast " + std::to_string(i));
    if (!b) continue;
    ++geschafft;
    const kivra_core::Nachricht abschied = kivra_core::Abschied{};
    (void)co_await kivra_net::schreibe_nachricht(b->senden, abschied);
    (void)co_await b->senden.warte_bestaetigt();
    kivra_net::verabschiede(*b->v);
  }
  zeile("FERTIG " + std::to_string(geschafft));
  co_await kivra_net::schliesse_geraet(*geraet);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "Aufruf: kivra-stoerer flut|kommen EINLADUNG ZAHL\n");
    return 2;
  }
  const std::string art = argv[1];
  auto ticket = kivra_net::finde_ticket(argv[2]);
  const int zahl = std::atoi(argv[3]);
  if (!ticket || zahl <= 0 || (art != "flut" && art != "kommen")) return 2;
  auto lz = kivra_laufzeit::Laufzeit::baue(2, "stoerer");
  if (!lz) return 1;
  auto griff = art == "flut" ? (*lz)->starte(flut(*ticket, zahl)) : (*lz)->starte(kommen_und_gehen(*ticket, zahl));
  auto r = griff.warte_blockierend();
  (*lz)->beende(std::chrono::milliseconds(500));
  return r ? *r : 1;
}
