// Sync rounds between two devices over real QUIC on loopback, and the limits a member's
// collection meets before anything of it is fetched whole.
#include <kivra_ordner/runde.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <kivra_blobs/blake3.hpp>
#include <kivra_blobs/sammlung.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>
#include <kivra_net/verbindung.hpp>
#include <kivra_ordner/holen.hpp>
#include <kivra_ordner/zugang.hpp>
#include <kivra_ordner/zustand.hpp>
#include <kivra_p2p/identitaet.hpp>

#include "net_test_hilfe.hpp"
#include "ordner_test_hilfe.hpp"

using namespace kivra_ordner;
using namespace std::chrono_literals;
using kivra_ordner_test::lies;
using kivra_ordner_test::schreibe;
using kivra_ordner_test::Tempordner;
namespace fs = std::filesystem;
namespace prot = kivra_laufzeit::protokoll;

namespace {

bool warte_bis(const std::function<bool()>& bedingung, std::chrono::seconds grenze = 60s) {
  auto ende = std::chrono::steady_clock::now() + grenze;
  while (std::chrono::steady_clock::now() < ende) {
    if (bedingung()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return bedingung();
}

// Temporary files of ours anywhere below a folder.
std::vector<std::string> reste(const fs::path& ordner) {
  std::vector<std::string> r;
  for (auto& e : fs::recursive_directory_iterator(ordner)) {
    auto n = e.path().filename().string();
    if (n.starts_with(".kivra-") || n.ends_with(".json.neu")) r.push_back(e.path().string());
  }
  return r;
}

// The files below a folder with their contents, for a failure message.
std::string dateien_in(const fs::path& ordner) {
  std::string t;
  for (auto& e : fs::recursive_directory_iterator(ordner))
    if (e.is_regular_file())
      t += fmt::format("{}: {}\n", fs::relative(e.path(), ordner).string(), lies(e.path()).substr(0, 40));
  return t;
}

bool enthaelt_log(const prot::Mitschnitt& m, std::string_view anfang) {
  for (auto& e : m.ereignisse())
    if (e.ziel == "kivra_ordner" && e.nachricht.starts_with(anfang)) return true;
  return false;
}

// One device with its folder service, as a meeting member with participant id `id`.
struct Teilnehmer {
  uint16_t id;
  std::string name;
  Tempordner t;
  fs::path ordner = t.pfad / "ordner";
  kivra_net::Geraet geraet;
  std::shared_ptr<OrdnerDienst> d;

  Teilnehmer(uint16_t i, std::string n, kivra_net::Geraet g, kivra_laufzeit::Laufzeit& lz, fs::path daten = {})
      : id(i), name(std::move(n)), geraet(std::move(g)) {
    fs::create_directories(ordner);
    auto r = baue_dienst(geraet, daten.empty() ? t.pfad / "daten" : daten, nullptr, nullptr);
    if (!r) throw std::runtime_error(r.error().voll());
    d = *r;
    std::weak_ptr<OrdnerDienst> schwach = d;
    kivra_net::registriere_protokoll(geraet, std::string(kivra_blobs::blob_alpn), [schwach](kivra_net::Verbindung v) {
      if (auto s = schwach.lock()) pruefe_zugang(std::move(s), std::move(v));
    });
    kivra_net::starte_annahme(lz.executor(), geraet);
  }
  // Offers reach the other directly, as the host passes them on.
  void bietet_an(Teilnehmer& an) {
    std::weak_ptr<OrdnerDienst> ziel = an.d;
    auto mein = geraet.id();
    auto mid = id;
    auto mname = name;
    d->bei_angebot = [ziel, mein, mid, mname](const std::optional<Inhaltshash>& h) {
      if (auto z = ziel.lock()) z->merke_angebot(mid, mname, mein, h);
    };
  }
  Lage lage() {
    auto g = d->sperre();
    Lage l;
    l.gewaehlt = d->lage.gewaehlt;
    l.dateien = d->lage.dateien;
    l.empfangen = d->lage.empfangen;
    l.doppelt = d->lage.doppelt;
    l.stoerung = d->lage.stoerung;
    l.kommen_noch = d->lage.kommen_noch;
    return l;
  }
};

struct Runden : kivra_net::test::Geraete {
  std::vector<kivra_laufzeit::Griff<void>> arbeiter;
  void laufe(Teilnehmer& t, std::chrono::milliseconds pause = 200ms) {
    arbeiter.push_back(lz->starte(synchronisiere(t.d, pause)));
  }
  void ende(Teilnehmer& t) {
    beende_dienst(*t.d);
    schliesse(t.geraet);
  }
};

}  // namespace

TEST_F(Runden, zwei_geraete_gleichen_ab) {
  Teilnehmer a(1, "Anna", starte(), *lz);
  Teilnehmer b(2, "Bo", starte(), *lz);
  a.bietet_an(b);
  b.bietet_an(a);
  std::string gross(300 * 1024, 'x');
  for (size_t i = 0; i < gross.size(); ++i) gross[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  schreibe(a.ordner / "a.txt", "abc");
  schreibe(a.ordner / "leer.txt", "");
  schreibe(a.ordner / "sub/tief/b.bin", gross);
  schreibe(a.ordner / "notiz.tmp", "bleibt hier");
  schreibe(a.ordner / ".kivra-0123456789abcdef", "Rest eines abgebrochenen Schreibens");
  schreibe(a.ordner / ".kivra-notiz", "kein Rest von uns");
  schreibe(b.ordner / "eigen.txt", "von Bo");
  a.d->setze_ordner(a.ordner);
  b.d->setze_ordner(b.ordner);
  laufe(a);
  laufe(b);

  ASSERT_TRUE(warte_bis([&] {
    return fs::exists(b.ordner / "sub/tief/b.bin") && fs::exists(b.ordner / "a.txt") &&
           fs::exists(b.ordner / "leer.txt") && fs::exists(a.ordner / "eigen.txt");
  }));
  EXPECT_EQ(lies(b.ordner / "sub/tief/b.bin"), gross);
  EXPECT_EQ(lies(b.ordner / "a.txt"), "abc");
  EXPECT_EQ(lies(a.ordner / "eigen.txt"), "von Bo");
  // ignored names stay where they are; only our own leftover is cleared away
  EXPECT_FALSE(fs::exists(b.ordner / "notiz.tmp"));
  EXPECT_FALSE(fs::exists(a.ordner / ".kivra-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(a.ordner / ".kivra-notiz"));
  ASSERT_TRUE(warte_bis([&] { return b.lage().empfangen == 3 && a.lage().empfangen == 1; }));
  // the rounds go on: a state file saved just now has its temporary file beside it for a moment,
  // a leftover stays
  EXPECT_TRUE(warte_bis([&] { return reste(b.ordner).empty() && reste(b.t.pfad / "daten").empty(); }, 10s))
      << fmt::format("{}", fmt::join(reste(b.t.pfad), ", "));
  EXPECT_TRUE(fs::exists(zustandsdatei(b.t.pfad / "daten", b.ordner)));

  // A change on one side reaches the other. Anna takes Bo's edit of a.txt over her own only once
  // she has seen that Bo holds her version; before that it cannot be told from a file Bo made on
  // his own, and arrives as a copy beside hers.
  auto abc = kivra_blobs::blake3(std::vector<uint8_t>{'a', 'b', 'c'});
  ASSERT_TRUE(warte_bis([&] {
    auto g = a.d->sperre();
    auto e = a.d->lage.pfade.find("a.txt");
    return e != a.d->lage.pfade.end() && e->second.geteilt == abc;
  }));
  schreibe(b.ordner / "a.txt", "neu von Bo");
  ASSERT_TRUE(warte_bis([&] { return lies(a.ordner / "a.txt") == "neu von Bo"; })) << dateien_in(a.ordner);

  // a deletion is neither passed on nor fetched back
  fs::remove(a.ordner / "sub/tief/b.bin");
  ASSERT_TRUE(warte_bis([&] { return a.lage().dateien == 3; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(a.ordner / "sub/tief/b.bin"));
  EXPECT_TRUE(fs::exists(b.ordner / "sub/tief/b.bin"));

  // changed on both sides between two rounds: each keeps its own and gets the other's as a copy
  uint64_t doppelt_vorher = a.lage().doppelt, empfangen_vorher = a.lage().empfangen;
  schreibe(a.ordner / "eigen.txt", "Anna war hier");
  schreibe(b.ordner / "eigen.txt", "Bo war hier");
  auto kopie = kivra_core::bilde_konfliktname("eigen.txt", "Bo", heutiges_datum());
  ASSERT_TRUE(warte_bis([&] { return fs::exists(a.ordner / kopie); }));
  EXPECT_EQ(lies(a.ordner / kopie), "Bo war hier");
  EXPECT_EQ(lies(a.ordner / "eigen.txt"), "Anna war hier");
  ASSERT_TRUE(warte_bis([&] { return a.lage().doppelt == doppelt_vorher + 1; }));
  EXPECT_GE(a.lage().empfangen, empfangen_vorher + 1);
  EXPECT_EQ(lies(b.ordner / "eigen.txt"), "Bo war hier");

  ende(a);
  ende(b);
}

// A data folder without room for a file: the round ends with a clear error, the partial is
// removed, a file that fits still arrives, and once there is room the rest follows. Runs itself
// again in a mount namespace of its own with a small tmpfs as the data folder.
TEST_F(Runden, voller_datenordner) {
  const char* eng = std::getenv("KIVRA_TEST_ENGER_DATENORDNER");
  if (!eng) {
    Tempordner platz;
    std::string ich = fs::read_symlink("/proc/self/exe").string();
    const char* art = ::geteuid() == 0 ? "-m" : "-Urm";
    std::string befehl = fmt::format(
        "unshare {0} true 2>/dev/null || exit 77; "
        "unshare {0} sh -c 'mount -t tmpfs -o size=16m kivra-test \"$0\" 2>/dev/null || exit 77; "
        "KIVRA_TEST_ENGER_DATENORDNER=\"$0\" exec \"$1\" --gtest_filter=Runden.voller_datenordner' '{1}' '{2}'",
        art, platz.pfad.string(), ich);
    int r = std::system(befehl.c_str());
    int code = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    if (code == 77) GTEST_SKIP() << "kein eigener Mount-Namensraum mit tmpfs möglich (unshare, mount)";
    EXPECT_EQ(code, 0) << "the run in its own mount namespace failed";
    return;
  }
  fs::path daten = eng;
  Teilnehmer a(1, "Anna", starte(), *lz);
  Teilnehmer b(2, "Bo", starte(), *lz, daten);
  a.bietet_an(b);
  b.bietet_an(a);
  std::string gross(24u << 20, '\0');
  for (size_t i = 0; i < gross.size(); i += 512) gross[i] = static_cast<char>(i / 512 * 7);
  schreibe(a.ordner / "gross.bin", gross);
  schreibe(a.ordner / "klein.txt", "fuenf");
  a.d->setze_ordner(a.ordner);
  b.d->setze_ordner(b.ordner);
  laufe(a);
  // b runs a round only when woken (by a's offer, or below), so what a round left can be looked at
  prot::Mitschnitt m;
  laufe(b, 1h);
  auto protokoll = [&] {
    std::string t;
    for (auto& e : m.ereignisse())
      if (e.ziel.starts_with("kivra_ordner")) t += e.nachricht + "\n";
    return t;
  };
  ASSERT_TRUE(warte_bis([&] { return b.lage().stoerung.has_value(); }, 40s)) << protokoll();
  EXPECT_NE(b.lage().stoerung->find("Kein Platz mehr im Datenordner"), std::string::npos) << *b.lage().stoerung;
  EXPECT_EQ(b.lage().kommen_noch, 0u);
  EXPECT_EQ(lies(b.ordner / "klein.txt"), "fuenf");
  EXPECT_FALSE(fs::exists(b.ordner / "gross.bin"));
  for (auto& e : fs::recursive_directory_iterator(daten / "speicher" / "teile"))
    ADD_FAILURE() << "left behind: " << e.path();
  EXPECT_TRUE(reste(b.ordner).empty());

  ASSERT_EQ(std::system(fmt::format("mount -o remount,size=96m '{}'", daten.string()).c_str()), 0);
  b.d->weck();
  ASSERT_TRUE(warte_bis([&] { return fs::exists(b.ordner / "gross.bin"); }, 40s));
  EXPECT_EQ(lies(b.ordner / "gross.bin"), gross);
  ASSERT_TRUE(warte_bis([&] { return !b.lage().stoerung; }, 20s));
  ende(a);
  ende(b);
}

// Only members' devices are served, only while a folder is chosen, and only what we publish.
TEST_F(Runden, zugang_nur_fuer_mitglieder_und_veroeffentlichtes) {
  Teilnehmer a(1, "Anna", starte(), *lz);
  Teilnehmer b(2, "Bo", starte(), *lz);
  auto fremd = starte();
  b.bietet_an(a);
  schreibe(a.ordner / "frei.txt", "darf raus");
  a.d->setze_ordner(a.ordner);
  b.d->setze_ordner(b.ordner);
  laufe(a);
  laufe(b);
  ASSERT_TRUE(warte_bis([&] { return a.lage().dateien == 1; }));
  ASSERT_TRUE(warte_bis([&] {
    auto g = a.d->sperre();
    return a.d->lage.mitglieder.contains(2);
  }));
  auto geheim = a.d->ablage->speichere(std::vector<uint8_t>{'g', 'e', 'h', 'e', 'i', 'm'}, kivra_blobs::Format::Raw);
  ASSERT_TRUE(geheim);
  auto frei = kivra_blobs::blake3(std::vector<uint8_t>{'d', 'a', 'r', 'f', ' ', 'r', 'a', 'u', 's'});

  auto hole = [&](kivra_blobs::Hash h) {
    return kivra_net::test::fuehre_aus(*lz, b.d->holer->hole(h, kivra_blobs::Format::Raw, {a.geraet.id()}, 1 << 20));
  };
  EXPECT_TRUE(hole(frei));
  EXPECT_FALSE(hole(geheim->hash)) << "a blob outside the published collection was served";

  auto verbinde_und_warte = [&](kivra_net::Geraet& von) {
    auto f = [&]() -> kivra_laufzeit::Aufgabe<kivra_p2p::Verbindungsende> {
      kivra_p2p::Knotenadresse ziel;
      ziel.id = a.geraet.id();
      auto v = co_await von.endpunkt->verbinde(ziel, std::string(kivra_blobs::blob_alpn));
      if (!v) co_return kivra_p2p::Verbindungsende{kivra_p2p::Verbindungsende::Art::Transport, 99, v.error().voll()};
      co_return co_await (*v)->geschlossen();
    };
    return kivra_net::test::fuehre_aus(*lz, f());
  };
  prot::Mitschnitt m;
  auto ende_fremd = verbinde_und_warte(fremd);
  EXPECT_EQ(ende_fremd.art, kivra_p2p::Verbindungsende::Art::Anwendung);
  EXPECT_EQ(ende_fremd.code, 1u);
  EXPECT_EQ(ende_fremd.grund, "nicht im Gespraech");
  // Both services share this process's log, and b may also turn away an early fetch of a's that
  // came before b knew a as a member: at least the foreign device's refusal is there.
  EXPECT_GE(m.suche("kivra_ordner", "Ordner: Verbindung eines fremden Geräts abgewiesen").size(), 1u);

  // with the folder given up, not even a member is served
  a.d->setze_ordner(std::nullopt);
  auto ende_mitglied = verbinde_und_warte(b.geraet);
  EXPECT_EQ(ende_mitglied.code, 1u);
  EXPECT_EQ(ende_mitglied.grund, "nicht im Gespraech");

  ende(a);
  ende(b);
  schliesse(fremd);
}

// A round gives up the connections to devices that are no members (b has none here), but a fetch
// that still uses such a connection goes on; the round's own fetches are not cut either.
TEST_F(Runden, runde_schneidet_laufendes_holen_nicht_ab) {
  Teilnehmer a(1, "Anna", starte(), *lz);
  Teilnehmer b(2, "Bo", starte(), *lz);
  b.bietet_an(a);
  schreibe(a.ordner / "frei.txt", "darf raus");
  a.d->setze_ordner(a.ordner);
  b.d->setze_ordner(b.ordner);
  laufe(a);
  laufe(b, 1h);  // one round, which publishes b's (empty) folder; later ones only when woken
  ASSERT_TRUE(warte_bis([&] {
    auto g = a.d->sperre();
    return a.d->lage.dateien == 1 && a.d->lage.mitglieder.contains(2);
  }));
  auto frei = kivra_blobs::blake3(std::vector<uint8_t>{'d', 'a', 'r', 'f', ' ', 'r', 'a', 'u', 's'});

  // the fetch has its connection from b's box; then b's round keeps only its members' connections
  auto kasten = b.d->verbindungen;
  auto geliehen = kivra_net::test::fuehre_aus(*lz, kasten->verbinde(a.geraet.id()));
  ASSERT_TRUE(geliehen) << geliehen.error().voll();
  kasten->behalte_nur({});
  {
    std::lock_guard l(kasten->sperre);
    EXPECT_TRUE(kasten->offen.empty());
  }
  std::shared_ptr<kivra_blobs::Verbindung> v = *geliehen;
  kivra_blobs::Holer holer(
      b.d->ablage,
      [v](const GeraeteId&) -> kivra_laufzeit::Aufgabe<Ergebnis<std::shared_ptr<kivra_blobs::Verbindung>>> {
        co_return v;
      });
  auto r = kivra_net::test::fuehre_aus(*lz, holer.hole(frei, kivra_blobs::Format::Raw, {a.geraet.id()}, 1 << 20));
  EXPECT_TRUE(r) << r.error().voll();
  EXPECT_EQ(b.d->ablage->bestand(frei).value(), kivra_blobs::Bestand::Vollstaendig);
  ende(a);
  ende(b);
}

// A device that takes folder connections and never answers on them, as a peer that hangs.
struct Stummer {
  kivra_net::Geraet geraet;
  std::shared_ptr<std::mutex> sperre = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<kivra_net::Verbindung>> gehalten = std::make_shared<std::vector<kivra_net::Verbindung>>();

  Stummer(kivra_net::Geraet g, kivra_laufzeit::Laufzeit& lz) : geraet(std::move(g)) {
    kivra_net::registriere_protokoll(geraet, std::string(kivra_blobs::blob_alpn),
                                     [s = sperre, h = gehalten](kivra_net::Verbindung v) {
                                       std::lock_guard l(*s);
                                       h->push_back(std::move(v));
                                     });
    kivra_net::starte_annahme(lz.executor(), geraet);
  }
  size_t verbindungen() {
    std::lock_guard l(*sperre);
    return gehalten->size();
  }
};

// Every fetch from a member that leaves ends at once, however many wait on it; a fetch from a
// member that stays runs on.
TEST_F(Runden, abschied_beendet_jedes_laufende_holen) {
  Teilnehmer b(2, "Bo", starte(), *lz);
  Stummer anna(starte(), *lz);
  Stummer cleo(starte(), *lz);
  b.d->merke_angebot(1, "Anna", anna.geraet.id(), kivra_blobs::blake3(std::vector<uint8_t>{'a'}));
  b.d->merke_angebot(3, "Cleo", cleo.geraet.id(), kivra_blobs::blake3(std::vector<uint8_t>{'c'}));
  auto inhalt = [](int i) { return kivra_blobs::blake3(std::vector<uint8_t>{'x', static_cast<uint8_t>(i)}); };
  auto frist = std::chrono::seconds(90);

  std::vector<kivra_laufzeit::Griff<Ergebnis<void>>> von_anna;
  for (int i = 0; i < 5; ++i)
    von_anna.push_back(lz->starte(beschaffe_von_mitgliedern({{anna.geraet.id()}, b.d, 0, inhalt(i)}, frist)));
  // two GetMany runs from Anna
  std::map<GeraeteId, std::vector<Inhaltshash>> vorab;
  for (int i = 0; i < 40; ++i) vorab[anna.geraet.id()].push_back(inhalt(100 + i));
  auto vorab_lauf = lz->starte(hole_vorab(b.d, std::move(vorab), 8, frist));
  auto von_cleo = lz->starte(beschaffe_von_mitgliedern({{cleo.geraet.id()}, b.d, 0, inhalt(200)}, frist));
  ASSERT_TRUE(warte_bis([&] { return anna.verbindungen() > 0 && cleo.verbindungen() > 0; }, 20s));
  std::this_thread::sleep_for(500ms);
  for (auto& g : von_anna) ASSERT_FALSE(g.fertig());
  ASSERT_FALSE(vorab_lauf.fertig());

  b.d->entferne_mitglied(1);
  auto ende_bis = std::chrono::steady_clock::now() + 5s;
  for (size_t i = 0; i < von_anna.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = von_anna[i].warte_hoechstens(ende_bis - std::chrono::steady_clock::now());
    ASSERT_TRUE(r) << "Holen von einem gegangenen Mitglied läuft weiter";
    ASSERT_TRUE(*r) << r->error().voll();
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error().voll(), "Mitglied ist nicht mehr da");
  }
  EXPECT_TRUE(vorab_lauf.warte_hoechstens(ende_bis - std::chrono::steady_clock::now()));
  // Cleo is still there: her fetch goes on until she offers from another device
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(von_cleo.fertig());
  Stummer cleo_neu(starte(), *lz);
  b.d->merke_angebot(3, "Cleo", cleo_neu.geraet.id(), kivra_blobs::blake3(std::vector<uint8_t>{'c'}));
  auto r = von_cleo.warte_hoechstens(5s);
  ASSERT_TRUE(r) << "Holen vom alten Gerät läuft weiter";
  ASSERT_TRUE(*r);
  EXPECT_FALSE(**r);
  // ... and a fetch from her new device until she withdraws her offer
  auto von_cleo_neu = lz->starte(beschaffe_von_mitgliedern({{cleo_neu.geraet.id()}, b.d, 0, inhalt(201)}, frist));
  ASSERT_TRUE(warte_bis([&] { return cleo_neu.verbindungen() > 0; }, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(von_cleo_neu.fertig());
  b.d->merke_angebot(3, "Cleo", cleo_neu.geraet.id(), std::nullopt);
  r = von_cleo_neu.warte_hoechstens(5s);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_FALSE(**r);

  ende(b);
  schliesse(anna.geraet);
  schliesse(cleo.geraet);
  schliesse(cleo_neu.geraet);
}

namespace {

template <class T>
T im_kontext(kivra_laufzeit::Aufgabe<T> aufgabe) {
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, std::move(aufgabe), asio::use_future);
  ctx.run();
  return f.get();
}

// A service whose one member (id 1) is served from a second store over an in-memory connection.
struct Speicherpaar {
  Tempordner t;
  fs::path ordner = t.pfad / "ordner";
  std::shared_ptr<OrdnerDienst> d = std::make_shared<OrdnerDienst>();
  std::shared_ptr<kivra_blobs::Ablage> quelle;
  std::vector<kivra_blobs::Marke> marken;
  GeraeteId mitglied = kivra_p2p::Schluesselpaar::neu().oeffentlich;
  std::shared_ptr<std::atomic<int>> anfragen = std::make_shared<std::atomic<int>>(0);

  explicit Speicherpaar(bool haengt = false) {
    fs::create_directories(ordner);
    d->ablage = *kivra_blobs::Ablage::oeffne(t.pfad / "s", t.pfad / "s" / "blobs.db");
    quelle = *kivra_blobs::Ablage::oeffne(t.pfad / "q", t.pfad / "q" / "blobs.db");
    d->datenordner = t.pfad / "daten";
    fs::create_directories(d->datenordner);
    auto ausgabe = std::make_shared<kivra_blobs::Ausgabe>(quelle, [](const kivra_blobs::Hash&) { return true; });
    auto zaehler = anfragen;
    d->holer = std::make_shared<kivra_blobs::Holer>(
        d->ablage,
        [ausgabe, haengt,
         zaehler](const GeraeteId&) -> kivra_laufzeit::Aufgabe<Ergebnis<std::shared_ptr<kivra_blobs::Verbindung>>> {
          ++*zaehler;
          if (haengt) {
            co_await kivra_laufzeit::schlafe(std::chrono::hours(1));
            co_return kivra_laufzeit::fehler("nie");
          }
          auto ex = co_await asio::this_coro::executor;
          auto [hier, dort] = kivra_blobs::speicherverbindung(ex);
          asio::co_spawn(ex, ausgabe->bediene(dort), asio::detached);
          co_return hier;
        });
    d->setze_ordner(ordner);
  }
  ~Speicherpaar() {
    d->ablage->beende();
    quelle->beende();
  }
  kivra_blobs::Hash lege(const std::vector<uint8_t>& bytes, kivra_blobs::Format f = kivra_blobs::Format::Raw) {
    auto g = quelle->speichere(bytes, f);
    marken.push_back(std::move(g->marke));
    return g->hash;
  }
  void bietet(const kivra_blobs::Hash& wurzel) { d->merke_angebot(1, "Anna", mitglied, wurzel); }
};

std::vector<uint8_t> namensblob(uint64_t anzahl_im_kopf, uint64_t namen) {
  std::vector<uint8_t> b(kivra_blobs::sammlung_kopf.begin(), kivra_blobs::sammlung_kopf.end());
  kivra_blobs::schreibe_varint(b, anzahl_im_kopf);
  for (uint64_t i = 0; i < namen; ++i) {
    // a backslash is refused by the path rules: nothing of these is planned or written
    std::string n = fmt::format("n\\{}", i);
    kivra_blobs::schreibe_varint(b, n.size());
    b.insert(b.end(), n.begin(), n.end());
  }
  return b;
}

}  // namespace

TEST(Sammlungsgrenzen, was_ein_mitglied_uns_holen_laesst) {
  struct Fall {
    const char* was;
    uint64_t eintraege;    // file hashes in the root
    uint64_t kopfzahl;     // count in the names blob
    uint64_t namen;        // names actually written
    const char* erwartet;  // nullptr: read
  };
  const Fall faelle[] = {
      {"genau an der Grenze", MAX_SAMMLUNG, MAX_SAMMLUNG, MAX_SAMMLUNG, nullptr},
      {"eins darueber", MAX_SAMMLUNG + 1, MAX_SAMMLUNG + 1, 0, "Sammlung zu gross"},
      // a root above what the limit allows is refused by its size, and named as the limit
      {"Wurzel knapp ueber der Grenze", MAX_SAMMLUNG + 2, 0, 0, "Sammlung zu gross"},
      {"Wurzel weit ueber der Grenze", 4 * MAX_SAMMLUNG, 0, 0, "Sammlung zu gross"},
      {"Anzahl aus der Leitung riesig", 2, uint64_t{1} << 40, 0, "names and links length mismatch"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.was);
    Speicherpaar p;
    auto namen = p.lege(namensblob(f.kopfzahl, f.namen));
    std::vector<Inhaltshash> hashes(f.eintraege, kivra_blobs::blake3(std::vector<uint8_t>{'x'}));
    auto wurzel = p.lege(baue_hashfolge(namen, hashes), kivra_blobs::Format::HashSeq);
    p.bietet(wurzel);
    prot::Mitschnitt m;
    auto r = im_kontext(gleiche_ordner_ab(p.d));
    ASSERT_TRUE(r) << r.error().voll();
    auto g = p.d->sperre();
    auto& mitglied = p.d->lage.mitglieder.at(1);
    if (!f.erwartet) {
      ASSERT_TRUE(mitglied.inhalt);
      EXPECT_EQ(mitglied.inhalt->size(), MAX_SAMMLUNG);
    } else {
      EXPECT_FALSE(mitglied.inhalt);
      EXPECT_TRUE(enthaelt_log(m, fmt::format("Ordner: Sammlung von 1 noch nicht lesbar: {}", f.erwartet)));
    }
  }
  // an empty root names nothing
  Speicherpaar p;
  p.bietet(p.lege({}, kivra_blobs::Format::HashSeq));
  prot::Mitschnitt m;
  ASSERT_TRUE(im_kontext(gleiche_ordner_ab(p.d)));
  EXPECT_TRUE(enthaelt_log(m, "Ordner: Sammlung von 1 noch nicht lesbar: Sammlung ohne Namen"));
}

// A member that leaves while we wait for its collection does not hold the worker for the time limit.
TEST(Sammlungsgrenzen, gegangenes_mitglied_haelt_nicht_auf) {
  Speicherpaar p(true);
  p.bietet(kivra_blobs::blake3(std::vector<uint8_t>{'w'}));
  prot::Mitschnitt m;
  asio::io_context ctx;
  auto runde = asio::co_spawn(ctx, gleiche_ordner_ab(p.d), asio::use_future);
  std::thread faden([&] { ctx.run(); });
  ASSERT_TRUE(warte_bis([&] { return p.anfragen->load() == 1; }, 20s));
  p.d->entferne_mitglied(1);
  ASSERT_EQ(runde.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(runde.get());
  faden.join();
  EXPECT_TRUE(enthaelt_log(m, "Ordner: Sammlung von 1 noch nicht lesbar: Mitglied ist nicht mehr da"));
}

// The folder switched while a round scans and imports: nothing of the old folder may land in the
// new folder's state or state file.
TEST(Sammlungsgrenzen, ordnerwechsel_waehrend_der_runde) {
  Speicherpaar p;
  fs::path anderer = p.t.pfad / "anderer";
  fs::create_directories(anderer);
  for (int i = 0; i < 60; ++i) schreibe(p.ordner / fmt::format("d{}.txt", i), fmt::format("Inhalt {}", i));
  asio::io_context ctx;
  auto runde = asio::co_spawn(ctx, gleiche_ordner_ab(p.d), asio::use_future);
  std::thread faden([&] { ctx.run(); });
  std::this_thread::sleep_for(5ms);
  p.d->setze_ordner(anderer);
  ASSERT_EQ(runde.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(runde.get());
  faden.join();
  // Whether the round began before or after the switch, the new folder's state knows only the
  // new folder, which is empty.
  auto g = p.d->sperre();
  for (auto& [pfad, e] : p.d->lage.pfade) ADD_FAILURE() << "fremder Pfad im neuen Ordner: " << pfad;
  EXPECT_TRUE(p.d->lage.veroeffentlicht.empty());
  EXPECT_EQ(p.d->lage.dateien, 0u);
  if (fs::exists(zustandsdatei(p.d->datenordner, anderer))) {
    EXPECT_EQ(lies(zustandsdatei(p.d->datenordner, anderer)).find("d0.txt"), std::string::npos);
  }
}

// A folder problem that clears is reported as cleared, also when nothing else changes.
TEST(Sammlungsgrenzen, behobene_stoerung_wird_gemeldet) {
  Speicherpaar p;
  schreibe(p.ordner / "a.txt", "abc");
  std::mutex sperre;
  std::vector<Ordnerstand> staende;
  p.d->bei_stand = [&](const Ordnerstand& s) {
    std::lock_guard l(sperre);
    staende.push_back(s);
  };
  auto letzter = [&]() -> std::optional<Ordnerstand> {
    std::lock_guard l(sperre);
    if (staende.empty()) return std::nullopt;
    return staende.back();
  };
  asio::io_context ctx;
  auto arbeit = asio::co_spawn(ctx, synchronisiere(p.d, 100ms), asio::use_future);
  std::thread faden([&] { ctx.run(); });
  ASSERT_TRUE(warte_bis(
      [&] {
        auto s = letzter();
        return s && s->dateien == 1;
      },
      20s));
  fs::rename(p.ordner, p.t.pfad / "weg");
  ASSERT_TRUE(warte_bis(
      [&] {
        auto s = letzter();
        return s && s->stoerung;
      },
      20s));
  EXPECT_NE(letzter()->stoerung->find("No such file or directory"), std::string::npos) << *letzter()->stoerung;
  fs::rename(p.t.pfad / "weg", p.ordner);
  EXPECT_TRUE(warte_bis(
      [&] {
        auto s = letzter();
        return s && !s->stoerung;
      },
      20s))
      << "the window still shows: " << letzter()->stoerung.value_or("");
  p.d->beendet = true;
  p.d->weck();
  ASSERT_EQ(arbeit.wait_for(20s), std::future_status::ready);
  faden.join();
}

// A file that is only touched (same bytes, new time) is read once more and its new time taken,
// also though the folder's content did not change: later rounds read nothing, and the time a
// member's update is checked against is the file's own.
TEST(Sammlungsgrenzen, beruehrte_datei_wird_einmal_eingelesen) {
  Speicherpaar p;
  schreibe(p.ordner / "a.txt", "abc");
  schreibe(p.ordner / "b.txt", "bleibt");
  ASSERT_TRUE(im_kontext(gleiche_ordner_ab(p.d)));
  const auto angebot = p.d->lage.eigenes_angebot;
  ASSERT_TRUE(angebot);
  struct timespec zeiten[2] = {{0, UTIME_OMIT}, {0, 0}};
  ::clock_gettime(CLOCK_REALTIME, &zeiten[1]);
  zeiten[1].tv_sec += 7;
  ASSERT_EQ(::utimensat(AT_FDCWD, (p.ordner / "a.txt").c_str(), zeiten, 0), 0);

  prot::Mitschnitt m;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(im_kontext(gleiche_ordner_ab(p.d)));
  std::vector<std::string> neu;
  for (auto& e : m.suche("kivra_ordner", "Ordner: eingelesen")) neu.push_back(e.feld("neu") ? *e.feld("neu") : "-");
  EXPECT_EQ(neu, (std::vector<std::string>{"1", "0", "0"}));
  struct stat st {};
  ASSERT_EQ(::lstat((p.ordner / "a.txt").c_str(), &st), 0);
  EXPECT_TRUE(p.d->lage.veroeffentlicht.at("a.txt").geaendert == aenderungszeit(st));
  EXPECT_EQ(p.d->lage.eigenes_angebot, angebot);
}

// A file that changes between the scan and the end of its read is not published as whatever the
// read saw: it keeps what was published before (or stays out) until the next round.
TEST(Sammlungsgrenzen, waehrend_des_lesens_geaenderte_datei_wartet) {
  Tempordner t;
  auto ablage = *kivra_blobs::Ablage::oeffne(t.pfad / "s", t.pfad / "s" / "blobs.db");
  fs::path ordner = t.pfad / "ordner";
  schreibe(ordner / "neu.txt", "eins");
  schreibe(ordner / "alt.txt", "alt1");
  schreibe(ordner / "ruhig.txt", "bleibt");
  auto frueher_liste = durchsuche_ordner(ordner).value();
  auto frueher = lies_ein(*ablage, frueher_liste, {}).value().neu;
  frueher.erase("neu.txt");
  // alt.txt was published before; both change after the scan took their size and time
  schreibe(ordner / "alt.txt", "alt0");
  struct timespec frueher_zeit[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (ordner / "alt.txt").c_str(), frueher_zeit, 0), 0);
  auto liste = durchsuche_ordner(ordner).value();
  for (auto name : {"neu.txt", "alt.txt"}) {
    schreibe(ordner / name, "zwei");
    struct timespec zeiten[2] = {{0, UTIME_OMIT}, {0, 0}};
    ::clock_gettime(CLOCK_REALTIME, &zeiten[1]);
    zeiten[1].tv_sec += 5;
    ASSERT_EQ(::utimensat(AT_FDCWD, (ordner / name).c_str(), zeiten, 0), 0);
  }
  auto e = lies_ein(*ablage, liste, frueher).value();
  EXPECT_FALSE(e.neu.contains("neu.txt")) << "published as the read saw it";
  ASSERT_TRUE(e.neu.contains("alt.txt"));
  EXPECT_EQ(e.neu.at("alt.txt").hash, frueher.at("alt.txt").hash);
  EXPECT_EQ(e.neu.at("alt.txt").geaendert, frueher.at("alt.txt").geaendert);
  ASSERT_TRUE(e.neu.contains("ruhig.txt"));
  EXPECT_EQ(e.neu.at("ruhig.txt").hash, kivra_blobs::blake3(std::vector<uint8_t>{'b', 'l', 'e', 'i', 'b', 't'}));
  // the next round reads it again and takes it
  auto danach = lies_ein(*ablage, durchsuche_ordner(ordner).value(), e.neu).value();
  EXPECT_EQ(danach.neu.at("neu.txt").hash, kivra_blobs::blake3(std::vector<uint8_t>{'z', 'w', 'e', 'i'}));
  EXPECT_EQ(danach.neu.at("alt.txt").hash, kivra_blobs::blake3(std::vector<uint8_t>{'z', 'w', 'e', 'i'}));
  ablage->beende();
}

// The store's sync of a round runs beside the wait for the next one; the worker returns only once
// the last one is done, so what the rounds read in is recorded as complete in the store.
TEST(Sammlungsgrenzen, speicher_ist_gesichert_wenn_die_arbeit_endet) {
  Speicherpaar p;
  p.d->ablage->sammle_sicherungen(true);
  schreibe(p.ordner / "a.txt", "abc");
  std::atomic<bool> angeboten{false};
  p.d->bei_angebot = [&](const std::optional<Inhaltshash>&) { angeboten = true; };
  asio::io_context ctx;
  auto arbeit = asio::co_spawn(ctx, synchronisiere(p.d, 100ms), asio::use_future);
  std::thread faden([&] { ctx.run(); });
  ASSERT_TRUE(warte_bis([&] { return angeboten.load(); }, 20s));
  p.d->beendet = true;
  p.d->weck();
  ASSERT_EQ(arbeit.wait_for(20s), std::future_status::ready);
  // closed at once: a sync still running after the worker returned would find it closed
  p.d->ablage->beende();
  faden.join();
  auto wieder = *kivra_blobs::Ablage::oeffne(p.t.pfad / "s", p.t.pfad / "s" / "blobs.db");
  std::string abc = "abc";
  auto h = kivra_blobs::blake3(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
  EXPECT_EQ(wieder->bestand(h).value(), kivra_blobs::Bestand::Vollstaendig);
}

namespace {

// Files in a store's data folder: blobs (without their group values) and all bytes.
struct Speichergroesse {
  size_t blobs = 0;
  uint64_t bytes = 0;
  size_t teile = 0;
};
Speichergroesse miss_speicher(const fs::path& speicher) {
  Speichergroesse g;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(speicher / "daten", ec)) {
    if (!e.path().filename().string().ends_with(".gruppen")) ++g.blobs;
    g.bytes += fs::file_size(e.path(), ec);
  }
  for (auto& e : fs::directory_iterator(speicher / "teile", ec)) {
    ++g.teile;
    g.bytes += fs::file_size(e.path(), ec);
  }
  return g;
}

std::string fassung(int datei, int version, size_t groesse) {
  std::string s(groesse, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 31 + datei * 7 + version * 13 + i / 977) % 251);
  return fmt::format("{}/{}:", datei, version) + s;
}

}  // namespace

// Many versions of a folder: each store keeps what the published collection holds and a small
// fixed overhead, not every version ever shared. A data folder left by an earlier run with stale
// blobs and a partial nobody offers is cleaned in its first round; the host still serves all it
// publishes.
TEST_F(Runden, speicher_haelt_nur_was_die_sammlung_braucht) {
  Tempordner alt;
  fs::path b_daten = alt.pfad / "daten";
  {
    // what an earlier run of an older version left: contents of former versions and a partial
    auto ablage = *kivra_blobs::Ablage::oeffne(b_daten / "speicher", b_daten / "speicher" / "blobs.db");
    for (int i = 0; i < 20; ++i) {
      auto s = fassung(i, 99, 3000);
      (void)ablage->speichere(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                              kivra_blobs::Format::Raw);
    }
    auto teil =
        ablage->oeffne_teil(kivra_blobs::blake3(std::vector<uint8_t>{'v', 'e', 'r', 'g', 'a', 'n', 'g', 'e', 'n'}),
                            1 << 20, kivra_blobs::Format::Raw);
    ASSERT_TRUE(teil) << teil.error().voll();
    ablage->beende();
  }
  Teilnehmer a(1, "Anna", starte(), *lz);
  Teilnehmer b(2, "Bo", starte(), *lz, b_daten);
  a.bietet_an(b);
  b.bietet_an(a);
  constexpr int dateien = 24;
  constexpr int fassungen = 6;
  auto groesse = [](int i) -> size_t { return i == 0 ? 200 * 1024 : 1000 + 97 * i; };
  auto schreibe_fassung = [&](int v) {
    for (int i = 0; i < dateien; ++i) schreibe(a.ordner / fmt::format("d{}.bin", i), fassung(i, v, groesse(i)));
  };
  schreibe_fassung(1);
  a.d->setze_ordner(a.ordner);
  b.d->setze_ordner(b.ordner);
  laufe(a);
  laufe(b);
  // the published content; the fixed part holds the root and the names blob of the collection
  // and the group values of the one large file
  const uint64_t inhalt = [&] {
    uint64_t n = 0;
    for (int i = 0; i < dateien; ++i) n += fassung(i, 1, groesse(i)).size();
    return n;
  }();
  const uint64_t fest = 16 * 1024;
  auto im_rahmen = [&](const Speichergroesse& g) {
    return g.blobs <= dateien + 2 && g.teile == 0 && g.bytes <= inhalt + fest;
  };
  for (int v = 1; v <= fassungen; ++v) {
    SCOPED_TRACE(v);
    if (v > 1) {
      // b holds a's current version before a changes it again (else it is b's own edit)
      ASSERT_TRUE(warte_bis([&] {
        auto g = a.d->sperre();
        auto e = a.d->lage.pfade.find("d1.bin");
        return e != a.d->lage.pfade.end() && e->second.geteilt == a.d->lage.veroeffentlicht.at("d1.bin").hash;
      }));
      schreibe_fassung(v);
    }
    ASSERT_TRUE(warte_bis([&] {
      for (int i = 0; i < dateien; ++i)
        if (lies(b.ordner / fmt::format("d{}.bin", i)) != fassung(i, v, groesse(i))) return false;
      return true;
    })) << dateien_in(b.ordner);
    bool gut = warte_bis(
        [&] {
          return im_rahmen(miss_speicher(a.t.pfad / "daten" / "speicher")) &&
                 im_rahmen(miss_speicher(b_daten / "speicher"));
        },
        30s);
    auto ga = miss_speicher(a.t.pfad / "daten" / "speicher"), gb = miss_speicher(b_daten / "speicher");
    std::printf("Fassung %d: Inhalt %zu Bytes; Gastgeber %zu Blobs, %zu Bytes; Gast %zu Blobs, %zu Bytes, %zu Teile\n",
                v, static_cast<size_t>(inhalt), ga.blobs, static_cast<size_t>(ga.bytes), gb.blobs,
                static_cast<size_t>(gb.bytes), gb.teile);
    EXPECT_TRUE(gut) << "Speicher über dem Rahmen";
  }
  // all a publishes is still there to be served
  {
    std::vector<Inhaltshash> hashes;
    {
      auto g = a.d->sperre();
      for (auto& [pfad, gef] : a.d->lage.veroeffentlicht) hashes.push_back(gef.hash);
    }
    for (auto& h : hashes) EXPECT_EQ(a.d->ablage->bestand(h).value(), kivra_blobs::Bestand::Vollstaendig);
  }
  ende(a);
  ende(b);
}

namespace {

// The guest as a process of its own: with KIVRA_TEST_HALT_NACH=n it kills itself with SIGKILL right
// after its n-th file replaced in the folder, before the batch's sync and bookkeeping.
std::atomic<int> ersetzt{0};
int halt_nach() {
  static int n = [] {
    const char* t = std::getenv("KIVRA_TEST_HALT_NACH");
    return t ? std::atoi(t) : 0;
  }();
  return n;
}

// Offers between the two processes go through files in a shared folder: "angebot-<id>" holds the
// device id and the root (or "-") of the latest offer.
void schreibe_angebot(const fs::path& ordner, uint16_t id, const GeraeteId& geraet,
                      const std::optional<Inhaltshash>& h) {
  fs::path ziel = ordner / fmt::format("angebot-{}", id), neu = ziel;
  neu += ".neu";
  schreibe(neu, kivra_blobs::als_hex(geraet) + " " + (h ? kivra_blobs::als_hex(*h) : std::string("-")));
  fs::rename(neu, ziel);
}

struct Angebotsbote {
  std::atomic<bool> ende{false};
  std::thread faden;
  Angebotsbote(fs::path ordner, uint16_t von, std::string name, std::shared_ptr<OrdnerDienst> d) {
    faden = std::thread([this, ordner, von, name, d] {
      std::string zuletzt;
      while (!ende) {
        std::string t = lies(ordner / fmt::format("angebot-{}", von));
        if (t != zuletzt && t.size() > 65) {
          zuletzt = t;
          auto geraet = kivra_blobs::hash_aus_hex(t.substr(0, 64));
          auto h = kivra_blobs::hash_aus_hex(t.substr(65));
          if (geraet) d->merke_angebot(von, name, *geraet, h ? std::optional<Inhaltshash>(*h) : std::nullopt);
        }
        std::this_thread::sleep_for(30ms);
      }
    });
  }
  ~Angebotsbote() {
    ende = true;
    faden.join();
  }
};

pid_t starte_gast(const fs::path& gemeinsam, const std::string& relay, int halt) {
  std::string ich = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> umgebung;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("KIVRA_TEST_")) umgebung.emplace_back(*e);
  umgebung.push_back("KIVRA_TEST_GAST=" + gemeinsam.string());
  umgebung.push_back("KIVRA_TEST_GAST_RELAY=" + relay);
  if (halt > 0) umgebung.push_back(fmt::format("KIVRA_TEST_HALT_NACH={}", halt));
  std::vector<char*> env, argv;
  for (auto& u : umgebung) env.push_back(u.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=Runden.abgebrochener_gast_macht_keine_kopien";
  argv = {ich.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, ich.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  return pid;
}

// The exit status, none when the process is still running after the time limit.
std::optional<int> warte_auf_prozess(pid_t pid, std::chrono::seconds grenze) {
  auto ende = std::chrono::steady_clock::now() + grenze;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > ende) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

extern "C" int renameat(int von_fd, const char* von, int nach_fd, const char* nach) {
  using Fn = int (*)(int, const char*, int, const char*);
  static Fn echt = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "renameat"));
  int r = echt(von_fd, von, nach_fd, nach);
  if (r == 0 && halt_nach() > 0 && ++ersetzt == halt_nach()) ::kill(::getpid(), SIGKILL);
  return r;
}

// A guest killed (-9) in the middle of a batch of updates, after some files were replaced and
// before the state file learnt of them; the host then writes the next version. When the guest
// comes back, every file reaches that version and no copy of a file Kivra itself wrote is made.
TEST_F(Runden, abgebrochener_gast_macht_keine_kopien) {
  constexpr int dateien = 60;
  constexpr int halt = 25;
  auto name = [](int i) { return fmt::format("f{:02}.txt", i); };
  auto inhalt = [](int i, int v) { return fmt::format("Datei {} in Fassung {}\n", i, v); };
  if (const char* gemeinsam = std::getenv("KIVRA_TEST_GAST")) {
    // the guest's side: a device at the host's relay, its folder and data folder in the shared one
    ::setenv("KIVRA_RELAY", std::getenv("KIVRA_TEST_GAST_RELAY"), 1);
    fs::path g = gemeinsam;
    Teilnehmer b(2, "Bo", starte(), *lz, g / "daten");
    b.ordner = g / "gast";
    fs::create_directories(b.ordner);
    auto id = b.geraet.id();
    b.d->bei_angebot = [g, id](const std::optional<Inhaltshash>& h) { schreibe_angebot(g, 2, id, h); };
    Angebotsbote bote(g, 1, "Anna", b.d);
    b.d->setze_ordner(b.ordner);
    laufe(b);
    // ends by the parent's kill (or its own); never on its own before that
    std::this_thread::sleep_for(300s);
    ADD_FAILURE() << "Gast nicht beendet";
    std::_Exit(3);
  }
  Tempordner gemeinsam;
  Teilnehmer a(1, "Anna", starte(), *lz);
  auto id = a.geraet.id();
  fs::path g = gemeinsam.pfad;
  a.d->bei_angebot = [g, id](const std::optional<Inhaltshash>& h) { schreibe_angebot(g, 1, id, h); };
  Angebotsbote bote(g, 2, "Bo", a.d);
  for (int i = 0; i < dateien; ++i) schreibe(a.ordner / name(i), inhalt(i, 1));
  a.d->setze_ordner(a.ordner);
  laufe(a);
  fs::path gast = g / "gast", gast_daten = g / "daten";
  auto alle_in = [&](int v) {
    for (int i = 0; i < dateien; ++i)
      if (lies(gast / name(i)) != inhalt(i, v)) return false;
    return true;
  };
  auto hash_von = [](const std::string& s) {
    return kivra_blobs::blake3(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };

  pid_t erster = starte_gast(g, relay->url(), halt);
  ASSERT_GT(erster, 0);
  // version 1 arrives and is recorded as shared, and the host has seen the guest hold it
  bool da = warte_bis([&] {
    if (!alle_in(1)) return false;
    auto zustand = lade_zustand(gast_daten, gast);
    for (int i = 0; i < dateien; ++i) {
      auto e = zustand.find(name(i));
      if (e == zustand.end() || e->second.geteilt != hash_von(inhalt(i, 1))) return false;
    }
    auto l = a.d->sperre();
    auto e = a.d->lage.pfade.find(name(dateien - 1));
    return e != a.d->lage.pfade.end() && e->second.geteilt == hash_von(inhalt(dateien - 1, 1));
  });
  if (!da) ::kill(erster, SIGKILL);
  ASSERT_TRUE(da) << dateien_in(gast);

  for (int i = 0; i < dateien; ++i) schreibe(a.ordner / name(i), inhalt(i, 2));
  auto status = warte_auf_prozess(erster, 90s);
  if (!status) {
    ::kill(erster, SIGKILL);
    warte_auf_prozess(erster, 10s);
  }
  ASSERT_TRUE(status) << "Gast nicht beim Ersetzen beendet";
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "Status " << *status;
  int neu = 0;
  for (int i = 0; i < dateien; ++i) neu += lies(gast / name(i)) == inhalt(i, 2);
  EXPECT_GE(neu, halt);

  // the host moves on while the guest is away
  for (int i = 0; i < dateien; ++i) schreibe(a.ordner / name(i), inhalt(i, 3));
  ASSERT_TRUE(warte_bis([&] {
    auto l = a.d->sperre();
    auto it = a.d->lage.veroeffentlicht.find(name(0));
    return a.d->lage.eigenes_angebot && it != a.d->lage.veroeffentlicht.end() &&
           it->second.hash == hash_von(inhalt(0, 3));
  }));
  pid_t zweiter = starte_gast(g, relay->url(), 0);
  ASSERT_GT(zweiter, 0);
  bool fertig = warte_bis([&] { return alle_in(3); }, 90s);
  // a copy would come with the same batches: give a late one the time of a few rounds
  std::this_thread::sleep_for(1s);
  ::kill(zweiter, SIGKILL);
  warte_auf_prozess(zweiter, 10s);
  EXPECT_TRUE(fertig) << dateien_in(gast);
  std::vector<std::string> kopien;
  for (auto& e : fs::directory_iterator(gast))
    if (e.path().filename().string().find("(von ") != std::string::npos) kopien.push_back(e.path().filename());
  EXPECT_TRUE(kopien.empty()) << kopien.size() << " Kopien, etwa " << kopien.front();
  ende(a);
}
