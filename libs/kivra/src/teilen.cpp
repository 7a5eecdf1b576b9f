#include "teilen.hpp"

#include <cstdlib>
#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/strg_c.hpp>
#include <kivra_laufzeit/zeit.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>
#include <kivra_net/strom.hpp>
#include <kivra_net/verbindung.hpp>

#include <kivra/einstellungen.hpp>
#include <kivra/statistik.hpp>

#include "aufgaben.hpp"
#include "ratenregler.hpp"
#include "versand.hpp"

namespace kivra {

using namespace std::chrono_literals;
using kivra_core::Nachricht;
using kivra_laufzeit::Aufgabe;
using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::fehler;
using kivra_laufzeit::Vorhaben;
namespace p = kivra_laufzeit::protokoll;

namespace {

constexpr std::string_view teilen_ziel = "kivra::teilen";

// How long the host waits for its relay before it goes on with its direct addresses (sooner when
// the relay refused several attempts in a row).
constexpr auto relay_frist = 20s;
constexpr std::string_view ohne_relay_hinweis =
    "Kein Kivra-Relay erreichbar: Beitreten geht nur aus Netzen, die dieses Gerät erreichen.";

// Never waits: a guest whose queue is full has stopped reading and is cut off.
void stelle_zu(uint16_t id, Gastzustand& g, Nachricht n) {
  if (g.an_gast.versuche_sende(std::move(n)) == kivra_laufzeit::Senden::Voll) {
    p::warn(teilen_ziel, "Gast liest nicht mehr, Verbindung getrennt", {{"nr", id}});
    if (g.verbindung) g.verbindung->schliesse(0, "");
  }
}

Aufgabe<void> schreibe_an_gast(kivra_laufzeit::SchlangeEmpfaenger<Nachricht> schlange, kivra_p2p::Sendestrom strom) {
  for (;;) {
    auto n = co_await schlange.empfange();
    if (!n) break;
    auto r = co_await kivra_net::schreibe_nachricht(strom, *n);
    if (!r) break;
  }
}

Aufgabe<void> sende_ton_an_gast(kivra_net::Verbindung v, kivra_laufzeit::RundrufEmpfaenger<Tondatagramm> ton,
                                uint16_t gast_id) {
  uint64_t gesendet = 0;
  for (;;) {
    auto item = co_await ton.empfange();
    if (std::holds_alternative<kivra_laufzeit::Geschlossen>(item)) break;
    auto* paket = std::get_if<Tondatagramm>(&item);
    if (!paket || !*paket) continue;
    ++gesendet;
    if (gesendet == 1 || gesendet % 250 == 0) {
      p::debug(teilen_ziel, "Ton an Gast", {{"nr", gast_id}, {"gesendet", gesendet}});
    }
    auto r = kivra_net::sende_datagramm(*v, **paket);
    if (!r) {
      if (v->ende()) break;
      p::debug(teilen_ziel, fmt::format("Ton-Datagramm nicht gesendet: {}", r.error().voll()));
    }
  }
}

// Dropped sound is told at most this often while it lasts, and once more at the end.
constexpr auto ton_meldeabstand = 10s;

Aufgabe<void> empfange_ton_von_gast(kivra_net::Verbindung v, std::shared_ptr<Gastgeberzustand> z, uint16_t gast_id) {
  using kivra_laufzeit::Mikros;
  auto eimer = kivra_laufzeit::Markeneimer<Mikros>::voll(ton_regel, Mikros(kivra_laufzeit::jetzt_us()));
  uint64_t verworfen = 0, gemeldet = 0;
  std::optional<std::chrono::steady_clock::time_point> zuletzt_gemeldet;
  auto melde = [&] {
    p::warn(teilen_ziel, "Ton des Gastes über der Grenze verworfen", {{"nr", gast_id}, {"verworfen", verworfen}});
    gemeldet = verworfen;
    zuletzt_gemeldet = std::chrono::steady_clock::now();
  };
  for (;;) {
    auto paket = co_await kivra_net::naechstes_tonpaket(*v);
    if (!paket) break;
    // Only the guest's own sound; anything claiming another sender is neither played nor relayed.
    if (paket->sender != gast_id) continue;
    if (!eimer.nimm(ton_regel, Mikros(kivra_laufzeit::jetzt_us()))) {
      ++verworfen;
      if (!zuletzt_gemeldet || std::chrono::steady_clock::now() - *zuletzt_gemeldet >= ton_meldeabstand) melde();
      continue;
    }
    if (z->medien) empfange_ton(*z->medien, *paket);
    std::vector<kivra_net::Verbindung> andere;
    {
      std::lock_guard l(z->gaeste_sperre);
      for (auto& [id, g] : z->gaeste)
        if (id != gast_id && g.verbindung) andere.push_back(g.verbindung);
    }
    auto bytes = kivra_core::kodiere_tonpaket(*paket);
    if (!bytes) continue;
    for (auto& a : andere) (void)kivra_net::sende_datagramm(*a, *bytes);
  }
  if (verworfen > gemeldet) melde();
}

void nimm_ordnerangebot(Gastgeberzustand& z, uint16_t gast_id, const std::string& name,
                        const kivra_core::Ordnerangebot& angebot) {
  std::vector<Nachricht> nachzuholen;
  if (angebot.hash) {
    std::lock_guard l(z.ordner_sperre);
    if (z.ordnergaeste.insert(gast_id).second) {
      for (auto& [id, n] : z.angebote)
        if (id != gast_id) nachzuholen.push_back(n);
    }
  }
  if (!nachzuholen.empty()) {
    std::lock_guard l(z.gaeste_sperre);
    auto it = z.gaeste.find(gast_id);
    if (it != z.gaeste.end())
      for (auto& n : nachzuholen) stelle_zu(gast_id, it->second, n);
  }
  kivra_core::Ordnerangebot eigenes{gast_id, angebot.geraet, angebot.hash};
  verteile_angebot(z, gast_id, eigenes);
  std::shared_ptr<Ordnerspur> spur;
  {
    std::lock_guard l(z.ordnerspur_sperre);
    spur = z.ordnerspur;
  }
  if (spur && spur->dienst_gestartet) merke_angebot(*spur, gast_id, name, angebot.geraet, angebot.hash);
}

// The guest's leave steps; `tschuess` only when the guest said goodbye itself, so a guest whose
// handling failed never reads this as the host ending the sharing.
void verlasse(Gastgeberzustand& z, const kivra_net::Verbindung& v, uint16_t id, const std::string& name, bool tschuess,
              const Empfangsgriff& empfang) {
  if (tschuess) kivra_net::verabschiede(*v);
  else v->schliesse(0, "");
  {
    std::lock_guard l(z.gaeste_sperre);
    z.gaeste.erase(id);
  }
  {
    std::lock_guard l(z.quellen_sperre);
    z.quellen.erase(Medienquelle{id, kivra_core::Spur::Kamera});
  }
  // Units of the guest's camera still queued at the receive side must not bring its tile back:
  // the receive side forgets the camera, the stage refuses late units of a removed tile.
  empfang.spur_weg(id, kivra_core::Spur::Kamera);
  vergiss_bitten(z, Medienquelle{id, kivra_core::Spur::Kamera});
  if (z.medien) teilnehmer_gegangen(*z.medien, id);
  std::optional<Nachricht> angebot;
  {
    std::lock_guard l(z.ordner_sperre);
    z.ordnergaeste.erase(id);
    if (auto it = z.angebote.find(id); it != z.angebote.end()) {
      angebot = it->second;
      z.angebote.erase(it);
    }
  }
  if (angebot) {
    if (auto* a = std::get_if<kivra_core::Ordnerangebot>(&*angebot)) {
      kivra_core::Ordnerangebot zurueck{id, a->geraet, std::nullopt};
      verteile_angebot(z, id, zurueck);
      std::lock_guard l(z.ordner_sperre);
      z.angebote.erase(id);
    }
  }
  std::shared_ptr<Ordnerspur> spur;
  {
    std::lock_guard l(z.ordnerspur_sperre);
    spur = z.ordnerspur;
  }
  if (spur && spur->dienst_gestartet) entferne_mitglied(*spur, id);
  std::optional<Nachricht> gegangen;
  {
    std::lock_guard l(z.teilnehmer_sperre);
    gegangen = z.teilnehmer.entferne_teilnehmer(id);
  }
  if (gegangen) sende_an_alle(z, *gegangen, std::nullopt);
  // Out of the table, its late units are dropped; one that was decoded meanwhile goes again.
  if (z.buehne) kivra_win::entferne_kachel(*z.buehne, id);
  bewerte_gaeste(z);
  poste(z.ereignisse, ereignis::Gegangen{name});
}

// A guest's switch changes go to everybody: at most one every 100 ms, the last state winning.
constexpr auto schalter_abstand = 100ms;

// The switches of one guest, applied to the table and told to everybody.
void wende_schalter_an(Gastgeberzustand& z, uint16_t id, bool kamera, bool mikro, const Empfangsgriff& empfang) {
  std::optional<Nachricht> t;
  {
    std::lock_guard l(z.teilnehmer_sperre);
    t = z.teilnehmer.setze_schalter(id, kamera, mikro);
  }
  if (!t) return;  // nothing changed: nothing to tell
  // The table first: from then on the receive side drops the camera's late units.
  if (!kamera) {
    empfang.spur_weg(id, kivra_core::Spur::Kamera);
    vergiss_bitten(z, Medienquelle{id, kivra_core::Spur::Kamera});
    if (z.buehne) kivra_win::entferne_kachel(*z.buehne, id);
  }
  sende_an_alle(z, *t, std::nullopt);
  bewerte_gaeste(z);
}

struct Schalterbremse {
  std::mutex sperre;
  std::chrono::steady_clock::time_point letzte{};
  std::optional<std::pair<bool, bool>> offen;  // the latest state not yet applied
  bool geplant = false;
};

Aufgabe<void> wende_spaeter_an(std::shared_ptr<Gastgeberzustand> z, std::shared_ptr<Schalterbremse> b, uint16_t id,
                               Empfangsgriff empfang, std::chrono::steady_clock::time_point ab) {
  co_await kivra_laufzeit::schlafe_bis(ab);
  std::optional<std::pair<bool, bool>> zustand;
  {
    std::lock_guard l(b->sperre);
    zustand = std::exchange(b->offen, std::nullopt);
    b->geplant = false;
    b->letzte = std::chrono::steady_clock::now();
  }
  if (zustand) wende_schalter_an(*z, id, zustand->first, zustand->second, empfang);
}

void nimm_schalter(const asio::any_io_executor& ex, const std::shared_ptr<Gastgeberzustand>& z,
                   const std::shared_ptr<Schalterbremse>& b, uint16_t id, bool kamera, bool mikro,
                   const Empfangsgriff& empfang) {
  const auto jetzt = std::chrono::steady_clock::now();
  {
    std::lock_guard l(b->sperre);
    if (b->geplant) {
      b->offen = std::pair{kamera, mikro};
      return;
    }
    if (jetzt - b->letzte < schalter_abstand) {
      b->offen = std::pair{kamera, mikro};
      b->geplant = true;
      starte_los(ex, wende_spaeter_an(z, b, id, empfang, b->letzte + schalter_abstand));
      return;
    }
    b->letzte = jetzt;
  }
  wende_schalter_an(*z, id, kamera, mikro, empfang);
}

}  // namespace

void sende_an_alle(Gastgeberzustand& z, const Nachricht& n, std::optional<uint16_t> ausser) {
  std::lock_guard l(z.gaeste_sperre);
  for (auto& [id, g] : z.gaeste)
    if (!ausser || id != *ausser) stelle_zu(id, g, n);
}

void verteile_angebot(Gastgeberzustand& z, uint16_t sender, const kivra_core::Ordnerangebot& angebot) {
  std::set<uint16_t> empfaenger;
  {
    std::lock_guard l(z.ordner_sperre);
    z.angebote[sender] = angebot;
    empfaenger = z.ordnergaeste;
  }
  std::lock_guard l(z.gaeste_sperre);
  for (auto& [id, g] : z.gaeste)
    if (id != sender && empfaenger.contains(id)) stelle_zu(id, g, angebot);
}

kivra_laufzeit::Rundruf<Einheitszeiger> melde_quelle_an(Gastgeberzustand& z, Medienquelle q) {
  std::lock_guard l(z.quellen_sperre);
  if (auto it = z.quellen.find(q); it != z.quellen.end()) return it->second;
  kivra_laufzeit::Rundruf<Einheitszeiger> rundruf(kamera_rundruf_groesse);
  z.quellen.emplace(q, rundruf);
  z.quellen_ansage.sende(q);
  return rundruf;
}

bool Bittenbremse::darf(const Medienquelle& q, std::chrono::steady_clock::time_point jetzt) {
  auto [it, neu] = letzte_.try_emplace(q, jetzt);
  if (neu) return true;
  if (jetzt - it->second < abstand) return false;
  it->second = jetzt;
  return true;
}

std::optional<Schluesselbildtakt::Zeit> Schluesselbildtakt::plane(const Medienquelle& q, Zeit jetzt) {
  auto [it, neu] = letzte_.try_emplace(q, jetzt);
  if (neu) return jetzt;
  if (jetzt < it->second) return std::nullopt;
  if (jetzt - it->second >= abstand) it->second = jetzt;
  else it->second += abstand;
  return it->second;
}

namespace {
Aufgabe<void> erbitte_spaeter(std::weak_ptr<Gastgeberzustand> schwach, Medienquelle q, Schluesselbildtakt::Zeit wann) {
  co_await kivra_laufzeit::schlafe_bis(wann);
  if (auto z = schwach.lock()) erbitte_schluesselbild(*z, q);
}
}  // namespace

bool nimm_schluesselbildbitte(const std::shared_ptr<Gastgeberzustand>& z, uint16_t gast_id, Medienquelle q) {
  const auto jetzt = std::chrono::steady_clock::now();
  std::optional<Schluesselbildtakt::Zeit> wann;
  {
    std::lock_guard l(z->gaeste_sperre);
    auto it = z->gaeste.find(gast_id);
    if (it == z->gaeste.end() || !it->second.bitten.darf(q, jetzt)) return false;
    wann = z->schluesselbilder.plane(q, jetzt);
  }
  if (!wann) return true;  // the keyframe already planned serves this request
  if (*wann <= jetzt) erbitte_schluesselbild(*z, q);
  else starte_los(z->ex, erbitte_spaeter(z, q, *wann));
  return true;
}

void vergiss_bitten(Gastgeberzustand& z, Medienquelle q) {
  std::lock_guard l(z.gaeste_sperre);
  for (auto& [id, g] : z.gaeste) g.bitten.vergiss(q);
  z.schluesselbilder.vergiss(q);
}

void erbitte_schluesselbild(Gastgeberzustand& z, Medienquelle q) {
  if (q.quelle == 0) {
    if (q.spur == kivra_core::Spur::Bildschirm) {
      if (z.bildschirm) kivra_win::fordere_schluesselbild_an(z.bildschirm->kodierer());
    } else if (z.medien) {
      fordere_kamera_schluesselbild_an(*z.medien);
    }
    return;
  }
  std::lock_guard l(z.gaeste_sperre);
  if (auto it = z.gaeste.find(q.quelle); it != z.gaeste.end())
    stelle_zu(q.quelle, it->second, kivra_core::SchluesselbildAnfordern{q.quelle, q.spur});
}

namespace {
// One send loop of source q towards guest gast_id, at most once per guest and never its own.
void starte_quellsender(const asio::any_io_executor& ex, const std::shared_ptr<Gastgeberzustand>& z,
                        const kivra_net::Verbindung& v, Medienquelle q, uint16_t gast_id,
                        std::set<Medienquelle>& gestartete) {
  if (q.quelle == gast_id || !gestartete.insert(q).second) return;
  kivra_laufzeit::RundrufEmpfaenger<Einheitszeiger> abo;
  {
    std::lock_guard l(z->quellen_sperre);
    auto it = z->quellen.find(q);
    if (it == z->quellen.end()) return;
    abo = it->second.abonniere();
  }
  // Weak: a send loop must not keep the host state (and so its own source) alive. The loop's own
  // requests (a stream the guest stopped or does not read, a failed open, missed units) are the
  // guest's doing as much as its messages, and share their limit.
  std::weak_ptr<Gastgeberzustand> schwach = z;
  auto schluesselbild = [schwach, q, gast_id] {
    auto stark = schwach.lock();
    return !stark || nimm_schluesselbildbitte(stark, gast_id, q);
  };
  starte_los(ex, sende_medien(v, std::move(abo), q.quelle, q.spur, std::move(schluesselbild)));
}
}  // namespace

Aufgabe<void> folge_quellen(std::shared_ptr<Gastgeberzustand> z, kivra_net::Verbindung v, uint16_t gast_id) {
  auto ex = co_await asio::this_coro::executor;
  // Subscribed before the snapshot: a source registered in between is seen twice, started once.
  auto ansage = z->quellen_ansage.abonniere();
  std::vector<Medienquelle> vorhanden;
  {
    std::lock_guard l(z->quellen_sperre);
    for (auto& [q, r] : z->quellen) vorhanden.push_back(q);
  }
  std::set<Medienquelle> gestartete;
  for (auto q : vorhanden) starte_quellsender(ex, z, v, q, gast_id, gestartete);
  vorhanden.clear();
  // The follower also ends with the guest's connection; the announcements live as long as the
  // host state, which the follower itself holds.
  Vorhaben<kivra_p2p::Verbindungsende> geschlossen(ex, v->geschlossen());
  for (;;) {
    auto r = co_await kivra_laufzeit::waehle(ansage, geschlossen);
    if (r.index() != 0) break;
    auto& ergebnis = std::get<0>(r);
    if (std::holds_alternative<kivra_laufzeit::Geschlossen>(ergebnis)) break;
    if (auto* q = std::get_if<Medienquelle>(&ergebnis)) {
      starte_quellsender(ex, z, v, *q, gast_id, gestartete);
      continue;
    }
    // Fell behind the announcements: the table itself says which sources there are now.
    {
      std::lock_guard l(z->quellen_sperre);
      for (auto& [q, rr] : z->quellen) vorhanden.push_back(q);
    }
    for (auto q : vorhanden) starte_quellsender(ex, z, v, q, gast_id, gestartete);
    vorhanden.clear();
  }
  if (!geschlossen.fertig()) {
    geschlossen.abbrechen();
    co_await geschlossen.ende();
  }
}

void bewerte_gaeste(Gastgeberzustand& z) {
  std::vector<Teilnehmerzeile> zeilen;
  {
    std::lock_guard l(z.teilnehmer_sperre);
    zeilen = teilnehmerzeilen(z.teilnehmer, 0);
  }
  {
    const auto jetzt = std::chrono::steady_clock::now();
    std::lock_guard l(z.gaeste_sperre);
    for (auto& zeile : zeilen) {
      auto it = z.gaeste.find(zeile.id);
      if (it == z.gaeste.end()) continue;
      const auto& g = it->second;
      zeile.weg = std::string(kivra_net::weg_text(kivra_net::aktueller_weg(*g.verbindung)));
      if (g.bericht) zeile.ms = g.bericht->verzoegerung;
      zeile.status = std::string(bewertung(jetzt - g.letzter_bericht, g.bericht));
    }
  }
  poste(z.ereignisse, ereignis::Kacheln{std::move(zeilen)});
}

namespace {
// A guest's tile is shown only while the table has that guest with its camera on: units that
// were still under way when it switched off or left, held up for longer than the stage's
// one-second guard, would otherwise bring back a tile that nobody removes again.
void raeume_kacheln(Gastgeberzustand& z) {
  if (!z.buehne) return;
  const auto ids = kivra_win::kachel_ids(*z.buehne);
  std::vector<uint16_t> weg;
  {
    std::lock_guard l(z.teilnehmer_sperre);
    for (uint16_t id : ids) {
      if (id == 0) continue;  // the own preview follows the own camera
      const auto* e = z.teilnehmer.finde_teilnehmer(id);
      if (!e || !e->kamera) weg.push_back(id);
    }
  }
  for (uint16_t id : weg) kivra_win::entferne_kachel(*z.buehne, id);
}
}  // namespace

Aufgabe<void> pruefe_gaeste(std::shared_ptr<Gastgeberzustand> z) {
  kivra_laufzeit::Takt takt(3s);
  for (;;) {
    co_await kivra_laufzeit::waehle(takt);
    std::vector<Gaststand> gaeste;
    {
      std::lock_guard lt(z->teilnehmer_sperre);
      std::lock_guard lg(z->gaeste_sperre);
      const auto jetzt = std::chrono::steady_clock::now();
      for (auto& [id, g] : z->gaeste) {
        const auto* e = z->teilnehmer.finde_teilnehmer(id);
        gaeste.push_back(gaststand(g.name, g.bericht, jetzt - g.letzter_bericht, e && e->kamera, e && e->mikro,
                                   kivra_net::weg_text(kivra_net::aktueller_weg(*g.verbindung))));
      }
    }
    if (!gaeste.empty()) poste(z->ereignisse, ereignis::Gaeste{std::move(gaeste)});
    raeume_kacheln(*z);
    bewerte_gaeste(*z);
  }
}

namespace {
// The screen's rate follows what the guests' connections carry (ratenregler.hpp).
Aufgabe<void> regle_bildschirmrate(std::shared_ptr<Gastgeberzustand> z) {
  auto& kodierer = z->bildschirm->kodierer();
  const uint32_t decke = kivra_win::bitrate(kodierer);
  Ratenregler regler(decke);
  kivra_laufzeit::Takt takt(Ratenregler::takt);
  for (;;) {
    co_await kivra_laufzeit::waehle(takt);
    std::vector<Gastpfad> pfade;
    {
      std::lock_guard l(z->gaeste_sperre);
      for (auto& [id, g] : z->gaeste) {
        const auto st = g.verbindung->statistik();
        pfade.push_back({id, st.sende_gepuffert_bytes, st.rtt_us, st.geschrieben_bytes, st.bestaetigt_bytes});
      }
    }
    const uint32_t alt = regler.rate();
    const uint32_t neu = regler.schritt(pfade, std::chrono::steady_clock::now());
    if (neu == alt) continue;
    kivra_win::setze_bitrate(kodierer, neu);
    const uint32_t kamera = kamerarate_fuer(neu, decke, kamera_bitrate);
    if (z->medien) setze_kamerarate(*z->medien, kamera);
    // The guests' cameras reach the other guests through this uplink too.
    if (z->kamerarate.exchange(kamera) != kamera) sende_an_alle(*z, kivra_core::Kamerarate{kamera}, std::nullopt);
    p::info(teilen_ziel, fmt::format("Bildschirmrate {:.2f} Mbit/s", neu / 1e6), {{"vorher", alt}, {"kamera", kamera}});
  }
}
}  // namespace

namespace teilen {
void schalte_geraete(Gastgeberzustand& z, std::optional<bool> kamera, std::optional<bool> mikro) {
  const auto [k, mi] = schalte_eigene_geraete(*z.medien, kamera, mikro);
  std::optional<Nachricht> n;
  {
    std::lock_guard l(z.teilnehmer_sperre);
    n = z.teilnehmer.setze_schalter(0, k, mi);
  }
  if (!k) vergiss_bitten(z, Medienquelle{0, kivra_core::Spur::Kamera});
  if (n) sende_an_alle(z, *n, std::nullopt);
}
}  // namespace teilen

namespace {
// The guest's introduction before `bis`: its name.
Aufgabe<Ergebnis<std::string>> lies_vorstellung(kivra_net::Leser& leser, std::chrono::steady_clock::time_point bis) {
  // Bounded, so a peer that connects and never introduces itself does not hold its slot for ever.
  const auto rest = std::max(bis - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto erste = co_await kivra_laufzeit::mit_frist(rest, kivra_net::lies_nachricht(leser));
  if (erste && !*erste) co_return std::unexpected((*erste).error());
  const kivra_core::Vorstellung* vorstellung = nullptr;
  if (erste && **erste) vorstellung = std::get_if<kivra_core::Vorstellung>(&***erste);
  if (!vorstellung) co_return std::unexpected(kivra_laufzeit::Fehler("Gegenseite hat sich nicht vorgestellt"));
  co_return vorstellung->name;
}

// An admitted guest: its id and the queue its messages go through.
struct Zulassung {
  uint16_t id = 0;
  kivra_laufzeit::BegrenztSender<Nachricht> an_gast;
  kivra_laufzeit::SchlangeEmpfaenger<Nachricht> schlange;
};

// The guest's place in the table, its welcome queued and the others told; none when the room is full.
std::optional<Zulassung> lasse_zu(Gastgeberzustand& z, const kivra_net::Verbindung& v, const std::string& name) {
  std::optional<uint16_t> id_opt;
  {
    std::lock_guard l(z.teilnehmer_sperre);
    id_opt = z.teilnehmer.nimm_teilnehmer_auf(name);
  }
  if (!id_opt) return std::nullopt;
  const uint16_t id = *id_opt;

  auto paar = kivra_laufzeit::begrenzte_schlange<Nachricht>(gast_schlange_grenze);
  Zulassung a{id, std::move(paar.first), std::move(paar.second)};
  a.an_gast.versuche_sende(kivra_core::Willkommen{id});
  a.an_gast.versuche_sende(kivra_core::Vorstellung{z.name});
  a.an_gast.versuche_sende(z.bildformat);
  {
    // The table snapshot and the entry into gaeste under both locks (teilnehmer first, as the
    // rating task does), so a guest admitted meanwhile is either in this welcome or told later.
    std::lock_guard lt(z.teilnehmer_sperre);
    for (auto& n : z.teilnehmer.durchlaufe_teilnehmer()) a.an_gast.versuche_sende(std::move(n));
    poste(z.ereignisse, ereignis::Gekommen{name, std::string(kivra_net::weg_text(kivra_net::aktueller_weg(*v)))});
    sende_an_alle(z, kivra_core::Teilnehmer{id, false, false, name}, id);
    std::lock_guard lg(z.gaeste_sperre);
    // Read under the lock the rate rule's message takes: a change after it reaches this guest.
    if (const uint32_t k = z.kamerarate.load(); k != kamera_bitrate)
      a.an_gast.versuche_sende(kivra_core::Kamerarate{k});
    z.gaeste[id] = Gastzustand{name, v, std::chrono::steady_clock::now(), a.an_gast, std::nullopt, {}};
  }
  return a;
}

// The guest's camera as a source, the others' sources and sound towards it, its sound to the
// others, and the receive side of its media.
Empfangsgriff starte_gastteile(const asio::any_io_executor& ex, const std::shared_ptr<Gastgeberzustand>& z,
                               const kivra_net::Verbindung& v, uint16_t id,
                               const kivra_laufzeit::BegrenztSender<Nachricht>& an_gast) {
  auto weiterleitung = melde_quelle_an(*z, Medienquelle{id, kivra_core::Spur::Kamera});
  starte_los(ex, folge_quellen(z, v, id));
  if (z->medien) {
    starte_los(ex, sende_ton_an_gast(v, z->medien->tonpakete.abonniere(), id));
  }
  starte_los(ex, empfange_ton_von_gast(v, z, id));
  Gastgeberempfang empfangsteile{
      v, id, std::move(weiterleitung), z->buehne, an_gast, std::make_shared<Empfangsstatistik>(), nullptr};
  empfangsteile.kamera_an = [schwach = std::weak_ptr<Gastgeberzustand>(z)](uint16_t nr) {
    auto zz = schwach.lock();
    if (!zz) return false;
    std::lock_guard l(zz->teilnehmer_sperre);
    const auto* e = zz->teilnehmer.finde_teilnehmer(nr);
    return e && e->kamera;
  };
  return starte_empfang(std::move(empfangsteile));
}

// The guest's messages until its stream ends or it says goodbye: true for the goodbye.
Aufgabe<bool> lies_vom_gast(kivra_net::Leser& leser, const kivra_net::Verbindung& v,
                            const std::shared_ptr<Gastgeberzustand>& z, uint16_t id, const std::string& name,
                            kivra_laufzeit::BegrenztSender<Nachricht>& an_gast, const Empfangsgriff& empfang) {
  auto ex = co_await asio::this_coro::executor;
  bool tschuess = false;
  auto schalter = std::make_shared<Schalterbremse>();
  for (bool weiter = true; weiter;) {
    auto ereignis = co_await kivra_net::waehle_nachricht(leser, v);
    auto* gelesen = std::get_if<0>(&ereignis);
    if (!gelesen || !*gelesen || !**gelesen) break;
    Nachricht& n = ***gelesen;
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, kivra_core::SchluesselbildAnfordern>) {
            nimm_schluesselbildbitte(z, id, Medienquelle{m.quelle, m.spur});
          } else if constexpr (std::is_same_v<M, kivra_core::Ping>) {
            // The host clock is the screen encoder's: no answer before its first picture.
            auto t = z->bildschirm ? kivra_win::laufzeit_us(z->bildschirm->kodierer()) : std::nullopt;
            if (t) an_gast.versuche_sende(kivra_core::Pong{m.zeit, *t});
          } else if constexpr (std::is_same_v<M, kivra_core::Bericht>) {
            std::lock_guard l(z->gaeste_sperre);
            if (auto it = z->gaeste.find(id); it != z->gaeste.end()) {
              it->second.bericht = m;
              it->second.letzter_bericht = std::chrono::steady_clock::now();
            }
          } else if constexpr (std::is_same_v<M, kivra_core::Schalter>) {
            nimm_schalter(ex, z, schalter, id, m.kamera, m.mikro, empfang);
          } else if constexpr (std::is_same_v<M, kivra_core::Ordnerangebot>) {
            // An offer names the device the others fetch from; only the sender's own device may
            // be named, or a guest could point everyone at a device of its choosing.
            if (m.geraet != v->gegenseite()) {
              p::warn(teilen_ziel, "Ordnerangebot mit fremder Geräte-Id abgelehnt", {{"nr", id}});
            } else {
              nimm_ordnerangebot(*z, id, name, m);
            }
          } else if constexpr (std::is_same_v<M, kivra_core::Abschied>) {
            tschuess = true;
            weiter = false;
          }
        },
        n);
  }
  co_return tschuess;
}

