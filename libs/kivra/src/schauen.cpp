// The guest's side of a meeting: connect, introduce, welcome, then the host's messages, the own
// messages, sound, statistics and the goodbye.

#include <map>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <kivra/sitzung.hpp>
#include <kivra/statistik.hpp>
#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/strg_c.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>
#include <kivra_net/strom.hpp>
#include <kivra_net/verbindung.hpp>

#include "aufgaben.hpp"
#include "empfang.hpp"
#include "medien.hpp"
#include "ordnerspur.hpp"
#include "schauen.hpp"
#include "versand.hpp"

namespace kivra {

using namespace std::chrono_literals;
using kivra_core::Nachricht;
using kivra_laufzeit::Aufgabe;
using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::fehler;
using kivra_laufzeit::Vorhaben;

namespace {

constexpr std::string_view schauen_ziel = "kivra::schauen";

// The guest's own messages are few (a Ping every 500 ms, reports, switches); a host that stops
// reading would still let them pile up, so the queue is bounded and drops what does not fit.
constexpr size_t steuer_grenze = 1024;

// What the guest's tasks and its key callback share.
struct Schauzustand {
  std::shared_ptr<Medien> medien;
  Ereignissenke senke;
  kivra_laufzeit::BegrenztSender<Nachricht> steuer;
  Spiegel spiegel;
  // Shared with the receive side, which fills the pictures and bytes and reads the alignment.
  std::shared_ptr<Abgleich> abgleich = std::make_shared<Abgleich>();
  std::shared_ptr<Bildstatistik> bilder = std::make_shared<Bildstatistik>();
  std::shared_ptr<Empfangsstatistik> empfang = std::make_shared<Empfangsstatistik>();
  Empfangsgriff empfangsgriff;
  std::chrono::steady_clock::time_point startzeit = std::chrono::steady_clock::now();
  uint16_t eigene_id = 0;
  std::shared_ptr<Ordnerspur> ordnerspur;

  uint64_t jetzt_us() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - startzeit).count());
  }
  void poste_kacheln() {
    std::vector<Teilnehmerzeile> zeilen;
    {
      std::lock_guard l(spiegel.sperre);
      zeilen = teilnehmerzeilen(spiegel.liste, eigene_id);
    }
    poste(senke, ereignis::Kacheln{std::move(zeilen)});
  }
};

Aufgabe<Ergebnis<void>> erwarte_willkommen(kivra_net::Leser& leser, std::optional<uint16_t>& eigene_id,
                                           std::optional<std::string>& gastgeber, Ereignissenke senke,
                                           Spiegel& spiegel) {
  while (!(eigene_id && gastgeber)) {
    auto r = co_await kivra_net::lies_nachricht(leser);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return fehler("Gastgeber hat aufgelegt");
    Nachricht& n = **r;
    if (auto* w = std::get_if<kivra_core::Willkommen>(&n)) {
      eigene_id = w->id;
    } else if (auto* v = std::get_if<kivra_core::Vorstellung>(&n)) {
      gastgeber = v->name;
    } else if (auto* b = std::get_if<kivra_core::Bildformat>(&n)) {
      poste(senke, ereignis::Bildgroesse{b->breite, b->hoehe});
    } else {
      std::lock_guard l(spiegel.sperre);
      spiegel.liste.wende_nachricht_an(n);
    }
  }
  co_return Ergebnis<void>{};
}

void behandle_teilnehmer(Schauzustand& s, const kivra_core::Teilnehmer& t) {
  bool bekannt;
  {
    std::lock_guard l(s.spiegel.sperre);
    bekannt = s.spiegel.liste.finde_teilnehmer(t.id) != nullptr;
  }
  if (bekannt) poste(s.senke, ereignis::Geschaltet{t.name, t.kamera, t.mikro});
  else poste(s.senke, ereignis::Gekommen{t.name});
  {
    std::lock_guard l(s.spiegel.sperre);
    s.spiegel.liste.wende_nachricht_an(t);
  }
  if (!t.kamera) {
    // The table first: from then on the receive side drops that camera's late units.
    s.empfangsgriff.spur_weg(t.id, kivra_core::Spur::Kamera);
    if (s.medien && s.medien->buehne) kivra_win::entferne_kachel(*s.medien->buehne, t.id);
  }
  s.poste_kacheln();
}

