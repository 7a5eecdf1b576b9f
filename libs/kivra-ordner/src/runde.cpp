#include "kivra_ordner/runde.hpp"

#include <cerrno>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <kivra_blobs/sammlung.hpp>
#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/faden.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>
#include <kivra_ordner/holen.hpp>
#include <kivra_ordner/uebernahme.hpp>
#include <kivra_ordner/zugang.hpp>
#include <kivra_ordner/zustand.hpp>

namespace kivra_ordner {

namespace fs = std::filesystem;
namespace log = kivra_laufzeit::protokoll;
using kivra_laufzeit::Aufgabe;
using kivra_laufzeit::fehler;

namespace {

constexpr std::string_view runde_ziel = "kivra_ordner";
constexpr size_t lese_faeden = 3;  // besides the calling one
constexpr uint64_t max_namenslaenge = 1024;

bool ist_rest(const std::string& name) {
  using kivra_core::temp_praefix;
  if (name.size() != temp_praefix.size() + kivra_core::temp_hexstellen || !name.starts_with(temp_praefix)) return false;
  for (char c : std::string_view(name).substr(temp_praefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A write that was cut off (the process was killed during an export) leaves its temporary file
// beside the target; nothing else makes files of that name.
void raeume_reste(const fs::path& ordner) {
  std::error_code ec;
  fs::recursive_directory_iterator it(ordner, fs::directory_options::skip_permission_denied, ec), ende;
  for (; !ec && it != ende; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    if (ist_rest(it->path().filename().string())) fs::remove(it->path(), e2);
  }
}

}  // namespace

Ergebnis<Eingelesen> lies_ein(kivra_blobs::Ablage& ablage, Fundliste liste, const Fundliste& frueher) {
  // The files to read are read by a few threads at once (many small files cost open and close
  // more than bytes); what was read is then taken in the folder's order.
  std::vector<Fundliste::value_type*> zu_lesen;
  for (auto& eintrag : liste) {
    auto f = frueher.find(eintrag.first);
    if (f == frueher.end() || f->second.groesse != eintrag.second.groesse ||
        f->second.geaendert != eintrag.second.geaendert)
      zu_lesen.push_back(&eintrag);
  }
  std::vector<std::optional<Ergebnis<kivra_blobs::Gespeichert>>> gelesen(zu_lesen.size());
  {
    std::atomic<size_t> naechster{0};
    auto arbeit = [&] {
      for (size_t i; (i = naechster++) < zu_lesen.size();)
        gelesen[i] = ablage.importiere(zu_lesen[i]->second.voller_pfad);
    };
    size_t faeden = std::min<size_t>(lese_faeden, zu_lesen.size() / 32);
    std::vector<std::thread> helfer;
    try {
      for (size_t i = 0; i < faeden; ++i)
        helfer.emplace_back([&] {
          kivra_laufzeit::benenne_faden("kivra-einlesen");
          arbeit();
        });
    } catch (const std::system_error& e) {
      // the calling thread reads what the missing helpers would have read
      log::warn(runde_ziel, "Ordner: Hilfsfaden zum Einlesen nicht gestartet", {{"grund", e.what()}});
    }
    arbeit();
    for (auto& t : helfer) t.join();
  }
  Eingelesen e;
  size_t naechstes = 0;
  for (auto& [pfad, g] : liste) {
    if (naechstes == zu_lesen.size() || zu_lesen[naechstes]->first != pfad) {
      g.hash = frueher.at(pfad).hash;
      e.neu.emplace(pfad, std::move(g));
      continue;
    }
    auto& r = *gelesen[naechstes++];
    if (!r) {
      int fd = ::open(g.voller_pfad.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno != ENOENT) log::warn(runde_ziel, "Ordner: Datei nicht lesbar, bleibt aus", {{"pfad", pfad}});
        continue;
      }
      ::close(fd);
      return fehler(std::move(r.error()).mit_kontext("Datei liess sich nicht einlesen"));
    }
    // The size and time are the scan's, taken before the read: a file written meanwhile would be
    // published as whatever the read happened to see. It waits for the next round instead.
    struct stat st {};
    if (::lstat(g.voller_pfad.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != g.groesse || aenderungszeit(st) != g.geaendert) {
      log::debug(runde_ziel, "Ordner: Datei ändert sich gerade, später nochmals", {{"pfad", pfad}});
      if (auto f = frueher.find(pfad); f != frueher.end()) e.neu.emplace(pfad, f->second);
      continue;
    }
    g.hash = r->hash;
    e.marken.push_back(std::move(r->marke));
    e.neu.emplace(pfad, std::move(g));
  }
  e.unveraendert = e.neu.size() == frueher.size();
  for (auto it = e.neu.begin(); e.unveraendert && it != e.neu.end(); ++it) {
    auto f = frueher.find(it->first);
    e.unveraendert = f != frueher.end() && f->second.hash == it->second.hash;
  }
  return e;
}

namespace {

struct Gespeichert {
  Inhaltshash wurzel{};
  Inhaltshash namen{};
  std::vector<kivra_blobs::Marke> marken;
};

Ergebnis<Gespeichert> speichere_sammlung(kivra_blobs::Ablage& ablage, const std::vector<std::string>& namen,
                                         const std::vector<Inhaltshash>& hashes) {
  auto blob = kivra_blobs::baue_namensblob(namen);
  auto n = ablage.speichere(blob, kivra_blobs::Format::Raw);
  if (!n) return fehler(std::move(n.error()).mit_kontext("Sammlung nicht gespeichert"));
  auto folge = baue_hashfolge(n->hash, hashes);
  auto w = ablage.speichere(folge, kivra_blobs::Format::HashSeq);
  if (!w) return fehler(std::move(w.error()).mit_kontext("Sammlung nicht gespeichert"));
  Gespeichert s{w->hash, n->hash, {}};
  s.marken.push_back(std::move(n->marke));
  s.marken.push_back(std::move(w->marke));
  return s;
}

// The publishing phase.
Aufgabe<Ergebnis<void>> veroeffentliche(std::shared_ptr<OrdnerDienst> d, fs::path ordner) {
  Fundliste frueher;
  bool raeumen = false;
  {
    auto g = d->sperre();
    frueher = d->lage.veroeffentlicht;
    raeumen = !d->lage.reste_geraeumt;
  }
  auto suche = [ordner, raeumen] {
    if (raeumen) raeume_reste(ordner);
    return durchsuche_ordner(ordner);
  };
  Ergebnis<Fundliste> liste = fehler("");
  try {
    liste = co_await kivra_laufzeit::blockierend(std::move(suche));
  } catch (const std::exception& e) {
    co_return fehler(e.what());
  }
  if (!liste) co_return fehler(std::move(liste.error()));
  log::debug(runde_ziel, "Ordner: durchsucht", {{"dateien", liste->size()}});
  if (raeumen) {
    auto g = d->sperre();
    if (d->lage.gewaehlt == ordner) d->lage.reste_geraeumt = true;
  }

  auto ablage = d->ablage;
  // Everything the blocking threads use is their own: a runtime that is shut down leaves them to
  // finish after this frame is gone.
  auto einlesen = [ablage, l = std::move(*liste), f = std::move(frueher)]() mutable {
    return lies_ein(*ablage, std::move(l), f);
  };
  Ergebnis<Eingelesen> ein = fehler("");
  try {
    ein = co_await kivra_laufzeit::blockierend(std::move(einlesen));
  } catch (const std::exception& e) {
    co_return fehler(e.what());
  }
  if (!ein) co_return fehler(std::move(ein.error()));
  log::debug(runde_ziel, "Ordner: eingelesen", {{"neu", ein->marken.size()}});
  {
    auto g = d->sperre();
    if (ein->unveraendert && d->lage.eigenes_angebot) {
      // The same content, but a file may carry a new size or time (touched, or written with the
      // same bytes): without them every round reads it again, and an update from a member to it
      // waits as if it had been edited here.
      if (d->lage.gewaehlt == ordner) d->lage.veroeffentlicht = std::move(ein->neu);
      co_return Ergebnis<void>{};
    }
  }

  std::vector<std::string> namen;
  std::vector<Inhaltshash> hashes;
  namen.reserve(ein->neu.size());
  hashes.reserve(ein->neu.size());
  for (auto& [pfad, g] : ein->neu) {
    namen.push_back(pfad);
    hashes.push_back(g.hash);
  }
  auto speichern = [ablage, namen = std::move(namen), hashes = std::move(hashes)] {
    return speichere_sammlung(*ablage, namen, hashes);
  };
  Ergebnis<Gespeichert> s = fehler("");
  try {
    s = co_await kivra_laufzeit::blockierend(std::move(speichern));
  } catch (const std::exception& e) {
    co_return fehler(Fehler(e.what()).mit_kontext("Sammlung nicht gespeichert"));
  }
  if (!s) co_return fehler(std::move(s.error()));

  size_t dateien = 0;
  Pfadeintraege zu_sichern;
  bool vormerkung_erledigt = false;
  // the tags of the collection published before, dropped off the lock
  std::map<Inhaltshash, kivra_blobs::Marke> alte_marken;
  {
    auto g = d->sperre();
    auto& l = d->lage;
    // switched while we scanned: this content belongs to another folder's state
    if (l.gewaehlt != ordner) co_return Ergebnis<void>{};
    std::map<std::string, Inhaltshash> liste_hashes;
    for (auto& [pfad, gef] : ein->neu) liste_hashes.emplace(pfad, gef.hash);
    // Tags of this collection and nothing more: what earlier versions held may leave the store.
    std::map<Inhaltshash, kivra_blobs::Marke> marken;
    for (auto& m : ein->marken) marken.insert_or_assign(m.hash(), std::move(m));
    for (auto& m : s->marken) marken.insert_or_assign(m.hash(), std::move(m));
    for (auto& [pfad, h] : liste_hashes) {
      if (marken.contains(h)) continue;
      auto alt = l.marken.find(h);
      marken.emplace(h, alt != l.marken.end() ? std::move(alt->second) : ablage->markiere(h));
    }
    alte_marken = std::exchange(l.marken, std::move(marken));
    // Files an interrupted run put in place and did not record: still with exactly the content it
    // wrote, they are recorded as that run would have.
    for (auto& v : l.vorgemerkt) {
      auto it = liste_hashes.find(v.ziel);
      if (it == liste_hashes.end() || it->second != v.hash) continue;
      kivra_core::merke_fassung(l.pfade, v.pfad, v.hash, v.geteilt);
      if (v.ziel != v.pfad) kivra_core::merke_fassung(l.pfade, v.ziel, v.hash, true);
    }
    vormerkung_erledigt = !l.vorgemerkt.empty();
    l.vorgemerkt.clear();
    kivra_core::merke_bekannte(l.pfade, liste_hashes);
    zu_sichern = l.pfade;
    l.dateien = ein->neu.size();
    l.freigegeben.clear();
    l.freigegeben.insert(s->wurzel);
    l.freigegeben.insert(s->namen);
    for (auto& [pfad, h] : liste_hashes) l.freigegeben.insert(h);
    l.veroeffentlicht = std::move(ein->neu);
    l.eigenes_angebot = s->wurzel;
    dateien = l.veroeffentlicht.size();
  }
  log::info(runde_ziel, "Ordner angeboten", {{"dateien", dateien}});
  if (d->bei_angebot) d->bei_angebot(s->wurzel);
  d->melde_stand();
  // The known versions are written after the offer went out, off the lock: the offer waits for
  // no fsync. The round goes on only once they are written, so no later write of this state
  // overtakes this one; a crash before it only has the next scan learn them again.
  alte_marken.clear();
  auto sichern = [z = std::move(zu_sichern), datenordner = d->datenordner, ordner, vormerkung_erledigt] {
    speichere_zustand(z, datenordner, ordner);
    if (vormerkung_erledigt) loesche_stapel(datenordner, ordner);
  };
  try {
    co_await kivra_laufzeit::blockierend(std::move(sichern));
  } catch (const std::exception& e) {
    co_return fehler(Fehler(e.what()).mit_kontext("Zustand nicht gespeichert"));
  }
  co_return Ergebnis<void>{};
}

// The empty blob is never transferred nor necessarily stored: its bytes are known.
Ergebnis<std::vector<uint8_t>> lies_blob(kivra_blobs::Ablage& ablage, const Inhaltshash& hash, uint64_t hoechstens) {
  if (hash == kivra_blobs::blake3({})) return std::vector<uint8_t>{};
  return ablage.lies(hash, hoechstens);
}

Aufgabe<Ergebnis<std::map<std::string, Inhaltshash>>> lies_sammlung_von(std::shared_ptr<OrdnerDienst> d,
                                                                        GeraeteId geraet, Inhaltshash angebot) {
  // held while read: a cleaning of the store beside this round must not take them meanwhile
  auto wurzel_marke = d->ablage->markiere(angebot);
  Holauftrag wurzel_auftrag{{geraet}, d, 0, angebot, hoechste_wurzel()};
  if (auto r = co_await beschaffe_von_mitgliedern(std::move(wurzel_auftrag)); !r) {
    // a root above the limit is refused by its announced size, before any of it is stored
    if (kivra_blobs::ist_zu_gross(r.error())) co_return fehler("Sammlung zu gross");
    co_return fehler(std::move(r.error()));
  }
  auto wurzel_bytes = lies_blob(*d->ablage, angebot, hoechste_wurzel());
  if (!wurzel_bytes) co_return fehler(std::move(wurzel_bytes.error()));
  auto folge = kivra_blobs::lies_hashfolge(*wurzel_bytes);
  if (!folge) co_return fehler(std::move(folge.error()));
  if (folge->empty()) co_return fehler("Sammlung ohne Namen");
  const uint64_t eintraege = folge->size() - 1;
  if (eintraege > MAX_SAMMLUNG) co_return fehler("Sammlung zu gross");

  auto namen_marke = d->ablage->markiere((*folge)[0]);
  Holauftrag namen_auftrag{{geraet}, d, 0, (*folge)[0], hoechste_namensliste(eintraege)};
  if (auto r = co_await beschaffe_von_mitgliedern(std::move(namen_auftrag)); !r) co_return fehler(std::move(r.error()));
  auto namen = lies_blob(*d->ablage, (*folge)[0], hoechste_namensliste(eintraege));
  if (!namen) co_return fehler(std::move(namen.error()));
  // The count on the wire decides what the decoder reserves: a count above the root's entries
  // can never match, so it is refused before anything is reserved for it.
  if (namen->size() > kivra_blobs::sammlung_kopf.size()) {
    auto zahl = kivra_blobs::lies_varint(std::span(*namen).subspan(kivra_blobs::sammlung_kopf.size()));
    if (zahl && zahl->wert > eintraege) co_return fehler("names and links length mismatch");
  }
  auto liste = kivra_blobs::lies_sammlung(*folge, *namen);
  if (!liste) co_return fehler(std::move(liste.error()));
  if (liste->size() > MAX_SAMMLUNG) co_return fehler("Sammlung zu gross");
  std::map<std::string, Inhaltshash> inhalt;
  for (auto& [pfad, h] : *liste) inhalt.insert_or_assign(std::move(pfad), h);
  co_return inhalt;
}

Aufgabe<void> lies_mitglieder(std::shared_ptr<OrdnerDienst> d) {
  std::vector<uint16_t> ids;
  std::vector<GeraeteId> geraete;
  {
    auto g = d->sperre();
    for (auto& [id, m] : d->lage.mitglieder) {
      ids.push_back(id);
      geraete.push_back(m.geraet);
    }
  }
  // connections to devices that no longer offer a folder are of no further use
  if (d->verbindungen) d->verbindungen->behalte_nur(geraete);
  for (uint16_t id : ids) {
    GeraeteId geraet{};
    Inhaltshash angebot{};
    {
      auto g = d->sperre();
      auto it = d->lage.mitglieder.find(id);
      if (it == d->lage.mitglieder.end() || it->second.inhalt) continue;
      geraet = it->second.geraet;
      angebot = it->second.angebot;
    }
    auto inhalt = co_await lies_sammlung_von(d, geraet, angebot);
    if (!inhalt) {
      log::info(runde_ziel, fmt::format("Ordner: Sammlung von {} noch nicht lesbar: {:#}", id, inhalt.error()));
      continue;
    }
    auto g = d->sperre();
    auto it = d->lage.mitglieder.find(id);
    if (it != d->lage.mitglieder.end() && it->second.angebot == angebot && it->second.geraet == geraet)
      it->second.inhalt = std::move(*inhalt);
  }
}

}  // namespace

std::vector<uint8_t> baue_hashfolge(const std::optional<Inhaltshash>& erste, std::span<const Inhaltshash> liste) {
  std::vector<uint8_t> aus;
  aus.reserve((liste.size() + (erste ? 1 : 0)) * 32);
  if (erste) aus.insert(aus.end(), erste->begin(), erste->end());
  for (auto& h : liste) aus.insert(aus.end(), h.begin(), h.end());
  return aus;
}

// One entry more than allowed still passes, so that it is refused by count with its own text.
uint64_t hoechste_wurzel() { return (MAX_SAMMLUNG + 2) * 32; }

uint64_t hoechste_namensliste(uint64_t eintraege) {
  // header, count, and per name a length of at most two bytes and the name
  return kivra_blobs::sammlung_kopf.size() + 10 + eintraege * (2 + max_namenslaenge);
}

Aufgabe<Anlass> warte_auf_runde(kivra_laufzeit::Stoppsignal wecker, std::chrono::steady_clock::duration pause) {
  auto r = co_await kivra_laufzeit::waehle(kivra_laufzeit::Frist(pause), wecker);
  co_return r.index() == 0 ? Anlass::Zeit : Anlass::Geweckt;
}

namespace {

// A round without the store's sync; false when it ended early with nothing to sync.
Aufgabe<Ergebnis<bool>> runde_ohne_sicherung(std::shared_ptr<OrdnerDienst> d) {
  fs::path ordner;
  {
    auto g = d->sperre();
    if (!d->lage.gewaehlt) co_return false;
    ordner = *d->lage.gewaehlt;
  }
  if (auto r = co_await veroeffentliche(d, ordner); !r) co_return std::unexpected(std::move(r.error()));
  co_await lies_mitglieder(d);
  co_await uebernimm_sammlung(d, ordner);
  co_return true;
}

// The blobs stored in a round are recorded as complete with one sync; a crash before that only
// makes them be fetched or read again. Then the store drops what no tag holds any more (content of
// earlier versions, partials nobody offers now; on the first round also what an earlier run left).
// Whatever a round stores or fetches is tagged before, so this may run beside the next round.
Aufgabe<void> sichere_speicher(std::shared_ptr<kivra_blobs::Ablage> ablage, std::weak_ptr<OrdnerDienst> schwach) {
  auto sichern = [ablage] {
    std::pair<Ergebnis<void>, Ergebnis<size_t>> r{ablage->sichere_gesammelte(), size_t{0}};
    r.second = ablage->raeume_auf_falls_noetig();
    return r;
  };
  std::pair<Ergebnis<void>, Ergebnis<size_t>> r{fehler(""), fehler("")};
  try {
    r = co_await kivra_laufzeit::blockierend(std::move(sichern));
  } catch (const std::exception& e) {
    r = {fehler(e.what()), fehler(e.what())};
  }
  auto d = schwach.lock();
  if (!d || d->beendet) co_return;
  if (!r.first) log::warn(runde_ziel, fmt::format("Ordner: Speicher nicht gesichert: {:#}", r.first.error()));
  if (!r.second) log::warn(runde_ziel, fmt::format("Ordner: Speicher nicht aufgeräumt: {:#}", r.second.error()));
}

}  // namespace

Aufgabe<Ergebnis<void>> gleiche_ordner_ab(std::shared_ptr<OrdnerDienst> d) {
  auto r = co_await runde_ohne_sicherung(d);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (*r) co_await sichere_speicher(d->ablage, d);
  co_return Ergebnis<void>{};
}

Aufgabe<void> synchronisiere(std::weak_ptr<OrdnerDienst> schwach, std::chrono::steady_clock::duration pause) {
  // The store's sync of a round runs beside the wait for the next round and the start of it, so
  // an offer that comes meanwhile is not held up by it. One at a time; the one of the last round
  // is waited for before this returns.
  std::optional<kivra_laufzeit::Vorhaben<void>> sicherung;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    kivra_laufzeit::Stoppsignal wecker;
    {
      auto d = schwach.lock();
      if (!d || d->beendet) break;
      auto r = co_await runde_ohne_sicherung(d);
      if (!r && !d->beendet) {
        log::warn(runde_ziel, fmt::format("Ordner: {:#}", r.error()));
        {
          auto g = d->sperre();
          d->lage.stoerung = fmt::format("{:#}", r.error());
        }
        d->melde_stand();
      }
      if (r && *r) {
        if (sicherung) co_await sicherung->ende();
        sicherung.emplace(ex, sichere_speicher(d->ablage, d));
      }
      wecker = d->wecker;
    }
    co_await warte_auf_runde(wecker, pause);
  }
  if (sicherung) co_await sicherung->ende();
}

}  // namespace kivra_ordner
