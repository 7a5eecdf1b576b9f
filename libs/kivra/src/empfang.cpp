#include "empfang.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <asio/this_coro.hpp>

#include <kivra_core/wahl.hpp>
#include <kivra_laufzeit/abbruch.hpp>
#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_net/strom.hpp>
#include <kivra_net/verbindung.hpp>

#include "aufgaben.hpp"

namespace kivra {

namespace {

namespace protokoll = kivra_laufzeit::protokoll;
using kivra_core::Einheit;
using kivra_core::Kopf;
using kivra_core::Medienrahmen;
using kivra_core::Spur;
using kivra_laufzeit::Aufgabe;
using kivra_laufzeit::Ergebnis;

constexpr std::string_view empfang_ziel = "kivra::empfang";

// A guest may send nothing but its own camera: one current stream and one still draining, with
// room for a few stalled in retransmission. Every reader may gather a frame of up to 8 MiB, so this
// bounds what a peer can make us hold.
constexpr size_t max_leser_beim_gastgeber = 8;
// The host sends its screen, its camera and every other guest's camera, each one stream at a time
// except around a keyframe, with a few stalled in retransmission: a number of readers per source.
// The cap keeps what a host can make a guest hold bounded however large the meeting claims to be.
constexpr size_t leser_je_quelle = 4;
constexpr size_t min_leser_beim_gast = 32;
constexpr size_t max_leser_beim_gast = 128;

// Refused streams are logged at once for the first few, then one line per period with the count.
constexpr uint32_t abweisungen_sofort = 5;
constexpr auto abweisungs_abstand = std::chrono::seconds(10);

// What the readers may have queued for the distributor before they wait: the peer then feels it
// through QUIC flow control instead of the queue growing.
constexpr size_t max_wartende_einheiten = 256;
constexpr size_t max_wartende_bytes = 64 * 1024 * 1024;

constexpr auto anforderungsabstand = std::chrono::seconds(1);

using Meldekanal = kivra_laufzeit::SchlangeSender<Empfangsmeldung>;
using Meldeempfang = kivra_laufzeit::SchlangeEmpfaenger<Empfangsmeldung>;
using Stoppausloeser = kivra_laufzeit::EinmalSender<std::monostate>;
using Stoppsignal = kivra_laufzeit::EinmalEmpfaenger<std::monostate>;

size_t nal_bytes(const Einheit& e) {
  size_t n = 0;
  for (auto& nalu : e.nalus) n += nalu.size();
  return n;
}

// Room in the distributor's queue, counted in units and bytes. Readers wait for it; the
// distributor gives it back as it takes units. One unit always fits into an empty queue, so a
// single large frame never waits for ever.
class Budget {
 public:
  void gib_frei(size_t bytes) {
    std::lock_guard l(sperre_);
    if (einheiten_ > 0) --einheiten_;
    bytes_ -= std::min(bytes, bytes_);
    wartende_.wecke_alle();
  }
  // The distributor has gone: nothing will be given back, so nobody waits any more.
  void schliesse() {
    std::lock_guard l(sperre_);
    offen_ = false;
    wartende_.wecke_alle();
  }

 private:
  friend class Platz;
  bool passt_gesperrt(size_t bytes) const {
    return !offen_ || einheiten_ == 0 || (einheiten_ < max_wartende_einheiten && bytes_ + bytes <= max_wartende_bytes);
  }
  std::mutex sperre_;
  size_t einheiten_ = 0;
  size_t bytes_ = 0;
  bool offen_ = true;
  kivra_laufzeit::Weckliste wartende_;
};

// One reader's request for room, as a branch of waehle(): taking it books the unit.
class Platz {
 public:
  using Wert = std::monostate;
  Platz(Budget& budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
  bool bereit() const {
    std::lock_guard l(budget_.sperre_);
    return budget_.passt_gesperrt(bytes_);
  }
  bool melde_an(const kivra_laufzeit::WeckerZeiger& w) {
    std::lock_guard l(budget_.sperre_);
    if (budget_.passt_gesperrt(bytes_)) return true;
    budget_.wartende_.trage_ein(w);
    return false;
  }
  void melde_ab(const kivra_laufzeit::WeckerZeiger& w) {
    std::lock_guard l(budget_.sperre_);
    budget_.wartende_.trage_aus(w.get());
  }
  std::optional<std::monostate> nimm() {
    std::lock_guard l(budget_.sperre_);
    if (!budget_.passt_gesperrt(bytes_)) return std::nullopt;
    if (budget_.offen_) {
      ++budget_.einheiten_;
      budget_.bytes_ += bytes_;
    }
    return std::monostate{};
  }

 private:
  Budget& budget_;
  size_t bytes_;
};

using Stromschluessel = std::tuple<uint16_t, Spur, uint64_t>;

// The stop handles of the registered readers. Each entry carries its reader's serial, so a reader
// that was replaced under the same key never removes its successor's handle.
struct Abbrueche {
  struct Eintrag {
    uint64_t marke = 0;
    Stoppausloeser ausloeser;
  };
  std::mutex sperre;
  std::map<Stromschluessel, Eintrag> eintraege;
  uint64_t naechste_marke = 0;