void behandle_gegangen(Schauzustand& s, const kivra_core::Gegangen& g) {
  if (s.ordnerspur) entferne_mitglied(*s.ordnerspur, g.id);
  std::string name;
  {
    std::lock_guard l(s.spiegel.sperre);
    if (const auto* e = s.spiegel.liste.finde_teilnehmer(g.id)) name = e->name;
  }
  poste(s.senke, ereignis::Gegangen{name});
  {
    std::lock_guard l(s.spiegel.sperre);
    s.spiegel.liste.wende_nachricht_an(g);
  }
  s.empfangsgriff.spur_weg(g.id, kivra_core::Spur::Kamera);
  if (s.medien) teilnehmer_gegangen(*s.medien, g.id);
  s.poste_kacheln();
}

Aufgabe<void> verarbeite_gastgeber(kivra_net::Leser leser, std::shared_ptr<Schauzustand> s) {
  for (;;) {
    auto r = co_await kivra_net::lies_nachricht(leser);
    if (!r || !*r) break;
    Nachricht& n = **r;
    if (auto* b = std::get_if<kivra_core::Bildformat>(&n)) {
      poste(s->senke, ereignis::Bildgroesse{b->breite, b->hoehe});
    } else if (auto* a = std::get_if<kivra_core::SchluesselbildAnfordern>(&n)) {
      // The host passes on only requests for this guest's own camera; the screen is not ours.
      if (a->spur == kivra_core::Spur::Kamera && s->medien) fordere_kamera_schluesselbild_an(*s->medien);
    } else if (auto* k = std::get_if<kivra_core::Kamerarate>(&n)) {
      // The host passes our camera on to every other guest over its uplink; it says what fits.
      if (s->medien) setze_kamerarate(*s->medien, k->bit_s);
      kivra_laufzeit::protokoll::info(schauen_ziel,
                                      fmt::format("Kamerarate {:.0f} kbit/s vom Gastgeber", k->bit_s / 1e3));
    } else if (auto* pong = std::get_if<kivra_core::Pong>(&n)) {
      std::lock_guard l(s->abgleich->sperre);
      nimm_pong(s->abgleich->wert, s->jetzt_us(), *pong);
    } else if (auto* t = std::get_if<kivra_core::Teilnehmer>(&n)) {
      if (t->id != s->eigene_id) behandle_teilnehmer(*s, *t);
    } else if (auto* g = std::get_if<kivra_core::Gegangen>(&n)) {
      behandle_gegangen(*s, *g);
    } else if (auto* o = std::get_if<kivra_core::Ordnerangebot>(&n)) {
      if (o->id == s->eigene_id || !s->ordnerspur) continue;
      std::string name;
      {
        std::lock_guard l(s->spiegel.sperre);
        if (const auto* e = s->spiegel.liste.finde_teilnehmer(o->id)) name = e->name;
      }
      merke_angebot(*s->ordnerspur, o->id, name, o->geraet, o->hash);
    }
  }
}

Aufgabe<kivra_p2p::Sendestrom> schreibe_an_gastgeber(kivra_laufzeit::SchlangeEmpfaenger<Nachricht> schlange,
                                                     kivra_p2p::Sendestrom strom) {
  for (;;) {
    auto n = co_await schlange.empfange();
    if (!n) break;
    auto r = co_await kivra_net::schreibe_nachricht(strom, *n);
    if (!r) break;
    if (std::holds_alternative<kivra_core::Abschied>(*n)) {
      // Written is only buffered: the close would overtake it. The caller bounds this wait.
      (void)co_await strom.warte_bestaetigt();
      break;
    }
  }
  co_return std::move(strom);
}

