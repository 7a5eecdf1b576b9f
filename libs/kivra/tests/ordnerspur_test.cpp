// The folder track on a real device: starting the service on the first choice, keeping offers
// that come before it, reusing it, and a failed start that is tried again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <kivra_laufzeit/kanal.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_p2p/identitaet.hpp>

#include "net_test_hilfe.hpp"
#include "ordnerspur.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Polls on the calling thread, so the condition runs many times and must tolerate that. The extra
// call after the deadline catches a condition that came true during the last sleep.
bool warte_bis(const std::function<bool()>& bedingung, std::chrono::seconds grenze = 30s) {
  auto ende = std::chrono::steady_clock::now() + grenze;
  while (std::chrono::steady_clock::now() < ende) {
    if (bedingung()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return bedingung();
}

// Collects what a track sends and reports. The callbacks write from the track's side while the
// test reads, so both vectors are touched under sperre, and the two getters filter into copies the
// test can examine without holding it.
struct Aufzeichnung {
  std::mutex sperre;
  std::vector<kivra::Sitzungsereignis> ereignisse;
  std::vector<kivra_core::Nachricht> gesendet;

  std::vector<kivra_ordner::Ordnerstand> staende() {
    std::lock_guard l(sperre);
    std::vector<kivra_ordner::Ordnerstand> r;
    for (auto& e : ereignisse)
      if (auto* o = std::get_if<kivra::ereignis::Ordner>(&e)) r.push_back(o->stand);
    return r;
  }
  std::vector<kivra_core::Ordnerangebot> angebote() {
    std::lock_guard l(sperre);
    std::vector<kivra_core::Ordnerangebot> r;
    for (auto& n : gesendet)
      if (auto* a = std::get_if<kivra_core::Ordnerangebot>(&n)) r.push_back(*a);
    return r;
  }
};

struct Ordnerspuren : kivra_net::test::Geraete {
  // The process id keeps test processes running side by side out of each other's folders.
  fs::path basis = fs::temp_directory_path() / ("kivra-ordnerspur-test-" + std::to_string(::getpid()));
  kivra_laufzeit::Wache<kivra_ordner::Ordnerwahl> wache{kivra_ordner::Ordnerwahl{}};
  std::shared_ptr<Aufzeichnung> auf = std::make_shared<Aufzeichnung>();

  void SetUp() override {
    Geraete::SetUp();
    // Clears leftovers of an earlier run that had the same process id, since an old store under
    // basis would distort the checks.
    fs::remove_all(basis);
    fs::create_directories(basis / "a");
    fs::create_directories(basis / "b");
    ::setenv("LOCALAPPDATA", (basis / "lokal").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("LOCALAPPDATA");
    fs::remove_all(basis);
  }

  std::shared_ptr<kivra::Ordnerspur> spur_auf(kivra_net::Geraet& g, kivra::Rolle rolle) {
    // The callbacks own a share of the record through this copy, so a late call from the track
    // still finds it alive.
    auto a = auf;
    auto sende = [a](kivra_core::Nachricht n) {
      std::lock_guard l(a->sperre);
      a->gesendet.push_back(std::move(n));
    };
    auto senke = std::make_shared<const std::function<void(kivra::Sitzungsereignis)>>([a](kivra::Sitzungsereignis e) {
      std::lock_guard l(a->sperre);
      a->ereignisse.push_back(std::move(e));
    });
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame. The
    // closure is therefore a named local that lives until fuehre_aus has delivered the result.
    auto starte_spur = [&]() -> kivra_laufzeit::Aufgabe<std::shared_ptr<kivra::Ordnerspur>> {
      // The 4 is our own participant id; the first test expects it again as the id in the offer.
      co_return kivra::starte_ordnerspur(g, std::make_shared<std::atomic<uint16_t>>(4), rolle, sende, senke,
                                         wache.abonniere());
    };
    return kivra_net::test::fuehre_aus(*lz, starte_spur());
  }
};

}  // namespace

TEST_F(Ordnerspuren, startet_den_dienst_einmal_und_behaelt_fruehere_angebote) {
  auto g = starte();
  auto spur = spur_auf(g, kivra::Rolle::Gast);
  auto cleo = kivra_p2p::Schluesselpaar::neu().oeffentlich;
  std::array<uint8_t, 32> wurzel{};
  wurzel.fill(7);
  // a member's offer is sent once: it must survive until our own service runs
  kivra::merke_angebot(*spur, 3, "Cleo", cleo, wurzel);

  wache.sende(std::nullopt);
  // That nothing happens cannot be polled for, so the test gives a wrong start a fixed time to
  // show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(spur->hole_dienst());
  EXPECT_TRUE(auf->staende().empty());

  wache.sende(basis / "a");
  ASSERT_TRUE(warte_bis([&] { return spur->hole_dienst() != nullptr; }));
  // Kept to the end: it is compared after the second choice to prove reuse, and it still allows
  // reading beendet once the track is over.
  auto dienst = spur->hole_dienst();
  {
    // The block releases the service's lock before the waits below, which need the service to make
    // progress.
    auto l = dienst->sperre();
    ASSERT_TRUE(dienst->lage.mitglieder.contains(3));
    EXPECT_EQ(dienst->lage.mitglieder.at(3).name, "Cleo");
  }
  EXPECT_TRUE(fs::exists(basis / "lokal" / "Kivra" / "ordner" / "speicher" / "blobs.db"));
  // Looks for an offer that carries a hash; one without a hash is the withdrawal tested further
  // down.
  ASSERT_TRUE(warte_bis([&] {
    for (auto& a : auf->angebote())
      if (a.hash) return true;
    return false;
  }));
  auto angebot = auf->angebote().back();
  EXPECT_EQ(angebot.id, 4);
  EXPECT_EQ(angebot.geraet, g.id());
  ASSERT_FALSE(auf->staende().empty());
  EXPECT_EQ(auf->staende().back().ordnername, "a");

  // another folder: the same service, no second store
  wache.sende(basis / "b");
  ASSERT_TRUE(warte_bis([&] {
    auto s = auf->staende();
    return !s.empty() && s.back().ordnername == "b";
  }));
  EXPECT_EQ(spur->hole_dienst(), dienst);

  // giving the folder up withdraws the offer
  wache.sende(std::nullopt);
  // Calling back() without a check for empty is fine here: the earlier waits saw an entry in both
  // lists, and the record only grows.
  ASSERT_TRUE(warte_bis([&] { return !auf->angebote().back().hash; }));
  ASSERT_TRUE(warte_bis([&] { return !auf->staende().back().ordnername; }));

  kivra::beende_ordnerspur(*spur);
  EXPECT_TRUE(dienst->beendet);
  schliesse(g);
}

TEST_F(Ordnerspuren, gescheiterter_start_wird_bei_der_naechsten_wahl_wiederholt) {
  // a file where the data folder's parent should be: the folder cannot be made
  std::ofstream(basis / "datei") << "x";
  ::setenv("LOCALAPPDATA", (basis / "datei").c_str(), 1);
  auto g = starte();
  auto spur = spur_auf(g, kivra::Rolle::Gastgeber);
  // Set up before the choice, so that the warning from the failed start falls within the
  // recording.
  kivra_laufzeit::protokoll::Mitschnitt m;
  wache.sende(basis / "a");
  ASSERT_TRUE(warte_bis([&] { return !auf->staende().empty(); }));
  // Leaves time for a second report to turn up; without the pause the count of one would prove
  // little.
  std::this_thread::sleep_for(200ms);
  auto staende = auf->staende();
  ASSERT_EQ(staende.size(), 1u);
  EXPECT_EQ(staende[0], (kivra_ordner::Ordnerstand{std::nullopt, "Ordner-Sync startet nicht.", 0, 0, 0, 0}));
  bool gewarnt = false;
  for (auto& e : m.ereignisse())
    if (e.ziel == "kivra::ordnerspur" && e.nachricht.starts_with("Ordner-Sync: Datenordner fehlt")) gewarnt = true;
  EXPECT_TRUE(gewarnt);
  EXPECT_FALSE(spur->hole_dienst());

  ::setenv("LOCALAPPDATA", (basis / "lokal").c_str(), 1);
  // The same folder again: an equal value must still count as a new choice, or the failed start
  // would never be repeated.
  wache.sende(basis / "a");
  ASSERT_TRUE(warte_bis([&] { return spur->hole_dienst() != nullptr; }));
  kivra::beende_ordnerspur(*spur);
  schliesse(g);
}