// The goodbye may have come with the close, and the wait for the end won: what is still
// buffered is read, so a guest that said goodbye counts as one.
Aufgabe<bool> lies_abschied_nach(kivra_net::Leser& leser) {
  bool tschuess = false;
  for (int i = 0; !tschuess && i < 64; ++i) {
    auto rest = co_await kivra_laufzeit::mit_frist(200ms, kivra_net::lies_nachricht(leser));
    if (!rest || !*rest || !**rest) break;
    tschuess = std::holds_alternative<kivra_core::Abschied>(***rest);
  }
  co_return tschuess;
}
}  // namespace

Aufgabe<Ergebnis<void>> bediene_gast(kivra_net::Verbindung v, std::shared_ptr<Gastgeberzustand> z) {
  auto ex = co_await asio::this_coro::executor;
  auto getrennt = [&z](const kivra_laufzeit::Fehler& f) -> Ergebnis<void> {
    poste(z->ereignisse, ereignis::Abgewiesen{f.voll()});
    return std::unexpected(f);
  };
  // One limit from the connection to the introduction: a peer that never opens its control stream
  // is closed like one that opens it and says nothing.
  const auto bis = std::chrono::steady_clock::now() + z->vorstellungsfrist;
  auto bidi_frist = co_await kivra_laufzeit::mit_frist(z->vorstellungsfrist, v->nimm_bidi());
  if (!bidi_frist) {
    v->schliesse(0, "");
    co_return getrennt(kivra_laufzeit::Fehler("Gegenseite hat sich nicht vorgestellt"));
  }
  auto& bidi = *bidi_frist;
  if (!bidi) co_return getrennt(bidi.error());
  kivra_net::Leser leser(std::move(bidi->empfangen));
  auto name = co_await lies_vorstellung(leser, bis);
  if (!name) co_return getrennt(name.error());
  auto zulassung = lasse_zu(*z, v, *name);
  if (!zulassung) co_return getrennt(kivra_laufzeit::Fehler("Raum ist voll"));
  const uint16_t id = zulassung->id;

  starte_los(ex, schreibe_an_gast(std::move(zulassung->schlange), std::move(bidi->senden)));
  bewerte_gaeste(*z);
  Empfangsgriff empfang = starte_gastteile(ex, z, v, id, zulassung->an_gast);

  bool tschuess = co_await lies_vom_gast(leser, v, z, id, *name, zulassung->an_gast, empfang);
  if (!tschuess) tschuess = co_await lies_abschied_nach(leser);
  if (tschuess) p::info(teilen_ziel, "Gast hat sich verabschiedet", {{"nr", id}});
  verlasse(*z, v, id, *name, tschuess, empfang);
  co_return Ergebnis<void>{};
}

