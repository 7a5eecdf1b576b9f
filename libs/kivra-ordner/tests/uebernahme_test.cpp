/*
 * Checks uebernimm_sammlung, the step that brings files offered by other members into the chosen
 * folder, together with the fetching beneath it. The tests set up the service's shared state lage
 * by hand, run the coroutine to its end on a private io_context, and then look at the folder, the
 * counters in lage, the saved state and the captured log. Two replaced C library functions let a
 * test provoke a missing rename feature or a failed thread start. The last tests call
 * beschaffe_blob directly, with connectors that fail, stall or serve from a second store.
 */
#include <kivra_ordner/uebernahme.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>

#include <asio.hpp>
#include <atomic>
#include <functional>

#include <kivra_blobs/blake3.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>
#include <kivra_ordner/holen.hpp>
#include <kivra_ordner/runde.hpp>
#include <kivra_ordner/zustand.hpp>
#include <kivra_p2p/identitaet.hpp>

#include "ordner_test_hilfe.hpp"

// Two calls of the C library are replaced in this test program (its own definitions come before
// the library's): renameat2 can act as on a file system without RENAME_NOREPLACE (NFS answers
// EINVAL), and pthread_create as in a process at its thread limit.
namespace {
std::atomic<bool> ohne_noreplace{false};
// Receives the target folder's descriptor and the name in it, so a test can create a file at the
// very moment before the rename is refused.
std::function<void(int, const char*)> vor_dem_ablegen;  // runs in place of such a rename
std::atomic<int> faeden_erlaubt{-1};                    // starts left before each fails; -1: no limit
// Thread starts made by a thread that sets this are neither counted nor refused; other threads
// still draw on faeden_erlaubt.
thread_local bool faeden_unbegrenzt = false;            // for the thread that runs the test's loop
}  // namespace

extern "C" int renameat2(int altfd, const char* alt, int neufd, const char* neu, unsigned int flags) noexcept {
  if (ohne_noreplace && (flags & RENAME_NOREPLACE)) {
    if (vor_dem_ablegen) vor_dem_ablegen(neufd, neu);
    // Set after the hook has run, because the calls inside the hook may change errno themselves.
    errno = EINVAL;
    return -1;
  }
  using Echt = int (*)(int, const char*, int, const char*, unsigned int);
  // RTLD_NEXT finds the library's definition behind this one; a plain call by name would come back
  // here and recurse without end.
  static const auto echt = reinterpret_cast<Echt>(::dlsym(RTLD_NEXT, "renameat2"));
  return echt(altfd, alt, neufd, neu, flags);
}

extern "C" int pthread_create(pthread_t* faden, const pthread_attr_t* attr, void* (*start)(void*), void* arg) noexcept {
  if (!faeden_unbegrenzt) {
    // Takes one start from the budget without a lock. With a budget of 1, the first caller swaps 1
    // for 0 and goes on, and the second sees 0 and is refused. If another thread was faster,
    // compare_exchange_weak reloads n and the loop checks it again. A negative value skips the
    // loop, so nothing is counted.
    for (int n = faeden_erlaubt.load(); n >= 0;) {
      // pthread_create hands back its error as the return value and does not use errno.
      if (n == 0) return EAGAIN;
      if (faeden_erlaubt.compare_exchange_weak(n, n - 1)) break;
    }
  }
  using Echt = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto echt = reinterpret_cast<Echt>(::dlsym(RTLD_NEXT, "pthread_create"));
  return echt(faden, attr, start, arg);
}

using namespace kivra_ordner;
using kivra_ordner_test::lies;
using kivra_ordner_test::schreibe;
using kivra_ordner_test::Tempordner;
namespace fs = std::filesystem;
namespace prot = kivra_laufzeit::protokoll;