Aufgabe<void> sende_ton_an_gastgeber(kivra_net::Verbindung v, kivra_laufzeit::RundrufEmpfaenger<Tondatagramm> ton) {
  for (;;) {
    auto item = co_await ton.empfange();
    if (std::holds_alternative<kivra_laufzeit::Geschlossen>(item)) break;
    auto* paket = std::get_if<Tondatagramm>(&item);
    if (!paket || !*paket) continue;
    if (!kivra_net::sende_datagramm(*v, **paket)) break;
  }
}

}  // namespace

Aufgabe<void> empfange_ton_vom_gastgeber(kivra_net::Verbindung v, std::shared_ptr<Medien> medien,
                                         std::shared_ptr<Spiegel> spiegel) {
  // Packets per sender, told every 50th (a second of sound), so a log shows who arrives how often.
  std::map<uint16_t, uint64_t> empfangen;
  for (;;) {
    auto paket = co_await kivra_net::naechstes_tonpaket(*v);
    if (!paket) break;
    // Every new sender id costs a decoder and a buffer, decoded every 20 ms: a host may not make
    // them up. Looked up and handed on under the table's lock, so a participant who has just left
    // (its channel is removed right after the table) gets no channel back from a late packet.
    {
      std::lock_guard l(spiegel->sperre);
      if (!spiegel->liste.finde_teilnehmer(paket->sender)) continue;
      empfange_ton(*medien, *paket);
    }
    const uint64_t n = ++empfangen[paket->sender];
    if (n == 1 || n % 50 == 0)
      kivra_laufzeit::protokoll::debug(schauen_ziel, "Ton empfangen", {{"sender", paket->sender}, {"pakete", n}});
  }
}