namespace {
// The invitation through the relay, within relay_frist; without a relay (none configured that
// exists, or no way out) the direct addresses, so guests on networks that reach this machine can
// still join. None when the stop signal came first.
Aufgabe<Ergebnis<std::optional<ereignis::Einladung>>> hole_einladung(kivra_net::Geraet& geraet,
                                                                     kivra_laufzeit::Stoppsignal& stoppsignal) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<kivra_net::Ticket> ticket;
  bool ohne_relay = false;
  {
    Vorhaben<Ergebnis<kivra_net::Einladung>> einladung(ex, kivra_net::erstelle_einladung(geraet));
    auto r = co_await kivra_laufzeit::waehle(einladung, kivra_laufzeit::Frist(relay_frist), stoppsignal);
    if (r.index() != 0) {
      einladung.abbrechen();
      co_await einladung.ende();
      if (r.index() == 2) co_return std::optional<ereignis::Einladung>{};
      ticket = kivra_net::direkte_einladung(geraet);
      if (!ticket) co_return fehler("Das Kivra-Relay ist nicht erreichbar");
      ohne_relay = true;
    } else {
      auto& e = std::get<0>(r);
      if (!e) co_return std::unexpected(e.error());
      ticket = std::move(e->ticket);
      ohne_relay = e->ohne_relay;
    }
  }
  ereignis::Einladung einladung{kivra_net::schreibe_ticket(*ticket)};
  if (ohne_relay) {
    p::warn(teilen_ziel, "kein Relay erreichbar, Einladung mit den direkten Adressen");
    einladung.ohne_relay = std::string(ohne_relay_hinweis);
  }
  if (std::getenv("KIVRA_LANGE_EINLADUNG") != nullptr) {
    // Without the relay the invitation holds every address already; its wait would never end.
    Ergebnis<kivra_net::Ticket> voll = *ticket;
    if (!ohne_relay) voll = co_await kivra_net::volle_adresse(geraet);
    if (voll) einladung.voll = kivra_net::schreibe_ticket(*voll);
  }
  co_return std::optional<ereignis::Einladung>(std::move(einladung));
}