namespace {

Inhaltshash hash_von(const std::string& s) {
  return kivra_blobs::blake3(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Runs one coroutine to completion on a context of its own. ctx.run() must come before f.get():
// nothing else drives the context, so waiting on the future first would block forever. run()
// returns once no work is left, and get() passes on the result or rethrows an exception from the
// coroutine.
template <class T>
T fuehre_aus(kivra_laufzeit::Aufgabe<T> aufgabe) {
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, std::move(aufgabe), asio::use_future);
  ctx.run();
  return f.get();
}

// A service over a real store, one chosen folder and one member (id 1, "Anna").
struct Aufbau {
  // Declared first because ordner is built from it, and because members are destroyed in reverse
  // order, which lets the folder outlive the service.
  Tempordner t;
  fs::path ordner = t.pfad / "ordner";
  std::shared_ptr<OrdnerDienst> d = std::make_shared<OrdnerDienst>();
  // Holds on to what speichere returned for each stored blob until the fixture ends.
  std::vector<kivra_blobs::Marke> marken;
  // The reported states in order, so tests can look at the first one (the plan) and the last one
  // (the result).
  std::vector<Ordnerstand> staende;
  GeraeteId anna = kivra_p2p::Schluesselpaar::neu().oeffentlich;

  Aufbau() {
    fs::create_directories(ordner);
    fs::create_directories(t.pfad / "daten");
    auto a = kivra_blobs::Ablage::oeffne(t.pfad / "speicher", t.pfad / "speicher" / "blobs.db");
    EXPECT_TRUE(a) << a.error().voll();
    d->ablage = *a;
    d->datenordner = t.pfad / "daten";
    // Captures this, so the fixture must stay where it was built.
    d->bei_stand = [this](const Ordnerstand& s) { staende.push_back(s); };
    d->lage.gewaehlt = ordner;
    // The content map is empty but present; biete dereferences it without a check.
    d->lage.mitglieder[1] = Mitglied{std::map<std::string, Inhaltshash>{}, "Anna", anna, {}};
  }
  ~Aufbau() { d->ablage->beende(); }

  // Content the member offers, already in the own store (as after a fetch).
  Inhaltshash biete(const std::string& pfad, const std::string& inhalt, bool im_speicher = true) {
    Inhaltshash h = hash_von(inhalt);
    // With im_speicher = false only path and hash are announced, so a run has to fetch the content
    // and cannot take it from its own store.
    if (im_speicher) {
      auto g = d->ablage->speichere(std::span(reinterpret_cast<const uint8_t*>(inhalt.data()), inhalt.size()),
                                    kivra_blobs::Format::Raw);
      EXPECT_TRUE(g);
      marken.push_back(std::move(g->marke));
    }
    (*d->lage.mitglieder[1].inhalt)[pfad] = h;
    return h;
  }
  // A local file as this round's scan saw it, published with geteilt = its hash unless told otherwise.
  void lokal(const std::string& pfad, const std::string& inhalt, std::optional<std::string> geteilt = std::nullopt,
             bool unveraendert = true) {
    schreibe(ordner / pfad, inhalt);
    auto h = hash_von(inhalt);
    // Size and time come from a real scan, so the published entry matches the file on disk. A
    // later edit in a test then shows up as a difference from this entry.
    auto l = durchsuche_ordner(ordner);
    ASSERT_TRUE(l);
    Gefunden g = l->at(pfad);
    g.hash = h;
    d->lage.veroeffentlicht[pfad] = g;
    auto& e = d->lage.pfade[pfad];
    e.bekannt.insert(h);
    // geteilt is the version last shared. Equal to the file's hash means unchanged here, so an
    // offer may replace the file; another text, such as "frueher", makes the file count as edited
    // locally.
    if (unveraendert) e.geteilt = geteilt ? hash_von(*geteilt) : h;
  }
  void laufe() { fuehre_aus(uebernimm_sammlung(d, ordner)); }

  // Searches the whole temporary tree, so leftovers in the data folder and in the store are found
  // as well as those in the chosen folder.
  std::vector<std::string> reste() const {
    std::vector<std::string> v;
    for (auto& e : fs::recursive_directory_iterator(t.pfad)) {
      auto n = e.path().filename().string();
      if (n.starts_with(".kivra-") || n.ends_with(".json.neu")) v.push_back(e.path().string());
    }
    return v;
  }
};

}  // namespace

TEST(Uebernahme, holt_neues_behaelt_beide_fassungen_und_loescht_nichts) {
  Aufbau a;
  // One file for each outcome: nur-hier.txt is not offered and stays; beide.txt differs on both
  // sides and gets a copy beside it; gleich.txt has the same content on both sides and needs no
  // transfer; alt.txt is unchanged here and is replaced.
  a.lokal("nur-hier.txt", "meins");
  a.lokal("beide.txt", "lokal geaendert", "frueher");  // changed here since it was published
  a.lokal("gleich.txt", "dasselbe", "frueher");
  a.lokal("alt.txt", "alt");  // unchanged here
  a.lokal("a.txt", "klein");
  a.biete("beide.txt", "dort geaendert");
  a.biete("gleich.txt", "dasselbe");
  auto neu = a.biete("alt.txt", "neu von Anna");
  a.biete("A.txt", "gross");
  a.biete("neu/unter/datei.txt", "tief");
  // Given a value so that its reset can be seen: after files have arrived, the run must have
  // cleared it.
  a.d->lage.eigenes_angebot = Inhaltshash{};

  prot::Mitschnitt m;
  a.laufe();

  std::string kopie = "beide (von Anna " + heutiges_datum() + ").txt";
  EXPECT_EQ(lies(a.ordner / "beide.txt"), "lokal geaendert");
  EXPECT_EQ(lies(a.ordner / kopie), "dort geaendert");
  EXPECT_EQ(lies(a.ordner / "alt.txt"), "neu von Anna");
  EXPECT_EQ(lies(a.ordner / "nur-hier.txt"), "meins");
  // names that differ only in case are two files here
  EXPECT_EQ(lies(a.ordner / "a.txt"), "klein");
  EXPECT_EQ(lies(a.ordner / "A.txt"), "gross");
  EXPECT_EQ(lies(a.ordner / "neu/unter/datei.txt"), "tief");
  EXPECT_TRUE(a.reste().empty());

  auto& l = a.d->lage;
  // The four are alt.txt, A.txt, neu/unter/datei.txt and the conflict copy of beide.txt.
  // gleich.txt is counted under doppelt instead.
  EXPECT_EQ(l.empfangen, 4u);
  EXPECT_EQ(l.doppelt, 1u);
  EXPECT_EQ(l.kommen_noch, 0u);
  EXPECT_FALSE(l.eigenes_angebot);
  EXPECT_EQ(l.pfade.at("gleich.txt").geteilt, hash_von("dasselbe"));
  // After the replacement Anna's version is the shared one, so the new file does not look like a
  // local edit.
  EXPECT_EQ(l.pfade.at("alt.txt").geteilt, neu);
  EXPECT_EQ(l.pfade.at("beide.txt").geteilt, hash_von("frueher"));  // a copy does not replace ours
  EXPECT_TRUE(l.pfade.at("beide.txt").bekannt.contains(hash_von("dort geaendert")));
  EXPECT_EQ(l.pfade.at(kopie).geteilt, hash_von("dort geaendert"));
  EXPECT_EQ(l.veroeffentlicht.at("neu/unter/datei.txt").groesse, 4u);
  // What was saved on disk has to equal the entries in memory.
  EXPECT_EQ(lade_zustand(a.d->datenordner, a.ordner), l.pfade);
  auto aufgaben = m.suche("kivra_ordner", "Ordner: Aufgaben");
  ASSERT_EQ(aufgaben.size(), 1u);
  // The conflict is planned apart from the three plain fetches; together they make the 4 that the
  // first reported state still expects.
  EXPECT_EQ(*aufgaben[0].feld("holen"), "3");
  EXPECT_EQ(*aufgaben[0].feld("konflikte"), "1");
  ASSERT_FALSE(a.staende.empty());
  EXPECT_EQ(a.staende.front().kommen_noch, 4u);
  EXPECT_EQ(a.staende.back().empfangen, 4u);

  // the same difference again: the copy's name is taken today, nothing is written twice
  a.lokal(kopie, "ueberschrieben?");
  // With bekannt emptied, Anna's version of beide.txt counts as unseen again, which brings the
  // conflict back while the copy's name is already in use.
  a.d->lage.pfade["beide.txt"].bekannt.clear();
  a.laufe();
  EXPECT_EQ(lies(a.ordner / kopie), "ueberschrieben?");
  EXPECT_EQ(a.d->lage.doppelt, 1u);
  EXPECT_TRUE(a.reste().empty());
}

TEST(Uebernahme, niedrigste_teilnehmer_id_gewinnt) {
  Aufbau a;
  a.biete("x.txt", "von Anna");
  std::string bo_inhalt = "von Bo";
  auto bo = a.d->ablage->speichere(std::span(reinterpret_cast<const uint8_t*>(bo_inhalt.data()), bo_inhalt.size()),
                                   kivra_blobs::Format::Raw);
  ASSERT_TRUE(bo);
  // Both members offer x.txt with different content. Id 1 comes before id 2, and a single file is
  // received: Bo's version does not even become a conflict copy.
  a.d->lage.mitglieder[2] = Mitglied{
      std::map<std::string, Inhaltshash>{{"x.txt", bo->hash}}, "Bo", kivra_p2p::Schluesselpaar::neu().oeffentlich, {}};
  a.laufe();
  EXPECT_EQ(lies(a.ordner / "x.txt"), "von Anna");
  EXPECT_EQ(a.d->lage.empfangen, 1u);
}

TEST(Uebernahme, ueberschreibt_keine_lokale_aenderung_seit_dem_scan) {
  Aufbau a;
  a.lokal("bearbeitet.txt", "vorher");
  a.lokal("geloescht.txt", "vorher");
  a.biete("bearbeitet.txt", "von Anna");
  a.biete("geloescht.txt", "von Anna");
  // Both changes happen after lokal recorded the files, so lage is out of date. The run can notice
  // them only by looking at the disk again before it puts a file in place.
  schreibe(a.ordner / "bearbeitet.txt", "gerade eben getippt");
  fs::remove(a.ordner / "geloescht.txt");

  prot::Mitschnitt m;
  a.laufe();
  EXPECT_EQ(lies(a.ordner / "bearbeitet.txt"), "gerade eben getippt");
  EXPECT_FALSE(fs::exists(a.ordner / "geloescht.txt"));
  // One message for the edited file and one for the deleted one: a file that has vanished is a
  // local change too and must not come back through the offer.
  EXPECT_EQ(m.suche("kivra_ordner", "Ordner: eigene Datei hat sich geändert, später nochmals").size(), 2u);
  EXPECT_EQ(a.d->lage.empfangen, 0u);
  EXPECT_EQ(a.d->lage.kommen_noch, 0u);
  // The offer must not be noted as known, or a later round would take it as dealt with and leave
  // Anna's version out.
  EXPECT_FALSE(a.d->lage.pfade.at("bearbeitet.txt").bekannt.contains(hash_von("von Anna")));
  EXPECT_TRUE(a.reste().empty());
}

TEST(Uebernahme, fremde_pfade_bleiben_im_ordner) {
  Aufbau a;
  fs::create_directories(a.t.pfad / "draussen");
  // verweis/datei.txt looks harmless as text, but its parent is a link out of the folder. Checking
  // the path's spelling is not enough here; the way to the file has to be checked on disk.
  fs::create_directory_symlink(a.t.pfad / "draussen", a.ordner / "verweis");
  // An existing folder occupies the offered file name and must not be replaced.
  fs::create_directories(a.ordner / "ordner-statt-datei");
  for (auto p : {"../entkommen.txt", "/etc/entkommen", "a/../../entkommen.txt", "a\\..\\entkommen", "CON",
                 "verweis/datei.txt", "ordner-statt-datei"})
    a.biete(p, fmt::format("boese {}", p));

  prot::Mitschnitt m;
  a.laufe();
  EXPECT_TRUE(fs::is_empty(a.t.pfad / "draussen"));
  EXPECT_FALSE(fs::exists(a.t.pfad / "entkommen.txt"));
  // Just verweis/datei.txt gets as far as this check. The climbing and absolute paths, the one
  // with backslashes and CON produce neither this message nor the next one.
  auto warnungen = m.suche("kivra_ordner", "Ordner: Datei nicht abgelegt: Weg zur Datei ist kein Ordner");
  EXPECT_EQ(warnungen.size(), 1u);
  EXPECT_EQ(m.suche("kivra_ordner", "Ordner: Datei nicht abgelegt: Ziel ist keine normale Datei").size(), 1u);
  EXPECT_EQ(a.d->lage.stoerung, "Eine Datei liess sich nicht ablegen.");
  EXPECT_EQ(a.d->lage.empfangen, 0u);
  EXPECT_EQ(a.d->lage.kommen_noch, 0u);
  EXPECT_TRUE(a.reste().empty());
  auto con = kivra_core::pruefe_pfad("CON");
  ASSERT_FALSE(con);
  // CON is a reserved device name on Windows, so it is refused on other platforms as well.
  EXPECT_EQ(pfad_abgelehnt(con.error()).voll(), "Pfad abgelehnt: Verboten(\"CON\")");
}

TEST(Uebernahme, fehlschlaege_lassen_keine_teildatei_zurueck) {
  Aufbau a;
  // Large enough to break in the middle: the store's copy is cut from 100000 to 5000 bytes below,
  // so the export has already written something when it fails.
  auto h = a.biete("kaputt.txt", std::string(100000, 'k'));
  a.biete("fehlt.txt", "nicht im Speicher", false);
  // the store's copy is cut short: the export breaks off after writing part of it
  fs::resize_file(a.d->ablage->datenpfad(h), 5000);

  prot::Mitschnitt m;
  a.laufe();
  EXPECT_FALSE(fs::exists(a.ordner / "kaputt.txt"));
  EXPECT_FALSE(fs::exists(a.ordner / "fehlt.txt"));
  EXPECT_TRUE(a.reste().empty());
  auto w = m.ereignisse();
  bool export_gemeldet = false, holen_gemeldet = false;
  for (auto& e : w) {
    if (e.nachricht.starts_with("Ordner: Datei nicht abgelegt: Export fehlgeschlagen")) export_gemeldet = true;
    // A failed fetch is reported at info level, and the level is part of what is checked.
    if (e.nachricht.starts_with("Ordner: Datei nicht geholt: Holen fehlgeschlagen") && e.stufe == prot::Stufe::Info)
      holen_gemeldet = true;
  }
  EXPECT_TRUE(export_gemeldet);
  EXPECT_TRUE(holen_gemeldet);
  // 7 is the length of the prefix .kivra- that reste() looks for; 16 more characters follow it.
  EXPECT_EQ(temporaerer_name(h).size(), 7u + 16u);
  EXPECT_EQ(a.d->lage.kommen_noch, 0u);
}

TEST(Uebernahme, ordnerwechsel_waehrend_der_arbeit) {
  Aufbau a;
  a.biete("eins.txt", "1");
  a.biete("zwei.txt", "2");
  fs::path anderer = a.t.pfad / "anderer";
  fs::create_directories(anderer);
  // the user picks another folder right after planning
  a.d->bei_stand = [&](const Ordnerstand&) {
    // lage is shared state, so the callback takes the service's lock for the change. It also
    // replaces the fixture's callback, so staende stays empty in this test.
    auto g = a.d->sperre();
    a.d->lage.gewaehlt = anderer;
  };
  // laufe still passes the old folder. The run has to compare it with lage.gewaehlt before it
  // writes, otherwise files would land in a folder the user has left.
  a.laufe();
  EXPECT_FALSE(fs::exists(a.ordner / "eins.txt"));
  EXPECT_TRUE(fs::is_empty(anderer));
  // The entries belong to the old folder; saved under the new one's name they would describe files
  // that are not there.
  EXPECT_FALSE(fs::exists(zustandsdatei(a.d->datenordner, anderer)));
  EXPECT_EQ(a.d->lage.empfangen, 0u);
}

// Without RENAME_NOREPLACE new files and conflict copies are still put in place, and a file that
// appears under the name meanwhile is still not overwritten.
TEST(Uebernahme, dateisystem_ohne_rename_noreplace) {
  Aufbau a;
  a.lokal("beide.txt", "lokal geaendert", "frueher");
  a.biete("beide.txt", "dort geaendert");
  a.biete("neu.txt", "neu von Anna");
  a.biete("unter/tief.txt", "tief");
  a.biete("dazwischen.txt", "von Anna");
  a.d->lage.eigenes_angebot = Inhaltshash{};
  ohne_noreplace = true;
  // Plays another program that creates the file between the last check and the rename. O_EXCL
  // makes sure that the hook itself made the file, and the other names pass through untouched.
  vor_dem_ablegen = [](int dfd, const char* name) {
    if (std::string_view(name) != "dazwischen.txt") return;
    int fd = ::openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "hier", 4), 4);
    ::close(fd);
  };

  prot::Mitschnitt m;
  a.laufe();
  // Both switches are global to the test program, so they are put back before the checks;
  // otherwise later tests would run with the altered rename.
  ohne_noreplace = false;
  vor_dem_ablegen = nullptr;
  EXPECT_EQ(lies(a.ordner / "neu.txt"), "neu von Anna");
  EXPECT_EQ(lies(a.ordner / "unter/tief.txt"), "tief");
  EXPECT_EQ(lies(a.ordner / "beide.txt"), "lokal geaendert");
  EXPECT_EQ(lies(a.ordner / ("beide (von Anna " + heutiges_datum() + ").txt")), "dort geaendert");
  EXPECT_EQ(lies(a.ordner / "dazwischen.txt"), "hier");
  EXPECT_FALSE(a.d->lage.stoerung) << *a.d->lage.stoerung;
  // neu.txt, unter/tief.txt and the conflict copy. dazwischen.txt is not counted: the file that
  // appeared meanwhile is treated as a local change and put off, not reported as a fault.
  EXPECT_EQ(a.d->lage.empfangen, 3u);
  EXPECT_EQ(m.suche("kivra_ordner", "Ordner: eigene Datei hat sich geändert, später nochmals").size(), 1u);
  EXPECT_TRUE(a.reste().empty());
}