  uint64_t trage_ein(const Stromschluessel& s, Stoppausloeser ausloeser) {
    Stoppausloeser alt;  // released after the lock: that stops the reader it belonged to
    std::lock_guard l(sperre);
    const uint64_t marke = naechste_marke++;
    auto [it, neu] = eintraege.try_emplace(s);
    if (!neu) alt = std::move(it->second.ausloeser);
    it->second = Eintrag{marke, std::move(ausloeser)};
    return marke;
  }
  void trage_aus(const Stromschluessel& s, uint64_t marke) {
    Stoppausloeser alt;
    std::lock_guard l(sperre);
    auto it = eintraege.find(s);
    if (it == eintraege.end() || it->second.marke != marke) return;
    alt = std::move(it->second.ausloeser);
    eintraege.erase(it);
  }
  enum class Gemeldet { Ja, Abgeloest, Zu };
  // What a reader reports goes on only while the reader is still registered: one replaced under
  // the same key (a camera that starts again numbers from 0) or stopped must not end or feed its
  // successor's stream. Sent under the lock, so a successor's registration comes wholly before or
  // after it; the channel never blocks and wakes its receiver by posting.
  Gemeldet melde(const Stromschluessel& s, uint64_t marke, const Meldekanal& kanal, Empfangsmeldung m) {
    std::lock_guard l(sperre);
    auto it = eintraege.find(s);
    if (it == eintraege.end() || it->second.marke != marke) return Gemeldet::Abgeloest;
    return kanal.sende(std::move(m)) ? Gemeldet::Ja : Gemeldet::Zu;
  }
  // Whoever reads that stream stops.
  void stoppe(const Stromschluessel& s) {
    Stoppausloeser alt;
    std::lock_guard l(sperre);
    auto it = eintraege.find(s);
    if (it == eintraege.end()) return;
    alt = std::move(it->second.ausloeser);
    eintraege.erase(it);
  }
  // Every reader of that source and track stops.
  void stoppe_spur(uint16_t quelle, Spur spur) {
    std::vector<Stoppausloeser> alt;
    std::lock_guard l(sperre);
    auto it = eintraege.lower_bound({quelle, spur, 0});
    while (it != eintraege.end() && std::get<0>(it->first) == quelle && std::get<1>(it->first) == spur) {
      alt.push_back(std::move(it->second.ausloeser));
      it = eintraege.erase(it);
    }
  }
};

// How many refused streams are logged: a peer opening foreign streams without end must not
// fill the log.
class Abweisungsbremse {
 public:
  // Whether to log this one now, and how many went unlogged before it.
  std::optional<uint64_t> melde() {
    const auto jetzt = std::chrono::steady_clock::now();
    std::lock_guard l(sperre_);
    if (sofort_ < abweisungen_sofort) {
      ++sofort_;
      letzte_ = jetzt;
      return std::exchange(ungemeldet_, 0);
    }
    if (jetzt - letzte_ < abweisungs_abstand) {
      ++ungemeldet_;
      return std::nullopt;
    }
    letzte_ = jetzt;
    return std::exchange(ungemeldet_, 0);
  }