// The screen capture and its encoder; none when stopped first. `ende_sender` tells the desktop's
// own "stop sharing", which ends the meeting; it is never undone by a new portal session.
Aufgabe<Ergebnis<std::optional<std::unique_ptr<Bildschirmweg>>>> starte_bildschirm(
    std::shared_ptr<kivra_laufzeit::EinmalSender<kivra_laufzeit::Fehler>> ende_sender,
    kivra_laufzeit::Stoppsignal& stoppsignal, kivra_laufzeit::StrgC& strg_c) {
  auto ex = co_await asio::this_coro::executor;
  kivra_win::Aufnahmevorgabe aufnahme{1920, 1200, 30};
  // On Wayland the desktop's grant from an earlier meeting spares the user its dialog.
  aufnahme.portal_token = lade_bildschirm_token();
  aufnahme.neues_portal_token = [](const std::string& token) { sichere_bildschirm_token(token); };
  aufnahme.bei_ende = [ende_sender](const kivra_laufzeit::Fehler& f) { ende_sender->sende(f); };
  // The start may wait for the desktop's dialog: on a blocking thread, given up at once on a stop.
  auto abbruch = std::make_shared<std::atomic<bool>>(false);
  aufnahme.abbruch = abbruch;
  auto starte_weg = [aufnahme] {
    return starte_bildschirmweg(aufnahme, kivra_win::Kodiereinstellung{2.0, 0, 0, 30, 6'000'000});
  };
  Vorhaben<Ergebnis<std::unique_ptr<Bildschirmweg>>> bildschirm_start(
      ex, kivra_laufzeit::blockierend(std::move(starte_weg)));
  auto gestartet = co_await kivra_laufzeit::waehle(bildschirm_start, stoppsignal, strg_c);
  if (gestartet.index() != 0) {
    abbruch->store(true);
    co_await bildschirm_start.ende();
    co_return std::optional<std::unique_ptr<Bildschirmweg>>{};
  }
  auto bildschirm = std::move(std::get<0>(gestartet));
  if (!bildschirm) co_return std::unexpected(bildschirm.error());
  co_return std::optional<std::unique_ptr<Bildschirmweg>>(std::move(*bildschirm));
}