// A helper thread that cannot be started leaves its work to the threads that run; a copy that
// needs its threads fails as an error. Nothing ends the process.
TEST(Uebernahme, faden_der_nicht_startet_ist_kein_absturz) {
  Aufbau a;
  // Enough files for the run to want helper threads for writing.
  for (int i = 0; i < 100; ++i) a.biete(fmt::format("d{:03}.txt", i), fmt::format("Inhalt {}", i));
  a.d->lage.eigenes_angebot = Inhaltshash{};
  prot::Mitschnitt m;
  // Set before the budget, since a start made by this thread could otherwise use up the one start
  // meant for the helpers.
  faeden_unbegrenzt = true;  // the blocking pool's thread comes from here
  faeden_erlaubt = 1;
  a.laufe();
  faeden_erlaubt = -1;
  faeden_unbegrenzt = false;
  EXPECT_EQ(a.d->lage.empfangen, 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lies(a.ordner / fmt::format("d{:03}.txt", i)), fmt::format("Inhalt {}", i));
  EXPECT_FALSE(m.suche("kivra_ordner", "Ordner: Hilfsfaden zum Schreiben nicht gestartet").empty());

  // Reading the folder in: 100 new files would take three helpers.
  Tempordner t;
  auto ablage = *kivra_blobs::Ablage::oeffne(t.pfad / "s", t.pfad / "s" / "blobs.db");
  for (int i = 0; i < 100; ++i) schreibe(t.pfad / "o" / fmt::format("e{:03}.txt", i), fmt::format("eigen {}", i));
  auto liste = durchsuche_ordner(t.pfad / "o");
  ASSERT_TRUE(liste);
  // lies_ein is called on this thread, which is no longer exempt, so its first helper starts and
  // the next one is refused. The result must still hold the 100 files.
  faeden_erlaubt = 1;
  auto e = lies_ein(*ablage, *liste, {});
  faeden_erlaubt = -1;
  ASSERT_TRUE(e) << e.error().voll();
  ASSERT_EQ(e->neu.size(), 100u);
  EXPECT_EQ(e->neu.at("e042.txt").hash, hash_von("eigen 42"));
  EXPECT_FALSE(m.suche("kivra_ordner", "Ordner: Hilfsfaden zum Einlesen nicht gestartet").empty());

  // A large file is copied by a reader and a writer beside the hashing thread.
  schreibe(t.pfad / "gross.bin", std::string(5u << 20, 'g'));
  // With 0 the first helper is refused; with 1 the reader or writer started first is already
  // running when the second fails, and the import must still come back with an error.
  for (int erlaubt : {0, 1}) {
    faeden_erlaubt = erlaubt;
    auto g = ablage->importiere(t.pfad / "gross.bin");
    faeden_erlaubt = -1;
    ASSERT_FALSE(g) << erlaubt;
    EXPECT_NE(g.error().voll().find("Hilfsfaden zum Kopieren nicht gestartet"), std::string::npos) << g.error().voll();
  }
  // The same import without a limit shows that the failed attempts left nothing behind that blocks
  // a new one.
  auto g = ablage->importiere(t.pfad / "gross.bin");
  EXPECT_TRUE(g) << g.error().voll();
  ablage->beende();
}