namespace {

namespace schauen {
void schalte_geraete(Schauzustand& s, std::optional<bool> kamera, std::optional<bool> mikro) {
  const auto [k, mi] = schalte_eigene_geraete(*s.medien, kamera, mikro);
  s.steuer.versuche_sende(kivra_core::Schalter{k, mi});
}
}  // namespace schauen

// A tile is shown only for a participant the host listed with its camera on. Units that were
// still under way when a camera went off or its owner left (queued behind a slow link for more
// than the stage's one-second guard) would otherwise bring a tile back that nobody removes again.
void raeume_kacheln(Schauzustand& s) {
  if (!s.medien || !s.medien->buehne) return;
  auto& buehne = *s.medien->buehne;
  const auto ids = kivra_win::kachel_ids(buehne);
  std::vector<uint16_t> weg;
  {
    std::lock_guard l(s.spiegel.sperre);
    for (uint16_t id : ids) {
      if (id == s.eigene_id) continue;  // the own preview follows the own camera
      const auto* e = s.spiegel.liste.finde_teilnehmer(id);
      if (!e || !e->kamera) weg.push_back(id);
    }
  }
  for (uint16_t id : weg) kivra_win::entferne_kachel(buehne, id);
}

Berichtsdaten nimm_berichtsdaten(Schauzustand& s, std::chrono::nanoseconds dauer) {
  Berichtsdaten d;
  {
    std::lock_guard l(s.bilder->sperre);
    d.bilder = std::exchange(s.bilder->bilder, 0);
    d.verzoegerungen.swap(s.bilder->verzoegerungen);
  }
  {
    std::lock_guard l(s.empfang->sperre);
    d.bytes = std::exchange(s.empfang->bytes, 0);
    d.verworfen = std::exchange(s.empfang->verworfen, 0);
  }
  {
    std::lock_guard l(s.abgleich->sperre);
    d.abgleich = s.abgleich->wert;
  }
  d.dauer = dauer;
  return d;
}

Aufgabe<void> lege_auf(Schauzustand& s, Vorhaben<kivra_p2p::Sendestrom>& schreiber, kivra_p2p::Verbindung& v) {
  s.steuer.versuche_sende(kivra_core::Abschied{});
  auto ende = co_await kivra_laufzeit::waehle(schreiber, kivra_laufzeit::Frist(500ms));
  (void)ende;
  kivra_net::verabschiede(v);
  poste(s.senke, ereignis::Aufgelegt{});
}

// The connection to the host within 30 s; none when the stop signal came first.
Aufgabe<Ergebnis<std::optional<kivra_net::Verbindung>>> verbinde(kivra_net::Geraet& geraet,
                                                                 const kivra_net::Ticket& ticket,
                                                                 kivra_laufzeit::Stoppsignal& stoppsignal) {
  auto ex = co_await asio::this_coro::executor;
  Vorhaben<Ergebnis<kivra_net::Verbindung>> verbinden(ex, kivra_net::stelle_verbindung_her(geraet, ticket));
  auto r = co_await kivra_laufzeit::waehle(verbinden, kivra_laufzeit::Frist(30s), stoppsignal);
  if (r.index() != 0) {
    verbinden.abbrechen();
    co_await verbinden.ende();
    if (r.index() == 1) co_return fehler("Der Gastgeber ist nicht erreichbar");
    co_return std::optional<kivra_net::Verbindung>{};
  }
  auto& c = std::get<0>(r);
  if (!c) co_return std::unexpected(c.error());
  co_return std::optional<kivra_net::Verbindung>(std::move(*c));
}

// The meeting stream, the guest introduced on it by its name.
Aufgabe<Ergebnis<kivra_p2p::Bidistrom>> stelle_vor(kivra_net::Verbindung& v, const std::string& name) {
  auto bidi = co_await v->oeffne_bidi();
  if (!bidi) co_return std::unexpected(bidi.error());
  const Nachricht vorstellung = kivra_core::Vorstellung{name};
  auto r = co_await kivra_net::schreibe_nachricht(bidi->senden, vorstellung);
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(*bidi);
}

// The host's welcome (own id, host name) within 15 s; false when the stop signal came first.
Aufgabe<Ergebnis<bool>> warte_auf_willkommen(kivra_net::Leser& leser, std::optional<uint16_t>& eigene_id,
                                             std::optional<std::string>& gastgeber, Schauzustand& s,
                                             kivra_laufzeit::Stoppsignal& stoppsignal) {
  auto ex = co_await asio::this_coro::executor;
  Vorhaben<Ergebnis<void>> willkommen(ex, erwarte_willkommen(leser, eigene_id, gastgeber, s.senke, s.spiegel));
  auto r = co_await kivra_laufzeit::waehle(willkommen, kivra_laufzeit::Frist(15s), stoppsignal);
  if (r.index() != 0) {
    willkommen.abbrechen();
    co_await willkommen.ende();
    if (r.index() == 1) co_return fehler("Der Gastgeber antwortet nicht");
    co_return false;
  }
  auto& w = std::get<0>(r);
  if (!w) co_return std::unexpected(w.error());
  co_return true;
}

// The camera's failure, the start switches and the keys M and K.
void richte_schalter_ein(const asio::any_io_executor& ex, const std::shared_ptr<Schauzustand>& s,
                         const Sitzungsparameter& p) {
  {
    // A camera that fails to start turns its switch off on the camera thread; the window and the
    // host learn it from the runtime, so the session never ends on the camera thread.
    std::weak_ptr<Schauzustand> schwach = s;
    s->medien->bei_kamera_aus = [ex, schwach] {
      asio::post(ex, [schwach] {
        if (auto st = schwach.lock()) schauen::schalte_geraete(*st, std::nullopt, std::nullopt);
      });
    };
  }
  if (p.kamera || p.mikro) schauen::schalte_geraete(*s, p.kamera, p.mikro);
  if (p.buehne) {
    std::weak_ptr<Schauzustand> schwach = s;
    auto taste = [schwach](char c) {
      auto st = schwach.lock();
      if (!st) return;
      const auto befehl = als_befehl(c);
      if (befehl == Befehl::Kamera) schauen::schalte_geraete(*st, !kamera_eingeschaltet(*st->medien), std::nullopt);
      else if (befehl == Befehl::Mikrofon)
        schauen::schalte_geraete(*st, std::nullopt, !mikro_eingeschaltet(*st->medien));
    };
    kivra_win::setze_tastenruf(*p.buehne, std::move(taste));
  }
}

// Sound both ways, the own camera, the receive side and the host's messages.
void starte_gastteile(const asio::any_io_executor& ex, const std::shared_ptr<Schauzustand>& s,
                      const kivra_net::Verbindung& v, kivra_net::Leser leser,
                      const std::shared_ptr<kivra_win::Buehne>& buehne) {
  const auto& medien = s->medien;
  starte_los(ex, sende_ton_an_gastgeber(v, medien->tonpakete.abonniere()));
  {
    std::weak_ptr<Medien> schwach = medien;
    auto schluesselbild = [schwach] {
      if (auto m = schwach.lock()) fordere_kamera_schluesselbild_an(*m);
      return true;
    };
    starte_los(ex, sende_medien(v, medien->kamera_einheiten.abonniere(), s->eigene_id, kivra_core::Spur::Kamera,
                                std::move(schluesselbild)));
  }
  starte_los(ex, empfange_ton_vom_gastgeber(v, medien, std::shared_ptr<Spiegel>(s, &s->spiegel)));
  s->startzeit = std::chrono::steady_clock::now();
  Gastempfang empfangsteile{v,         s->eigene_id, buehne,  s->bilder, s->abgleich, s->startzeit,
                            s->steuer, s->empfang,   nullptr, nullptr};
  // Weak: the state holds the receive side's handle, which keeps the distributor going.
  empfangsteile.kamera_an = [schwach = std::weak_ptr<Schauzustand>(s)](uint16_t nr) {
    auto st = schwach.lock();
    if (!st) return false;
    std::lock_guard l(st->spiegel.sperre);
    const auto* e = st->spiegel.liste.finde_teilnehmer(nr);
    return e && e->kamera;
  };
  // The host's screen and camera, and a camera for every other participant.
  empfangsteile.quellen = [schwach = std::weak_ptr<Schauzustand>(s)]() -> size_t {
    auto st = schwach.lock();
    if (!st) return 0;
    std::lock_guard l(st->spiegel.sperre);
    return 1 + st->spiegel.liste.anzahl();
  };
  s->empfangsgriff = starte_empfang(std::move(empfangsteile));
  starte_los(ex, verarbeite_gastgeber(std::move(leser), s));
}

// Reports every 2 s and pings every 500 ms until the stop signal or Ctrl-C (the guest hangs up)
// or the connection's end.
Aufgabe<void> begleite(Schauzustand& s, kivra_net::Verbindung& v, kivra_laufzeit::Stoppsignal& stoppsignal,
                       kivra_laufzeit::StrgC& strg_c, Vorhaben<kivra_p2p::Sendestrom>& schreiber) {
  auto ex = co_await asio::this_coro::executor;
  kivra_laufzeit::Takt bericht_takt(2s);
  kivra_laufzeit::Takt ping_takt(500ms);
  auto letzter_bericht = std::chrono::steady_clock::now();
  Vorhaben<kivra_p2p::Verbindungsende> geschlossen(ex, v->geschlossen());
  for (bool weiter = true; weiter;) {
    auto r = co_await kivra_laufzeit::waehle(bericht_takt, ping_takt, stoppsignal, strg_c, geschlossen);
    switch (r.index()) {
      case 0: {
        const auto jetzt = std::chrono::steady_clock::now();
        raeume_kacheln(s);
        auto daten = nimm_berichtsdaten(s, jetzt - letzter_bericht);
        letzter_bericht = jetzt;
        auto e = bilde_bericht(std::move(daten), kivra_net::weg_text(kivra_net::aktueller_weg(*v)));
        poste(s.senke, e.statistik);
        s.steuer.versuche_sende(e.bericht);
        break;
      }
      case 1: s.steuer.versuche_sende(kivra_core::Ping{s.jetzt_us()}); break;
      case 2:
      case 3:
        co_await lege_auf(s, schreiber, *v);
        weiter = false;
        break;
      case 4: {
        auto& ende = std::get<4>(r);
        const bool beendet = ende.art == kivra_p2p::Verbindungsende::Art::Anwendung && ende.grund == "tschuess";
        const std::string text = ende.als_fehler().voll();
        poste(s.senke, ereignis::Ende{text, beendet});
        weiter = false;
        break;
      }
    }
  }
  if (!geschlossen.fertig()) {
    geschlossen.abbrechen();
    co_await geschlossen.ende();
  }
}

}  // namespace