// The host state of a meeting whose screen and media run: the table with the host alone.
std::shared_ptr<Gastgeberzustand> baue_zustand(const asio::any_io_executor& ex, const Sitzungsparameter& p,
                                               std::unique_ptr<Bildschirmweg> bildschirm,
                                               std::shared_ptr<Medien> medien) {
  auto z = std::make_shared<Gastgeberzustand>();
  z->name = p.name;
  z->ex = ex;
  z->vorstellungsfrist = p.vorstellungsfrist;
  z->bildformat = kivra_core::Bildformat{static_cast<uint16_t>(bildschirm->breite()),
                                         static_cast<uint16_t>(bildschirm->hoehe()), 30};
  z->quellen.emplace(Medienquelle{0, kivra_core::Spur::Bildschirm}, bildschirm->rundruf());
  z->quellen.emplace(Medienquelle{0, kivra_core::Spur::Kamera}, medien->kamera_einheiten);
  z->bildschirm = std::move(bildschirm);
  z->medien = std::move(medien);
  z->buehne = p.buehne;
  z->ereignisse = p.ereignissenke;
  z->teilnehmer = kivra_core::neue_teilnehmerliste(p.name);
  {
    // A camera that fails to start turns its switch off on the camera thread; the window and the
    // guests learn it from the runtime, so the host state is never released on that thread.
    std::weak_ptr<Gastgeberzustand> schwach_z = z;
    z->medien->bei_kamera_aus = [ex, schwach_z] {
      asio::post(ex, [schwach_z] {
        if (auto st = schwach_z.lock()) teilen::schalte_geraete(*st, std::nullopt, std::nullopt);
      });
    };
  }
  (void)z->teilnehmer.setze_schalter(0, kamera_eingeschaltet(*z->medien), mikro_eingeschaltet(*z->medien));
  return z;
}

