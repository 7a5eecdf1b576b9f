// The Mainline DHT node. One thread owns the libtorrent session and makes every call on it; the
// public methods only queue commands, so no lock is ever held while libtorrent's thread is waited for.

#include <kivra_p2p/dht.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <kivra_laufzeit/faden.hpp>
#include <kivra_laufzeit/protokoll.hpp>

#include "dht_eintrag.hpp"
#include "dht_pruefung.hpp"
#include "dht_sitzung.hpp"

namespace kivra_p2p {

namespace {

namespace log = kivra_laufzeit::protokoll;
using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::fehler;
using Uhr = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view dht_ziel = "kivra_p2p::dht";
// After the first valid answer, wait this long for a newer one from the other nodes asked in the
// same round before answering: a node that missed the last put still holds an older record.
constexpr auto nachfrist = 250ms;
// A lookup that ended without a record is tried again while its caller still waits, so a node that
// is still joining the swarm does not report "nothing" at once.
constexpr auto neuversuch_suche = 1s;
// A put that reached no node is tried again soon, then less often, up to the refresh interval.
constexpr auto erster_neuversuch_put = 2s;
// libtorrent reports every put; one without a report after this long counts as lost.
constexpr auto put_verloren_nach = 60s;
// A lookup older than this is started afresh when a caller asks again.
constexpr auto suche_veraltet_nach = 30s;

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct KnotenHinzu {
  asio::ip::udp::endpoint knoten;
};
struct Put {
  Schluesselpaar unterzeichner;
  KnotenId schluessel;
  std::string wert;
};
struct Get {
  KnotenId id;
  Uhr::time_point frist_ende;
  std::function<void(std::optional<Knotenadresse>)> fertig;
};
using Befehl = std::variant<KnotenHinzu, Put, Get>;

// One record this node keeps in the DHT.
struct Eigener {
  Schluesselpaar unterzeichner;
  std::string wert;
  int64_t letzte_seq = 0;
  Uhr::time_point naechster_put{};
  bool unterwegs = false;
  bool erneut = false;  // changed while a put was under way: put again when it reports
  Uhr::time_point unterwegs_seit{};
  Uhr::duration neuversuch = erster_neuversuch_put;
};

struct Wartender {
  Uhr::time_point frist_ende;
  std::function<void(std::optional<Knotenadresse>)> fertig;
};

// One lookup of an id, shared by every caller that waits for it.
struct Suche {
  std::vector<Wartender> wartende;
  bool laeuft = false;
  Uhr::time_point gestartet{};
  Uhr::time_point neustart_ab{};
  std::optional<Knotenadresse> bestes;
  int64_t bestes_seq = -1;
  std::optional<Uhr::time_point> antwort_ab;
  bool unlesbar_gemeldet = false;
};

using Rueckruf = std::pair<std::function<void(std::optional<Knotenadresse>)>, std::optional<Knotenadresse>>;

}  // namespace

struct Dht::Innen {
  std::unique_ptr<dht_intern::Sitzung> sitzung;
  uint16_t port = 0;
  std::chrono::milliseconds auffrischen_alle{};

  std::mutex sperre;
  std::condition_variable wecker;
  bool halt = false;
  bool meldungen = false;       // libtorrent has alerts waiting
  std::vector<Befehl> befehle;  // queued by the public methods
  std::mutex faden_sperre;      // around join and detach, so two beende calls do not both join
  std::thread faden;
  std::thread::id faden_id;  // set once at start

  // Owned by the thread alone.
  std::map<KnotenId, Eigener> eigene;
  std::map<KnotenId, Suche> suchen;
  std::vector<Rueckruf> rueckrufe;

