// A guest that misbehaves, for the meeting tests: it speaks the meeting protocol itself.
//
//   kivra-stoerer flut EINLADUNG SEKUNDEN    joins, then asks for the host's screen keyframe and
//                                            flips its switches every 10 ms
//   kivra-stoerer kommen EINLADUNG ANZAHL    joins and leaves again ANZAHL times, one after another
//   kivra-stoerer stoppt EINLADUNG SEKUNDEN  joins and stops every media stream the host opens
//   kivra-stoerer schluesselbilder EINLADUNG SEKUNDEN
//                                            joins with its camera on, every unit a keyframe
//   kivra-stoerer gross EINLADUNG SEKUNDEN   joins with its camera on, every unit padded far
//                                            beyond a camera's rate
//   kivra-stoerer ton EINLADUNG SEKUNDEN     joins with its microphone on and sends sound
//                                            datagrams at ten times a microphone's rate
//
// It reads everything the host sends (and throws it away), so only its requests stand out.
// Prints "BEREIT" once in the meeting and "FERTIG n" at the end (n: joins, requests, stopped
// streams or units sent).

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <cstdlib>
#include <string>

#include <asio/this_coro.hpp>

#include <kivra_core/bild.hpp>
#include <kivra_core/medienrahmen.hpp>
#include <kivra_core/nachricht.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>
#include <kivra_net/geraet.hpp>
#include <kivra_net/strom.hpp>
#include <kivra_net/ticket.hpp>
#include <kivra_net/verbindung.hpp>
#include <kivra_ton/tonkodierer.hpp>
#include <kivra_win/kodierer.hpp>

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

// Stops each stream as soon as it arrives, as a receiver that gives up everything it gets.
Aufgabe<void> stoppe_medien(Verbindung v, std::shared_ptr<std::atomic<uint64_t>> gestoppt) {
  for (;;) {
    auto s = co_await v->nimm_uni();
    if (!s) co_return;
    (void)kivra_net::stoppe_empfang(*s);
    gestoppt->fetch_add(1);
  }
}

struct Beitritt {
  Verbindung v;
  kivra_p2p::Sendestrom senden;
  uint16_t id = 0;
};