// The folder track, whose offers go to the guests.
std::shared_ptr<Ordnerspur> starte_ordner(kivra_net::Geraet& geraet, const std::shared_ptr<Gastgeberzustand>& z,
                                          Sitzungsparameter& p) {
  std::weak_ptr<Gastgeberzustand> schwach = z;
  auto leite_angebot_weiter = [schwach](Nachricht n) {
    auto stark = schwach.lock();
    if (!stark) return;
    if (auto* a = std::get_if<kivra_core::Ordnerangebot>(&n)) verteile_angebot(*stark, 0, *a);
  };
  auto spur = starte_ordnerspur(geraet, std::make_shared<std::atomic<uint16_t>>(0), Rolle::Gastgeber,
                                std::move(leite_angebot_weiter), p.ereignissenke, std::move(p.ordnerwahl));
  {
    std::lock_guard l(z->ordnerspur_sperre);
    z->ordnerspur = spur;
  }
  return spur;
}

// The window learns the devices and the invitation, the keys M and K switch, guests may come.
void melde_bereit(const std::shared_ptr<Gastgeberzustand>& z, const Sitzungsparameter& p,
                  ereignis::Einladung einladung) {
  // After the echo notice: the window shows the last one, and this one decides who can join.
  if (einladung.ohne_relay)
    poste(p.ereignissenke, ereignis::Hinweis{std::string(ohne_relay_hinweis), Hinweisart::OhneRelay});
  poste(p.ereignissenke, ereignis::Geraete{kamera_eingeschaltet(*z->medien), mikro_eingeschaltet(*z->medien)});
  poste(p.ereignissenke, std::move(einladung));
  if (p.buehne) {
    auto taste = [z](char c) {
      const auto befehl = als_befehl(c);
      if (befehl == Befehl::Kamera) teilen::schalte_geraete(*z, !kamera_eingeschaltet(*z->medien), std::nullopt);
      else if (befehl == Befehl::Mikrofon) teilen::schalte_geraete(*z, std::nullopt, !mikro_eingeschaltet(*z->medien));
    };
    kivra_win::setze_tastenruf(*p.buehne, std::move(taste));
  }
  poste(p.ereignissenke, ereignis::Wartet{});
}