  void schleife();
  void fuehre_aus(Befehl& b, Uhr::time_point jetzt);
  void starte_put(const KnotenId& schluessel, Eigener& e, Uhr::time_point jetzt);
  void starte_get(const KnotenId& id, Suche& s, Uhr::time_point jetzt);
  void verarbeite(dht_intern::PutMeldung& p, Uhr::time_point jetzt);
  void verarbeite(dht_intern::ItemMeldung& m, Uhr::time_point jetzt);
  void pruefe_termine(Uhr::time_point jetzt);
  Uhr::time_point naechster_termin(Uhr::time_point jetzt) const;
  void antworte_allen(Suche& s, const std::optional<Knotenadresse>& antwort);
  void rufe_zurueck();
  void stell_ein(Befehl b);
};

void Dht::Innen::stell_ein(Befehl b) {
  {
    std::lock_guard l(sperre);
    if (!halt) {
      befehle.push_back(std::move(b));
      wecker.notify_one();
      return;
    }
  }
  // Ended already: a waiting caller still gets its answer.
  if (auto* g = std::get_if<Get>(&b)) g->fertig(std::nullopt);
}

void Dht::Innen::schleife() {
  kivra_laufzeit::benenne_faden("kivra-dht");
  std::vector<Befehl> neu;
  while (true) {
    auto termin = naechster_termin(Uhr::now());
    {
      std::unique_lock l(sperre);
      wecker.wait_until(l, termin, [&] { return halt || meldungen || !befehle.empty(); });
      neu.swap(befehle);
      meldungen = false;
      if (halt) break;
    }
    auto jetzt = Uhr::now();
    for (auto& b : neu) fuehre_aus(b, jetzt);
    neu.clear();
    auto meldungen_jetzt = sitzung->hole_meldungen();
    jetzt = Uhr::now();
    for (auto& m : meldungen_jetzt) std::visit([&](auto& x) { verarbeite(x, jetzt); }, m);
    pruefe_termine(Uhr::now());
    rufe_zurueck();
  }
  // Ended: every caller still waiting gets its answer, then the socket closes.
  for (auto& b : neu)
    if (auto* g = std::get_if<Get>(&b)) rueckrufe.emplace_back(std::move(g->fertig), std::nullopt);
  for (auto& [id, s] : suchen) antworte_allen(s, std::nullopt);
  suchen.clear();
  rufe_zurueck();
  sitzung.reset();  // closes the socket; waits for libtorrent's network thread
  log::info(dht_ziel, "DHT-Knoten beendet", {{"port", port}});
}

void Dht::Innen::rufe_zurueck() {
  auto liste = std::move(rueckrufe);
  rueckrufe.clear();
  for (auto& [f, antwort] : liste) {
    // A caller's exception must not end the thread that every other lookup depends on.
    try {
      f(std::move(antwort));
    } catch (const std::exception& e) {
      log::warn(dht_ziel, "Rückruf der DHT-Suche warf", {{"fehler", e.what()}});
    }
  }
}

void Dht::Innen::fuehre_aus(Befehl& b, Uhr::time_point jetzt) {
  if (auto* k = std::get_if<KnotenHinzu>(&b)) {
    sitzung->fuege_knoten_hinzu(k->knoten.address().to_string(), k->knoten.port());
  } else if (auto* p = std::get_if<Put>(&b)) {
    auto& e = eigene[p->schluessel];
    e.unterzeichner = p->unterzeichner;
    e.wert = std::move(p->wert);
    e.neuversuch = erster_neuversuch_put;
    if (e.unterwegs) e.erneut = true;
    else starte_put(p->schluessel, e, jetzt);
  } else if (auto* g = std::get_if<Get>(&b)) {
    if (!ist_gueltiger_schluessel(g->id)) {
      rueckrufe.emplace_back(std::move(g->fertig), std::nullopt);
      return;
    }
    auto& s = suchen[g->id];
    s.wartende.push_back({g->frist_ende, std::move(g->fertig)});
    if (s.laeuft && jetzt - s.gestartet > suche_veraltet_nach) {
      s.bestes.reset();
      s.bestes_seq = -1;
      s.antwort_ab.reset();
      s.laeuft = false;
    }
    if (!s.laeuft) starte_get(g->id, s, jetzt);
  }
}

void Dht::Innen::starte_put(const KnotenId& schluessel, Eigener& e, Uhr::time_point jetzt) {
  // Time-based, so a device that starts again under the same key never goes back; raised past the
  // last one, as a put with an equal seq is silently ignored.
  int64_t seq = std::max(unix_ms(), e.letzte_seq + 1);
  e.letzte_seq = seq;
  e.unterwegs = true;
  e.erneut = false;
  e.unterwegs_seit = jetzt;
  auto unterzeichner = [s = e.unterzeichner](std::string_view text) {
    return s.signiere(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  sitzung->put(schluessel, dht_intern::salz, e.wert, seq, std::move(unterzeichner));
}

void Dht::Innen::starte_get(const KnotenId& id, Suche& s, Uhr::time_point jetzt) {
  s.laeuft = true;
  s.gestartet = jetzt;
  sitzung->get(id, dht_intern::salz);
}

void Dht::Innen::verarbeite(dht_intern::PutMeldung& p, Uhr::time_point jetzt) {
  auto it = eigene.find(p.schluessel);
  if (it == eigene.end() || p.salt != dht_intern::salz) return;
  auto& e = it->second;
  e.unterwegs = false;
  e.letzte_seq = std::max(e.letzte_seq, p.seq);
  if (p.erfolge > 0) {
    log::debug(dht_ziel, "DHT-Eintrag veröffentlicht",
               {{"id", als_hex(p.schluessel)}, {"seq", p.seq}, {"knoten", p.erfolge}});
    e.neuversuch = erster_neuversuch_put;
    e.naechster_put = jetzt + auffrischen_alle;
  } else {
    log::debug(dht_ziel, "DHT-Eintrag erreichte keinen Knoten", {{"id", als_hex(p.schluessel)}, {"seq", p.seq}});
    e.naechster_put = jetzt + std::min<Uhr::duration>(e.neuversuch, auffrischen_alle);
    e.neuversuch = std::min<Uhr::duration>(e.neuversuch * 2, auffrischen_alle);
  }
  if (e.erneut) starte_put(p.schluessel, e, jetzt);
}

void Dht::Innen::verarbeite(dht_intern::ItemMeldung& m, Uhr::time_point jetzt) {
  auto it = suchen.find(m.schluessel);
  if (it == suchen.end() || m.salt != dht_intern::salz) return;
  auto& s = it->second;
  if (m.wert) {
    // The signature is checked, and key and salt match the id asked for; the value is anyone's.
    auto eintrag = dht_intern::lies_eintrag(*m.wert, m.schluessel);
    if (!eintrag) {
      if (!s.unlesbar_gemeldet)
        log::warn(dht_ziel, "DHT-Eintrag unlesbar", {{"id", als_hex(m.schluessel)}, {"seq", m.seq}});
      s.unlesbar_gemeldet = true;
    } else if (m.seq > s.bestes_seq) {
      s.bestes = std::move(eintrag);
      s.bestes_seq = m.seq;
      if (!s.antwort_ab) s.antwort_ab = jetzt + nachfrist;
    }
  }
  if (m.endgueltig) {
    s.laeuft = false;
    if (s.bestes) antworte_allen(s, s.bestes);
    else s.neustart_ab = jetzt + neuversuch_suche;
  }
}

void Dht::Innen::antworte_allen(Suche& s, const std::optional<Knotenadresse>& antwort) {
  for (auto& w : s.wartende) rueckrufe.emplace_back(std::move(w.fertig), antwort);
  s.wartende.clear();
}

void Dht::Innen::pruefe_termine(Uhr::time_point jetzt) {
  for (auto& [id, e] : eigene) {
    if (e.unterwegs && jetzt - e.unterwegs_seit > put_verloren_nach) e.unterwegs = false;
    if (!e.unterwegs && jetzt >= e.naechster_put) starte_put(id, e, jetzt);
  }
  for (auto it = suchen.begin(); it != suchen.end();) {
    auto& s = it->second;
    if (s.bestes && s.antwort_ab && jetzt >= *s.antwort_ab) antworte_allen(s, s.bestes);
    auto& w = s.wartende;
    for (auto wi = w.begin(); wi != w.end();) {
      if (jetzt >= wi->frist_ende) {
        rueckrufe.emplace_back(std::move(wi->fertig), s.bestes);
        wi = w.erase(wi);
      } else {
        ++wi;
      }
    }
    if (!w.empty() && !s.laeuft && jetzt >= s.neustart_ab) starte_get(it->first, s, jetzt);
    // Kept while libtorrent still works on it, so its answers are not taken for a new lookup's.
    bool vorbei = !s.laeuft || jetzt - s.gestartet > 2 * suche_veraltet_nach;
    if (w.empty() && vorbei) it = suchen.erase(it);
    else ++it;
  }
}

Uhr::time_point Dht::Innen::naechster_termin(Uhr::time_point jetzt) const {
  auto t = jetzt + 1s;
  for (auto& [id, e] : eigene) t = std::min(t, e.unterwegs ? e.unterwegs_seit + put_verloren_nach : e.naechster_put);
  for (auto& [id, s] : suchen) {
    if (s.antwort_ab && !s.wartende.empty()) t = std::min(t, *s.antwort_ab);
    for (auto& w : s.wartende) t = std::min(t, w.frist_ende);
    if (!s.laeuft && !s.wartende.empty()) t = std::min(t, s.neustart_ab);
  }
  return t;
}

namespace {

bool ist_eigener_schwarm(const DhtEinstellungen& e, const asio::ip::address& ip) {
  if (e.eigener_schwarm) return *e.eigener_schwarm;
  return ip.is_loopback() || e.bootstrap != oeffentliche_dht_router();
}

}  // namespace

Dht::Dht(std::shared_ptr<Innen> innen) : innen_(std::move(innen)) {}

Dht::~Dht() { beende(); }

Ergebnis<std::shared_ptr<Dht>> Dht::starte(std::vector<std::string> bootstrap, std::string bind_ip) {
  DhtEinstellungen e;
  e.bootstrap = std::move(bootstrap);
  e.bind_ip = std::move(bind_ip);
  return starte_mit(std::move(e));
}

Ergebnis<std::shared_ptr<Dht>> Dht::starte_mit(DhtEinstellungen einstellungen) {
  std::error_code ec;
  auto ip = asio::ip::make_address(einstellungen.bind_ip, ec);
  if (ec) return fehler(fmt::format("DHT-Knoten: \"{}\" ist keine IP-Adresse", einstellungen.bind_ip));
  dht_intern::Sitzungseinstellung se;
  se.schnittstelle = ip.is_v6() ? fmt::format("[{}]:0", ip.to_string()) : fmt::format("{}:0", ip.to_string());
  for (auto& b : einstellungen.bootstrap) se.router += (se.router.empty() ? "" : ",") + b;
  se.eigener_schwarm = ist_eigener_schwarm(einstellungen, ip);
  auto sitzung = dht_intern::Sitzung::starte(se);
  if (!sitzung) return fehler(std::move(sitzung.error()).mit_kontext("DHT-Knoten startet nicht"));
  auto innen = std::make_shared<Innen>();
  innen->auffrischen_alle = std::max(einstellungen.auffrischen_alle, std::chrono::milliseconds(100));
  innen->sitzung = std::move(*sitzung);
  innen->port = innen->sitzung->port();
  std::weak_ptr<Innen> schwach = innen;
  innen->sitzung->bei_meldung([schwach] {
    // libtorrent's thread: only a flag and a wake-up.
    if (auto i = schwach.lock()) {
      std::lock_guard l(i->sperre);
      i->meldungen = true;
      i->wecker.notify_one();
    }
  });
  // The thread holds the state too, so a callback that drops the last handle does not pull it away.
  innen->faden = std::thread([innen] { innen->schleife(); });
  innen->faden_id = innen->faden.get_id();
  log::info(dht_ziel, "DHT-Knoten gestartet",
            {{"port", innen->port}, {"adresse", einstellungen.bind_ip}, {"router", einstellungen.bootstrap.size()}});
  return std::shared_ptr<Dht>(new Dht(std::move(innen)));
}

uint16_t Dht::port() const { return innen_->port; }

void Dht::fuege_knoten_hinzu(const asio::ip::udp::endpoint& knoten) { innen_->stell_ein(KnotenHinzu{knoten}); }

void Dht::veroeffentliche(const Schluesselpaar& s, const Knotenadresse& a) {
  size_t weggelassen = 0;
  auto wert = dht_intern::kodiere_eintrag(a, &weggelassen);
  if (weggelassen)
    log::warn(dht_ziel, "DHT-Eintrag gekürzt", {{"id", als_hex(s.oeffentlich)}, {"weggelassen", weggelassen}});
  innen_->stell_ein(Put{s, s.oeffentlich, std::move(wert)});
}

void DhtPruefzugang::veroeffentliche_roh(Dht& d, const Schluesselpaar& unterzeichner, const KnotenId& schluessel,
                                         std::string wert) {
  d.innen_->stell_ein(Put{unterzeichner, schluessel, std::move(wert)});
}

void Dht::loese_auf(const KnotenId& id, std::chrono::milliseconds frist,
                    std::function<void(std::optional<Knotenadresse>)> fertig) {
  innen_->stell_ein(Get{id, Uhr::now() + frist, std::move(fertig)});
}

void Dht::beende() {
  auto& i = *innen_;
  {
    std::lock_guard l(i.sperre);
    i.halt = true;
    i.wecker.notify_one();
  }
  if (std::this_thread::get_id() == i.faden_id) {
    // Called from a callback: the thread ends after it returns and frees the rest. When another
    // caller is joining right now, that join completes once the callback returns.
    std::unique_lock l(i.faden_sperre, std::try_to_lock);
    if (l && i.faden.joinable()) i.faden.detach();
    return;
  }
  std::lock_guard l(i.faden_sperre);
  if (i.faden.joinable()) i.faden.join();
}

std::vector<std::string> oeffentliche_dht_router() {
  return {"router.bittorrent.com:6881", "dht.transmissionbt.com:6881", "router.utorrent.com:6881"};
}

std::vector<std::string> dht_bootstrap_aus_umgebung() {
  const char* wert = std::getenv("KIVRA_DHT_BOOTSTRAP");
  if (!wert) return oeffentliche_dht_router();
  std::vector<std::string> liste;
  std::string_view rest(wert);
  while (!rest.empty()) {
    auto komma = rest.find(',');
    auto teil = rest.substr(0, komma);
    while (!teil.empty() && (teil.front() == ' ' || teil.front() == '\t')) teil.remove_prefix(1);
    while (!teil.empty() && (teil.back() == ' ' || teil.back() == '\t')) teil.remove_suffix(1);
    if (!teil.empty()) liste.emplace_back(teil);
    if (komma == std::string_view::npos) break;
    rest.remove_prefix(komma + 1);
  }
  return liste;
}

}  // namespace kivra_p2p