// Connects, introduces itself and waits for the welcome; the rest of the host's messages are read
// by a task of their own.
Aufgabe<std::optional<Beitritt>> tritt_bei(kivra_net::Geraet& geraet, const kivra_net::Ticket& ticket,
                                           const std::string& name,
                                           std::shared_ptr<std::atomic<uint64_t>> stoppen = nullptr) {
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
  const uint16_t id = std::get<kivra_core::Willkommen>(**erste).id;
  kivra::starte_los(ex, lies_leer(std::move(leser)));
  if (stoppen) kivra::starte_los(ex, stoppe_medien(*v, std::move(stoppen)));
  else kivra::starte_los(ex, nimm_medien(*v));
  co_return Beitritt{*v, std::move(bidi->senden), id};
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

Aufgabe<int> stoppt(kivra_net::Ticket ticket, int sekunden) {
  auto geraet = co_await kivra_net::starte_geraet(kivra_net::Modus::Internet);
  if (!geraet) co_return 1;
  auto gestoppt = std::make_shared<std::atomic<uint64_t>>(0);
  auto b = co_await tritt_bei(*geraet, ticket, "Stoerer", gestoppt);
  if (!b) co_return 1;
  zeile("BEREIT");
  co_await kivra_laufzeit::schlafe(std::chrono::seconds(sekunden));
  zeile("FERTIG " + std::to_string(gestoppt->load()));
  kivra_net::verabschiede(*b->v);
  co_await kivra_net::schliesse_geraet(*geraet);
  co_return 0;
}

// A picture that changes every time, so the encoder has something to say.
kivra_core::Nv12Bild testbild(uint32_t breite, uint32_t hoehe, uint32_t n) {
  auto bild = kivra_core::erzeuge_nv12_bild(breite, hoehe);
  for (uint32_t y = 0; y < hoehe; ++y)
    for (uint32_t x = 0; x < breite; ++x) bild.y[y * breite + x] = static_cast<uint8_t>(x + y + 7 * n);
  return bild;
}

// A camera made by a real encoder, sent as a guest sends its own: a new stream at every keyframe.
// `alle_schluessel`: every unit a keyframe; `polster`: bytes of filler data added to every unit.
Aufgabe<int> sendet_kamera(kivra_net::Ticket ticket, int sekunden, bool alle_schluessel, size_t polster) {
  auto geraet = co_await kivra_net::starte_geraet(kivra_net::Modus::Internet);
  if (!geraet) co_return 1;
  auto b = co_await tritt_bei(*geraet, ticket, "Stoerer");
  if (!b) co_return 1;
  const kivra_core::Nachricht an = kivra_core::Schalter{true, false};
  if (!co_await kivra_net::schreibe_nachricht(b->senden, an)) co_return 1;
  auto [tx, rx] = kivra_laufzeit::schlange<kivra_win::Kodierergebnis>();
  constexpr uint32_t breite = 320, hoehe = 240;
  auto kodierer = kivra_win::erzeuge_kodierer(kivra_win::Kodiereinstellung{2.0, breite, hoehe, 30, 600'000}, tx);
  if (!kodierer) co_return 1;
  zeile("BEREIT");
  const auto start = std::chrono::steady_clock::now();
  const auto ende = start + std::chrono::seconds(sekunden);
  auto takt = start;
  uint64_t folge = 0, gesendet = 0;
  std::optional<kivra_p2p::Sendestrom> strom;
  for (uint32_t n = 0; std::chrono::steady_clock::now() < ende; ++n) {
    if (alle_schluessel) kivra_win::fordere_schluesselbild_an(**kodierer);
    const auto zeit = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    if (!kivra_win::kodiere_bild(**kodierer, testbild(breite, hoehe, n), zeit)) break;
    // x264 without lookahead gives each picture's unit before kodiere_bild returns.
    auto ergebnis = co_await rx.empfange();
    if (!ergebnis) break;
    if (!*ergebnis) continue;
    kivra_core::Einheit einheit = std::move(**ergebnis);
    if (polster > 0) {
      std::vector<uint8_t> fueller(polster, 0xff);
      fueller.front() = 12;  // NAL type 12: filler data, which decoders skip
      fueller.back() = 0x80;
      einheit.nalus.push_back(std::move(fueller));
    }
    if (einheit.keyframe) {
      if (strom) (void)strom->beende();
      strom.reset();
      auto neu = co_await b->v->oeffne_uni(std::chrono::milliseconds(1000));
      if (!neu) {
        if (b->v->ende()) break;
        continue;
      }
      const kivra_core::Medienrahmen kopf = kivra_core::Kopf{folge++, b->id, kivra_core::Spur::Kamera};
      if (!co_await kivra_net::schreibe_medienrahmen(*neu, kopf)) break;
      strom = std::move(*neu);
    }
    if (!strom) continue;
    auto bytes = kivra_core::kodiere_einheit(einheit);
    if (!bytes) continue;
    if (!co_await strom->schreibe_alles(*bytes)) {
      strom.reset();
      continue;
    }
    ++gesendet;
    takt += std::chrono::microseconds(1'000'000 / 30);
    co_await kivra_laufzeit::schlafe_bis(takt);
  }
  if (strom) (void)strom->beende();
  zeile("FERTIG " + std::to_string(gesendet));
  kivra_net::verabschiede(*b->v);
  co_await kivra_net::schliesse_geraet(*geraet);
  co_return 0;
}

// One real Opus frame (a tone), sent again and again with its sequence and time counting on: 500
// datagrams a second, where a microphone sends 50. Sent by the clock, in catch-up bursts, so a
// loaded machine that wakes the loop late still sends at that rate.
Aufgabe<int> sendet_ton(kivra_net::Ticket ticket, int sekunden) {
  auto geraet = co_await kivra_net::starte_geraet(kivra_net::Modus::Internet);
  if (!geraet) co_return 1;
  auto b = co_await tritt_bei(*geraet, ticket, "Stoerer");
  if (!b) co_return 1;
  const kivra_core::Nachricht an = kivra_core::Schalter{false, true};
  if (!co_await kivra_net::schreibe_nachricht(b->senden, an)) co_return 1;
  auto kodierer = kivra_ton::erzeuge_tonkodierer();
  if (!kodierer) co_return 1;
  std::vector<float> rahmen(960);
  for (size_t i = 0; i < rahmen.size(); ++i) rahmen[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / 48000.0f);
  auto opus = kivra_ton::kodiere_tonrahmen(*kodierer, rahmen);
  if (!opus) co_return 1;
  zeile("BEREIT");
  constexpr uint64_t je_s = 500;
  const auto start = std::chrono::steady_clock::now();
  const auto ende = start + std::chrono::seconds(sekunden);
  uint64_t folge = 0, gesendet = 0;
  for (auto jetzt = start; jetzt < ende; jetzt = std::chrono::steady_clock::now()) {
    const auto vergangen = std::chrono::duration_cast<std::chrono::microseconds>(jetzt - start);
    const uint64_t soll = static_cast<uint64_t>(vergangen.count()) * je_s / 1'000'000 + 1;
    for (int i = 0; folge < soll && i < 100; ++i, ++folge) {
      kivra_core::Tonpaket p{b->id, static_cast<uint32_t>(folge), static_cast<uint64_t>(vergangen.count()), *opus};
      if (kivra_net::sende_tonpaket(*b->v, p)) ++gesendet;
      else if (b->v->ende()) folge = soll;
    }
    if (b->v->ende()) break;
    co_await kivra_laufzeit::schlafe(2ms);
  }
  zeile("FERTIG " + std::to_string(gesendet));
  kivra_net::verabschiede(*b->v);
  co_await kivra_net::schliesse_geraet(*geraet);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "Aufruf: kivra-stoerer flut|kommen|stoppt|schluesselbilder|gross|ton EINLADUNG ZAHL\n");
    return 2;
  }
  const std::string art = argv[1];
  auto ticket = kivra_net::finde_ticket(argv[2]);
  const int zahl = std::atoi(argv[3]);
  if (!ticket || zahl <= 0) return 2;
  auto lz = kivra_laufzeit::Laufzeit::baue(2, "stoerer");
  if (!lz) return 1;
  std::optional<kivra_laufzeit::Griff<int>> griff;
  if (art == "flut") griff = (*lz)->starte(flut(*ticket, zahl));
  else if (art == "kommen") griff = (*lz)->starte(kommen_und_gehen(*ticket, zahl));
  else if (art == "stoppt") griff = (*lz)->starte(stoppt(*ticket, zahl));
  else if (art == "schluesselbilder") griff = (*lz)->starte(sendet_kamera(*ticket, zahl, true, 0));
  else if (art == "gross") griff = (*lz)->starte(sendet_kamera(*ticket, zahl, false, 256 * 1024));
  else if (art == "ton") griff = (*lz)->starte(sendet_ton(*ticket, zahl));
  else return 2;
  auto r = griff->warte_blockierend();
  (*lz)->beende(std::chrono::milliseconds(500));
  return r ? *r : 1;
}