// Takes guests until Ctrl-C, the stop signal, the endpoint's close or the capture's end; the
// capture's reason in the last case (none when its sender went without one).
Aufgabe<std::optional<std::optional<kivra_laufzeit::Fehler>>> nimm_gaeste_an(
    kivra_net::Geraet& geraet, const std::shared_ptr<Gastgeberzustand>& z, kivra_laufzeit::Stoppsignal& stoppsignal,
    kivra_laufzeit::StrgC& strg_c, kivra_laufzeit::EinmalEmpfaenger<kivra_laufzeit::Fehler>& aufnahme_endet) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::optional<kivra_laufzeit::Fehler>> ende_grund;
  for (bool weiter = true; weiter;) {
    Vorhaben<Ergebnis<std::optional<kivra_net::Verbindung>>> annahme(ex, kivra_net::naechste_verbindung(geraet));
    auto r = co_await kivra_laufzeit::waehle(strg_c, stoppsignal, annahme, aufnahme_endet);
    if (r.index() != 2) {
      annahme.abbrechen();
      co_await annahme.ende();
      if (r.index() == 3) ende_grund = std::move(std::get<3>(r));
      break;
    }
    auto& v = std::get<2>(r);
    if (!v) {
      poste(z->ereignisse, ereignis::Annahmefehler{v.error().voll()});
    } else if (!*v) {
      weiter = false;  // the endpoint closed
    } else {
      starte_los(ex, bediene_gast(std::move(**v), z));
    }
  }
  co_return ende_grund;
}
}  // namespace