 private:
  std::mutex sperre_;
  uint32_t sofort_ = 0;
  uint64_t ungemeldet_ = 0;
  std::chrono::steady_clock::time_point letzte_{};
};

// Shared by the acceptor, the readers and the distributor of one connection.
struct Gemeinsam {
  bool gastgeber = false;
  uint16_t id = 0;  // the guest's id on the host, the own id on a guest
  size_t max_leser = 0;
  std::function<size_t()> quellen;  // guest: the sources the meeting has now
  Abweisungsbremse abweisungen;
  std::atomic<size_t> leser{0};
  Abbrueche abbrueche;
  Budget budget;
  // Host only: the guest sends its camera alone, so one bound covers all it may open.
  std::mutex strombremse_sperre;
  Strombremse strombremse;
  Abweisungsbremse bremsmeldungen;
};

bool nimmt_strom(Gemeinsam& g) {
  if (!g.gastgeber) return true;
  std::lock_guard l(g.strombremse_sperre);
  return g.strombremse.nimmt();
}

bool nimmt_an(const Gemeinsam& g, const Kopf& kopf) {
  if (g.gastgeber) return kopf.quelle == g.id && kopf.spur == Spur::Kamera;
  return kopf.quelle != g.id;
}

using kivra_laufzeit::ist_abbruch;

using Gelesen = Ergebnis<std::optional<Medienrahmen>>;
// Index 0: the next frame (or the stream's end or error); index 1: the stop handle fired.
using Empfangswahl = std::variant<Gelesen, std::monostate>;

Aufgabe<Empfangswahl> waehle_empfang(kivra_net::Leser& leser, Stoppsignal& stopp) {
  auto ex = co_await asio::this_coro::executor;
  kivra_laufzeit::Vorhaben<Gelesen> lesen(ex, kivra_net::lies_medienrahmen(leser));
  auto r = co_await kivra_laufzeit::waehle(lesen, stopp);
  if (r.index() == 0) co_return Empfangswahl(std::in_place_index<0>, std::move(std::get<0>(r)));
  // The read borrows the reader: it must be over before the reader goes. A frame it finished in
  // the meantime is dropped with the stream.
  lesen.abbrechen();
  co_await lesen.ende();
  try {
    (void)lesen.nimm();
  } catch (...) {
    if (!ist_abbruch(std::current_exception())) throw;
  }
  co_return Empfangswahl(std::in_place_index<1>);
}

// Counts a running reader for the cap, also when the runtime abandons it.
struct Lesermarke {
  Gemeinsam& g;
  ~Lesermarke() { g.leser.fetch_sub(1); }
};

// Reads one registered stream until it ends or is stopped; true when it was stopped.
Aufgabe<bool> lies_strom(kivra_net::Leser& leser, const Meldekanal& kanal, Gemeinsam& g, const Kopf& kopf,
                         uint64_t marke, Stoppsignal& stopp) {
  const Stromschluessel schluessel{kopf.quelle, kopf.spur, kopf.folge};
  for (;;) {
    auto w = co_await waehle_empfang(leser, stopp);
    if (w.index() == 1) co_return true;
    auto& gelesen = std::get<0>(w);
    if (!gelesen || !*gelesen || std::holds_alternative<Kopf>(**gelesen)) {
      (void)g.abbrueche.melde(schluessel, marke, kanal, empfang::Stromende{kopf.quelle, kopf.spur, kopf.folge});
      co_return false;
    }
    Einheit einheit = std::get<Einheit>(std::move(**gelesen));
    const size_t bytes = nal_bytes(einheit);
    // Wait for room in the distributor's queue; a stop while waiting still stops at once.
    Platz platz(g.budget, bytes);
    auto p = co_await kivra_laufzeit::waehle(platz, stopp);
    if (p.index() == 1) co_return true;
    switch (g.abbrueche.melde(schluessel, marke, kanal,
                              empfang::Eingang{kopf.quelle, kopf.spur, kopf.folge, std::move(einheit)})) {
      case Abbrueche::Gemeldet::Ja: break;
      case Abbrueche::Gemeldet::Abgeloest: g.budget.gib_frei(bytes); co_return true;
      case Abbrueche::Gemeldet::Zu: co_return false;
    }
  }
}

Aufgabe<void> empfange_medienstrom(kivra_net::Leser leser, Meldekanal kanal, std::shared_ptr<Gemeinsam> g) {
  Lesermarke marke{*g};
  auto erster = co_await kivra_net::lies_medienrahmen(leser);
  if (!erster || !*erster) co_return;
  const auto* kopf_zeiger = std::get_if<Kopf>(&**erster);
  if (!kopf_zeiger) co_return;
  const Kopf kopf = *kopf_zeiger;
  if (!nimmt_an(*g, kopf)) {
    if (auto ungemeldet = g->abweisungen.melde()) {
      if (*ungemeldet == 0) protokoll::warn(empfang_ziel, "fremde Quelle abgewiesen", {{"spur", kopf.spur}});
      else
        protokoll::warn(empfang_ziel, "fremde Quelle abgewiesen", {{"spur", kopf.spur}, {"ungemeldet", *ungemeldet}});
    }
    (void)kivra_net::stoppe_empfang(leser.lesestrom());
    co_return;
  }
  if (!nimmt_strom(*g)) {
    if (auto ungemeldet = g->bremsmeldungen.melde()) {
      protokoll::info(empfang_ziel, "Kamerastrom über der Grenze gestoppt",
                      {{"quelle", kopf.quelle}, {"folge", kopf.folge}, {"ungemeldet", *ungemeldet}});
    }
    (void)kivra_net::stoppe_empfang(leser.lesestrom());
    co_return;
  }
  const Stromschluessel schluessel{kopf.quelle, kopf.spur, kopf.folge};
  auto [ausloeser, stopp] = kivra_laufzeit::einmal<std::monostate>();
  const uint64_t eigene = g->abbrueche.trage_ein(schluessel, std::move(ausloeser));
  const bool gestoppt = co_await lies_strom(leser, kanal, *g, kopf, eigene, stopp);
  if (gestoppt) (void)kivra_net::stoppe_empfang(leser.lesestrom());
  g->abbrueche.trage_aus(schluessel, eigene);
}

size_t leser_grenze(const Gemeinsam& g) {
  if (!g.quellen) return g.max_leser;
  return std::clamp(leser_je_quelle * g.quellen(), g.max_leser, max_leser_beim_gast);
}

Aufgabe<void> nimm_stroeme_an(kivra_net::Verbindung verbindung, Meldekanal kanal, std::shared_ptr<Gemeinsam> g) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto strom = co_await verbindung->nimm_uni();
    if (!strom) co_return;
    if (g->leser.load() >= leser_grenze(*g)) {
      (void)kivra_net::stoppe_empfang(*strom);
      continue;
    }
    g->leser.fetch_add(1);
    starte_los(ex, empfange_medienstrom(kivra_net::Leser(std::move(*strom)), kanal, g));
  }
}

// What the distributor needs beyond the shared part; the role decides which fields are set.
struct Verteilung {
  std::shared_ptr<Gemeinsam> g;
  kivra_laufzeit::Rundruf<Einheitszeiger> weiterleitung;  // host only
  std::shared_ptr<kivra_win::Buehne> buehne;
  std::shared_ptr<Bildstatistik> bilder;  // guest only
  std::shared_ptr<Abgleich> abgleich;     // guest only
  std::chrono::steady_clock::time_point startzeit;
  kivra_laufzeit::BegrenztSender<kivra_core::Nachricht> steuerung;
  std::shared_ptr<Empfangsstatistik> statistik;
  std::function<bool(uint16_t)> kamera_an;
  std::map<std::pair<uint16_t, Spur>, std::chrono::steady_clock::time_point> letzte_anforderung;
  std::map<std::pair<uint16_t, Spur>, Spurtakt> takte;
  Kamerabremse kamerabremse;  // host only
};

uint64_t vergangen_us(std::chrono::steady_clock::time_point seit) {
  const auto d = std::chrono::steady_clock::now() - seit;
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

void zaehle_bild(Verteilung& v, const Einheit& einheit) {
  if (!v.bilder) return;
  std::lock_guard l(v.bilder->sperre);
  ++v.bilder->bilder;
  if (!v.abgleich) return;
  std::lock_guard a(v.abgleich->sperre);
  if (v.abgleich->wert)
    v.bilder->verzoegerungen.push_back(verzoegerung_ms(vergangen_us(v.startzeit), *v.abgleich->wert, einheit.zeit));
}

// While a decoder waits for a keyframe every unit would ask again: at most one request per source
// and track in each period of more than a second.
void fordere_schluesselbild_an(Verteilung& v, uint16_t quelle, Spur spur) {
  const auto jetzt = std::chrono::steady_clock::now();
  const auto schluessel = std::pair{quelle, spur};
  auto it = v.letzte_anforderung.find(schluessel);
  if (it != v.letzte_anforderung.end() && jetzt - it->second <= anforderungsabstand) return;
  (void)v.steuerung.versuche_sende(kivra_core::SchluesselbildAnfordern{quelle, spur});
  v.letzte_anforderung[schluessel] = jetzt;
}

void zaehle_verworfen(Verteilung& v);

void liefere(Verteilung& v, kivra_core::Wahl& wahl, uint16_t quelle, Spur spur, Einheit einheit) {
  {
    std::lock_guard l(v.statistik->sperre);
    v.statistik->bytes += nal_bytes(einheit);
  }
  const uint16_t besitzer = v.g->gastgeber ? v.g->id : quelle;
  if (spur == Spur::Kamera && v.kamera_an && !v.kamera_an(besitzer)) return;
  if (v.g->gastgeber) {
    // Bounded before the host decodes it too: its decoding shares the machine with the screen.
    const auto urteil = v.kamerabremse.pruefe(einheit.keyframe, nal_bytes(einheit));
    if (urteil == Kamerabremse::Urteil::Weg) {
      zaehle_verworfen(v);
      // Nothing of it up to the next keyframe could be decoded: its streams are stopped where they
      // come in, so a camera far above the rate is not read on (its bytes cost the host's
      // connection work that the screen needs), and Wahl takes the next keyframe's stream at once.
      // The guest's send loop asks its encoder for that keyframe when it finds its stream stopped.
      wahl.entferne_spur(quelle, spur);
      v.g->abbrueche.stoppe_spur(quelle, spur);
      return;
    }
    if (urteil == Kamerabremse::Urteil::OhneSchluessel) einheit.keyframe = false;
  }
  // One shared handle for every forwarding send loop; the broadcast never waits for them.
  auto geteilt = std::make_shared<const Einheit>(std::move(einheit));
  if (v.g->gastgeber) (void)v.weiterleitung.sende(geteilt);
  Ergebnis<bool> r = false;
  if (v.g->gastgeber) r = kivra_win::dekodiere_kachel(*v.buehne, v.g->id, *geteilt);
  else if (spur == Spur::Kamera) r = kivra_win::dekodiere_kachel(*v.buehne, quelle, *geteilt);
  else r = kivra_win::dekodiere_bildschirm(*v.buehne, *geteilt);
  if (r && *r) {
    if (!v.g->gastgeber && spur == Spur::Bildschirm) zaehle_bild(v, *geteilt);
    return;
  }
  fordere_schluesselbild_an(v, quelle, spur);
}

void zaehle_verworfen(Verteilung& v) {
  std::lock_guard s(v.statistik->sperre);
  if (v.statistik->verworfen < std::numeric_limits<uint32_t>::max()) ++v.statistik->verworfen;
}

int64_t lokal_us(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Whether a unit that arrived goes on to Wahl. A unit far behind the baseline ends everything
// this source and track holds or reads: Wahl forgets it, every reader of it stops (so the
// sender drops what it still queues, and the credit those streams held goes to the newer ones),
// and a keyframe is asked for. Until a keyframe of the present arrives, units are dropped
// without decoding and their streams stopped.
bool nimmt_auf(Verteilung& v, kivra_core::Wahl& wahl, const empfang::Eingang& e) {
  const uint16_t besitzer = v.g->gastgeber ? v.g->id : e.quelle;
  // Late units of a camera that is off say nothing about the next one, whose clock starts anew.
  if (e.spur == Spur::Kamera && v.kamera_an && !v.kamera_an(besitzer)) return true;
  // A stream Wahl has already left behind (given up for a newer one) is dropped there; its late
  // units must not throw away the newer stream.
  if (const auto* stand = wahl.stand(e.quelle, e.spur); stand && (e.folge < stand->naechste || stand->erschoepft))
    return true;
  auto& takt = v.takte[{e.quelle, e.spur}];
  switch (takt.pruefe(e.folge, e.einheit.keyframe, e.einheit.zeit)) {
    case Spurtakt::Urteil::Weiter: return true;
    case Spurtakt::Urteil::Neubeginn:
      protokoll::info(empfang_ziel, "neuer Kodierer, die Spur beginnt neu", {{"quelle", e.quelle}, {"spur", e.spur}});
      // The old encoder's streams are over: Wahl forgets them, so this keyframe plays at once
      // instead of waiting for their end, and their late units are dropped.
      wahl.entferne_spur(e.quelle, e.spur);
      if (v.g->gastgeber) v.kamerabremse.neubeginn();
      return true;
    case Spurtakt::Urteil::Verwerfen:
      zaehle_verworfen(v);
      v.g->abbrueche.stoppe({e.quelle, e.spur, e.folge});
      return false;
    case Spurtakt::Urteil::Rueckstand: break;
  }
  protokoll::info(empfang_ziel, "Rückstand, springe zum nächsten Schlüsselbild",
                  {{"quelle", e.quelle}, {"spur", e.spur}, {"rueckstand_ms", takt.rueckstand_us() / 1000}});
  wahl.entferne_spur(e.quelle, e.spur);
  v.g->abbrueche.stoppe_spur(e.quelle, e.spur);
  zaehle_verworfen(v);
  fordere_schluesselbild_an(v, e.quelle, e.spur);
  return false;
}

void verarbeite(Verteilung& v, kivra_core::Wahl& wahl, std::vector<kivra_core::Lieferung> lieferungen) {
  for (auto& l : lieferungen) {
    if (auto* weg = std::get_if<kivra_core::Verworfen>(&l.inhalt)) {
      zaehle_verworfen(v);
      // The reader still on that stream stops it, so the sender learns it need not go on.
      v.g->abbrueche.stoppe({l.quelle, l.spur, weg->folge});
    } else {
      liefere(v, wahl, l.quelle, l.spur, std::get<Einheit>(std::move(l.inhalt)));
    }
  }
}

// Gives the readers their room back for ever once the distributor is gone.
struct Budgetschluss {
  Budget& budget;
  ~Budgetschluss() { budget.schliesse(); }
};

Aufgabe<void> verteile_einheiten(Meldeempfang eingang, Verteilung v) {
  Budgetschluss schluss{v.g->budget};
  kivra_core::Wahl wahl;
  for (;;) {
    auto meldung = co_await eingang.empfange();
    if (!meldung) co_return;
    std::vector<kivra_core::Lieferung> lieferungen;
    if (auto* e = std::get_if<empfang::Eingang>(&*meldung)) {
      v.g->budget.gib_frei(nal_bytes(e->einheit));
      if (e->spur == Spur::Bildschirm) v.buehne->bildschirm_bytes.fetch_add(nal_bytes(e->einheit));
      if (nimmt_auf(v, wahl, *e))
        lieferungen = wahl.reihe_einheit_ein(e->quelle, e->spur, e->folge, std::move(e->einheit));
    } else if (auto* s = std::get_if<empfang::Stromende>(&*meldung)) {
      lieferungen = wahl.ueberspringe_einheit(s->quelle, s->spur, s->folge);
    } else {
      auto& w = std::get<empfang::SpurWeg>(*meldung);
      wahl.entferne_spur(w.quelle, w.spur);
      // A track that comes back is a new one: its first request must not wait out the last one's
      // second, and its clock starts anew.
      v.letzte_anforderung.erase({w.quelle, w.spur});
      v.takte.erase({w.quelle, w.spur});
      // A camera that comes back starts with a keyframe everybody must see as one.
      if (v.g->gastgeber && w.spur == Spur::Kamera) v.kamerabremse = Kamerabremse{};
    }
    verarbeite(v, wahl, std::move(lieferungen));
  }
}

Empfangsgriff starte(kivra_net::Verbindung verbindung, Verteilung v) {
  auto lz = kivra_laufzeit::Laufzeit::aktuelle();
  if (!lz) throw std::logic_error("starte_empfang braucht die Laufzeit der Sitzung");
  auto ex = lz->executor();
  auto [kanal, eingang] = kivra_laufzeit::schlange<Empfangsmeldung>();
  auto g = v.g;
  starte_los(ex, nimm_stroeme_an(std::move(verbindung), kanal, g));
  starte_los(ex, verteile_einheiten(std::move(eingang), std::move(v)));
  // The sessions' SpurWeg goes on the unbounded channel: it never waits.
  auto melde = [kanal](Empfangsmeldung m) { return kanal.sende(std::move(m)); };
  return Empfangsgriff(std::move(melde));
}

}  // namespace

Spurtakt::Urteil Spurtakt::pruefe(uint64_t folge, bool keyframe, uint64_t zeit_us,
                                  std::chrono::steady_clock::time_point jetzt) {
  const int64_t lokal = lokal_us(jetzt);
  // Bounded so that a peer's time stamps cannot overflow the difference.
  const int64_t zeit = static_cast<int64_t>(std::min<uint64_t>(zeit_us, uint64_t{1} << 62));
  const int64_t abstand = lokal - zeit;
  if (folge < ab_folge_) return Urteil::Verwerfen;
  const bool neuer_strom = !hoechste_folge_ || folge > *hoechste_folge_;
  if (neuer_strom) hoechste_folge_ = folge;
  if (keyframe && neuer_strom && hoechste_zeit_us_ && zeit < *hoechste_zeit_us_ - neubeginn_ruecksprung_us) {
    // Everything is measured afresh from this keyframe on; a skip for the old encoder ends.
    bester_us_ = abstand;
    ab_zeit_us_.reset();
    hoechste_zeit_us_ = zeit;
    ab_folge_ = folge;
    rueckstand_us_ = 0;
    return Urteil::Neubeginn;
  }
  if (ab_zeit_us_) {
    if (!keyframe || (zeit < *ab_zeit_us_ && jetzt - seit_ < aufhol_frist)) return Urteil::Verwerfen;
    ab_zeit_us_.reset();
    bester_us_ = abstand;  // measured afresh from this keyframe on
    hoechste_zeit_us_ = zeit;
    rueckstand_us_ = 0;
    return Urteil::Weiter;
  }
  if (!bester_us_ || abstand < *bester_us_) bester_us_ = abstand;
  rueckstand_us_ = abstand - *bester_us_;
  if (rueckstand_us_ > rueckstand_grenze_us) {
    ab_zeit_us_ = lokal - *bester_us_ - aufhol_spielraum_us;
    seit_ = jetzt;
    return Urteil::Rueckstand;
  }
  hoechste_zeit_us_ = std::max(hoechste_zeit_us_.value_or(zeit), zeit);
  return Urteil::Weiter;
}

Kamerabremse::Urteil Kamerabremse::pruefe(bool keyframe, size_t bytes, std::chrono::steady_clock::time_point jetzt) {
  if (gefuellt_) {
    const double s = std::chrono::duration<double>(jetzt - *gefuellt_).count();
    if (s > 0) guthaben_ = std::min<double>(vorrat, guthaben_ + s * bytes_je_s);
  }
  gefuellt_ = jetzt;
  if (luecke_ && !keyframe) return Urteil::Weg;
  if (static_cast<double>(bytes) > guthaben_) {
    luecke_ = true;
    return Urteil::Weg;
  }
  guthaben_ -= static_cast<double>(bytes);
  if (!keyframe) return Urteil::Weiter;
  luecke_ = false;
  const bool neu = std::exchange(neubeginn_offen_, false);
  if (!neu && letzter_schluessel_ && jetzt - *letzter_schluessel_ < schluessel_abstand) return Urteil::OhneSchluessel;
  letzter_schluessel_ = jetzt;
  return Urteil::Weiter;
}

void Kamerabremse::neubeginn(std::chrono::steady_clock::time_point jetzt) {
  if (letzter_neubeginn_ && jetzt - *letzter_neubeginn_ < schluessel_abstand) return;
  letzter_neubeginn_ = jetzt;
  neubeginn_offen_ = true;
}

namespace {
// A distributor of one side: its shared part with the role, the id and the reader cap.
Verteilung neue_verteilung(bool gastgeber, uint16_t id, size_t max_leser) {
  Verteilung v;
  v.g = std::make_shared<Gemeinsam>();
  v.g->gastgeber = gastgeber;
  v.g->id = id;
  v.g->max_leser = max_leser;
  return v;
}
}  // namespace

Empfangsgriff starte_empfang(Gastgeberempfang e) {
  Verteilung v = neue_verteilung(true, e.gast_id, max_leser_beim_gastgeber);
  v.weiterleitung = std::move(e.weiterleitung);
  v.buehne = std::move(e.buehne);
  v.steuerung = std::move(e.steuerung);
  v.statistik = std::move(e.statistik);
  v.kamera_an = std::move(e.kamera_an);
  return starte(std::move(e.verbindung), std::move(v));
}

Empfangsgriff starte_empfang(Gastempfang e) {
  Verteilung v = neue_verteilung(false, e.eigene_id, min_leser_beim_gast);
  v.g->quellen = std::move(e.quellen);
  v.buehne = std::move(e.buehne);
  v.bilder = std::move(e.bilder);
  v.abgleich = std::move(e.abgleich);
  v.startzeit = e.startzeit;
  v.steuerung = std::move(e.steuerung);
  v.statistik = std::move(e.statistik);
  v.kamera_an = std::move(e.kamera_an);
  return starte(std::move(e.verbindung), std::move(v));
}

}  // namespace kivra