TEST(Holen, ohne_netz_wenn_nichts_zu_holen_ist) {
  Aufbau a;
  auto h = a.biete("x", "schon da");
  // No device to ask and no content to transfer: this succeeds although the fixture has not set a
  // holer. The next order names a device, but its blob is already in the store.
  Holauftrag leer{{}, a.d, 0, hash_von(""), MAX_GROESSE};
  EXPECT_TRUE(fuehre_aus(beschaffe_blob(std::move(leer))));
  Holauftrag da{{a.anna}, a.d, 0, h, MAX_GROESSE};
  EXPECT_TRUE(fuehre_aus(beschaffe_blob(std::move(da))));

  // Counts connection attempts: one listed device that cannot be reached is asked once and not
  // tried again.
  int versuche = 0;
  a.d->holer = std::make_shared<kivra_blobs::Holer>(
      a.d->ablage,
      [&](const GeraeteId&) -> kivra_laufzeit::Aufgabe<Ergebnis<std::shared_ptr<kivra_blobs::Verbindung>>> {
        ++versuche;
        co_return kivra_laufzeit::fehler("niemand da");
      });
  Holauftrag fehlt{{a.anna}, a.d, 0, hash_von("fehlt"), MAX_GROESSE};
  auto r = fuehre_aus(beschaffe_blob(std::move(fehlt)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kette().front(), "Holen fehlgeschlagen");
  // The chain starts with the general message and must carry at least one cause behind it.
  EXPECT_GE(r.error().kette().size(), 2u);
  EXPECT_EQ(versuche, 1);

  a.d->holer = std::make_shared<kivra_blobs::Holer>(
      a.d->ablage, [](const GeraeteId&) -> kivra_laufzeit::Aufgabe<Ergebnis<std::shared_ptr<kivra_blobs::Verbindung>>> {
        // Stands for a peer that does not answer. The limit of 50 ms has to end the wait; if this
        // sleep stayed pending on the context, ctx.run() in fuehre_aus would not return for an
        // hour.
        co_await kivra_laufzeit::schlafe(std::chrono::hours(1));
        co_return kivra_laufzeit::fehler("nie");
      });
  Holauftrag zaeh{{a.anna}, a.d, 0, hash_von("fehlt"), MAX_GROESSE};
  auto langsam = fuehre_aus(beschaffe_blob(std::move(zaeh), std::chrono::milliseconds(50)));
  ASSERT_FALSE(langsam);
  EXPECT_EQ(langsam.error().voll(), "Holen dauert zu lange");
}

// A second store serves its blobs through the real transfer protocol over an in-memory connection.
TEST(Holen, ueber_die_leitung_mit_groessengrenze) {
  Aufbau a;
  auto quelle = kivra_blobs::Ablage::oeffne(a.t.pfad / "quelle", a.t.pfad / "quelle" / "blobs.db");
  ASSERT_TRUE(quelle);
  std::string gross(40000, 'g');
  auto g = (*quelle)->speichere(std::span(reinterpret_cast<const uint8_t*>(gross.data()), gross.size()),
                                kivra_blobs::Format::Raw);
  ASSERT_TRUE(g);
  // The filter accepts every hash, so a refusal in this test comes from the receiving side.
  auto ausgabe = std::make_shared<kivra_blobs::Ausgabe>(*quelle, [](const kivra_blobs::Hash&) { return true; });
  a.d->holer = std::make_shared<kivra_blobs::Holer>(
      a.d->ablage,
      [ausgabe](const GeraeteId&) -> kivra_laufzeit::Aufgabe<Ergebnis<std::shared_ptr<kivra_blobs::Verbindung>>> {
        auto ex = co_await asio::this_coro::executor;
        // Creates the two ends of one connection. The serving end runs as a detached coroutine on
        // the same executor, so a single ctx.run() drives both sides, and it is started before the
        // other end is handed to the fetcher.
        auto [hier, dort] = kivra_blobs::speicherverbindung(ex);
        asio::co_spawn(ex, ausgabe->bediene(dort), asio::detached);
        co_return hier;
      });

  // more than a member may make us store: refused, nothing kept
  Holauftrag zu_gross{{a.anna}, a.d, 0, g->hash, 1000};
  auto r = fuehre_aus(beschaffe_blob(std::move(zu_gross)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kette().front(), "Holen fehlgeschlagen");
  EXPECT_NE(a.d->ablage->bestand(g->hash), kivra_blobs::Bestand::Vollstaendig);

  // the applying step fetches from the member and writes the file
  (*a.d->lage.mitglieder[1].inhalt)["sub/gross.bin"] = g->hash;
  a.laufe();
  EXPECT_EQ(lies(a.ordner / "sub/gross.bin"), gross);
  EXPECT_EQ(a.d->lage.empfangen, 1u);
  EXPECT_TRUE(a.reste().empty());
  (*quelle)->beende();
}