Aufgabe<Ergebnis<void>> teile_bildschirm(Sitzungsparameter p) {
  auto ex = co_await asio::this_coro::executor;
  // Listening from the start, so a Ctrl-C during start-up ends the accept loop at its first wait.
  kivra_laufzeit::StrgC strg_c(ex);
  auto geraet_r = co_await kivra_net::starte_geraet(p.modus);
  if (!geraet_r) co_return std::unexpected(geraet_r.error());
  kivra_net::Geraet geraet = std::move(*geraet_r);

  auto einladung = co_await hole_einladung(geraet, p.stoppsignal);
  if (!einladung) co_return std::unexpected(einladung.error());
  if (!*einladung) {
    co_await kivra_net::schliesse_geraet(geraet);
    co_return Ergebnis<void>{};
  }
  auto [aufnahme_ende, aufnahme_endet] = kivra_laufzeit::einmal<kivra_laufzeit::Fehler>();
  auto ende_sender = std::make_shared<kivra_laufzeit::EinmalSender<kivra_laufzeit::Fehler>>(std::move(aufnahme_ende));
  auto bildschirm = co_await starte_bildschirm(ende_sender, p.stoppsignal, strg_c);
  if (bildschirm && !*bildschirm) {
    co_await kivra_net::schliesse_geraet(geraet);
    poste(p.ereignissenke, ereignis::Beendet{});
    co_return Ergebnis<void>{};
  }
  if (!bildschirm) co_return std::unexpected(bildschirm.error());
  auto medien = starte_medien(p.buehne, p.kamera, p.mikro, p.ereignissenke);
  if (!medien) co_return std::unexpected(medien.error());
  if (!(*medien)->echo_unterdrueckt)
    poste(p.ereignissenke,
          ereignis::Hinweis{"Dieses Gerät unterdrückt kein Echo. Bitte Kopfhörer benutzen.", Hinweisart::Echo});

  auto z = baue_zustand(ex, p, std::move(**bildschirm), *medien);
  auto spur = starte_ordner(geraet, z, p);
  melde_bereit(z, p, std::move(**einladung));
  starte_los(ex, pruefe_gaeste(z));
  starte_los(ex, regle_bildschirmrate(z));
  auto ende_grund = co_await nimm_gaeste_an(geraet, z, p.stoppsignal, strg_c, aufnahme_endet);

  {
    std::lock_guard l(z->gaeste_sperre);
    for (auto& [id, g] : z->gaeste) kivra_net::verabschiede(*g.verbindung);
  }
  stoppe_medien(*z->medien);
  if (p.buehne) kivra_win::loese_tastenruf(*p.buehne);
  beende_ordnerspur(*spur);
  co_await kivra_net::schliesse_geraet(geraet);
  z->bildschirm->stoppe_aufnahme();
  if (ende_grund) {
    auto grund = ende_grund->value_or(kivra_laufzeit::Fehler("Bildschirmaufnahme endet"));
    poste(p.ereignissenke, ereignis::Beendet{fmt::format("{:#}", grund)});
    co_return std::unexpected(std::move(grund));
  }
  poste(p.ereignissenke, ereignis::Beendet{});
  co_return Ergebnis<void>{};
}

}  // namespace kivra