Aufgabe<Ergebnis<void>> schaue_zu(Sitzungsparameter p) {
  auto ex = co_await asio::this_coro::executor;
  if (!p.ticket) co_return fehler("Keine Einladung");
  kivra_laufzeit::StrgC strg_c(ex);
  auto medien_r = starte_medien(p.buehne, false, false, p.ereignissenke);
  if (!medien_r) co_return std::unexpected(medien_r.error());
  auto medien = *medien_r;
  if (!medien->echo_unterdrueckt)
    poste(p.ereignissenke,
          ereignis::Hinweis{"Dieses Gerät unterdrückt kein Echo. Bitte Kopfhörer benutzen.", Hinweisart::Echo});
  auto geraet_r = co_await kivra_net::starte_geraet(p.modus);
  if (!geraet_r) co_return std::unexpected(geraet_r.error());
  kivra_net::Geraet geraet = std::move(*geraet_r);
  poste(p.ereignissenke, ereignis::Verbinde{});

  auto verbunden = co_await verbinde(geraet, *p.ticket, p.stoppsignal);
  if (!verbunden) co_return std::unexpected(verbunden.error());
  if (!*verbunden) {
    stoppe_medien(*medien);
    co_await kivra_net::schliesse_geraet(geraet);
    co_return Ergebnis<void>{};
  }
  kivra_net::Verbindung v = std::move(**verbunden);
  auto bidi = co_await stelle_vor(v, p.name);
  if (!bidi) co_return std::unexpected(bidi.error());

  auto s = std::make_shared<Schauzustand>();
  s->medien = medien;
  s->senke = p.ereignissenke;
  kivra_net::Leser leser(std::move(bidi->empfangen));
  std::optional<uint16_t> eigene_id;
  std::optional<std::string> gastgeber;
  auto willkommen = co_await warte_auf_willkommen(leser, eigene_id, gastgeber, *s, p.stoppsignal);
  if (!willkommen) co_return std::unexpected(willkommen.error());
  if (!*willkommen) {
    kivra_net::verabschiede(*v);
    stoppe_medien(*medien);
    co_await kivra_net::schliesse_geraet(geraet);
    co_return Ergebnis<void>{};
  }
  s->eigene_id = *eigene_id;
  setze_eigene_id(*medien, *eigene_id);
  poste(p.ereignissenke,
        ereignis::Zuschauen{*gastgeber, std::string(kivra_net::weg_text(kivra_net::aktueller_weg(*v)))});
  poste(p.ereignissenke, ereignis::Geraete{false, false});
  s->poste_kacheln();

  auto paar = kivra_laufzeit::begrenzte_schlange<Nachricht>(steuer_grenze);
  s->steuer = std::move(paar.first);
  Vorhaben<kivra_p2p::Sendestrom> schreiber(asio::make_strand(ex),
                                            schreibe_an_gastgeber(std::move(paar.second), std::move(bidi->senden)));
  kivra_laufzeit::BegrenztSender<Nachricht> steuer_fuer_spur = s->steuer;
  auto sende_ordner = [steuer_fuer_spur](Nachricht n) { steuer_fuer_spur.versuche_sende(std::move(n)); };
  s->ordnerspur = starte_ordnerspur(geraet, std::make_shared<std::atomic<uint16_t>>(*eigene_id), Rolle::Gast,
                                    std::move(sende_ordner), p.ereignissenke, std::move(p.ordnerwahl));
  richte_schalter_ein(ex, s, p);
  starte_gastteile(ex, s, v, std::move(leser), p.buehne);
  co_await begleite(*s, v, p.stoppsignal, strg_c, schreiber);

  stoppe_medien(*medien);
  if (p.buehne) kivra_win::loese_tastenruf(*p.buehne);
  beende_ordnerspur(*s->ordnerspur);
  co_await kivra_net::schliesse_geraet(geraet);
  co_return Ergebnis<void>{};
}

}  // namespace kivra
