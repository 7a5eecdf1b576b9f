#include <gtest/gtest.h>

#include <kivra_laufzeit/kanal.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/stoppsignal.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>

#include "test_hilfe.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

using namespace kivra_laufzeit;
using namespace std::chrono_literals;
using test::fuehre_aus;
using test::neue_laufzeit;

namespace {

size_t faeden_mit_namen(const std::string& name) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  return n;
}

Aufgabe<int> verdopple(int x) {
  co_await schlafe(1ms);
  co_return 2 * x;
}

Aufgabe<int> wirft() {
  co_await schlafe(1ms);
  throw std::runtime_error("kaputt");
}

}  // namespace

TEST(Laufzeit, arbeitsfaeden_tragen_ihren_namen_und_enden_mit_ihr) {
  auto lz = neue_laufzeit(4, "kivra");
  EXPECT_EQ(faeden_mit_namen("kivra"), 4u);
  EXPECT_EQ(lz->arbeiter(), 4u);
  lz->beende(0ms);
  EXPECT_EQ(faeden_mit_namen("kivra"), 0u);
  EXPECT_FALSE(Laufzeit::baue(0, "kivra").has_value());
}

TEST(Laufzeit, griff_liefert_wert_ausnahme_und_zeitgrenze) {
  auto lz = neue_laufzeit();
  EXPECT_EQ(fuehre_aus(*lz, verdopple(21)), 42);

  protokoll::Mitschnitt m;
  auto g = lz->starte(wirft());
  auto r = g.warte_hoechstens(10s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().voll(), "Aufgabe mit Ausnahme beendet: kaputt");
  EXPECT_EQ(m.suche("kivra_laufzeit", "Aufgabe mit Ausnahme beendet").size(), 1u);
  // The result is handed out once.
  EXPECT_EQ(g.warte_blockierend().error().voll(), "Ergebnis schon abgeholt");

  // A task that never ends: the wait gives up, the task is left running.
  Stoppsignal nie;
  auto haengt = lz->starte(nie.warte());
  EXPECT_FALSE(haengt.warte_hoechstens(20ms).has_value());
  EXPECT_FALSE(haengt.fertig());
  nie.melde();
  auto ende = haengt.warte_hoechstens(10s);
  ASSERT_TRUE(ende && ende->has_value());
}

TEST(Laufzeit, griff_in_einer_aufgabe_erwarten) {
  auto lz = neue_laufzeit();
  auto lz_roh = lz.get();
  int r = fuehre_aus(*lz, [](Laufzeit* l) -> Aufgabe<int> {
    auto g = l->starte(verdopple(5));
    auto e = co_await g.warte();
    co_return e.value_or(-1);
  }(lz_roh));
  EXPECT_EQ(r, 10);
}

TEST(Laufzeit, blockierend_liefert_wert_und_wirft_weiter) {
  auto lz = neue_laufzeit(2, "kivra");
  auto r = fuehre_aus(*lz, []() -> Aufgabe<std::string> {
    std::string name = co_await blockierend([] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      return std::string(buf);
    });
    bool geworfen = false;
    try {
      co_await blockierend([]() -> int { throw std::runtime_error("platte weg"); });
    } catch (const std::runtime_error& e) {
      geworfen = std::string(e.what()) == "platte weg";
    }
    co_return geworfen ? name : std::string("nicht geworfen");
  }());
  EXPECT_EQ(r, "kivra-block");

  // Two blocking jobs that wait for each other both get a thread.
  auto beide = fuehre_aus(*lz, [](Laufzeit* l) -> Aufgabe<bool> {
    auto paar = einmal<int>();
    auto senden = std::make_shared<EinmalSender<int>>(std::move(paar.first));
    auto empfang = std::make_shared<EinmalEmpfaenger<int>>(std::move(paar.second));
    auto warte_zehn = [empfang] { return empfang->empfange_hoechstens(10s); };
    Vorhaben<Abholung<int>> warten(co_await asio::this_coro::executor, l->blockierend(std::move(warte_zehn)));
    auto sende_sieben = [senden] { senden->sende(7); };
    co_await l->blockierend(std::move(sende_sieben));
    co_await warten.ende();
    auto w = warten.nimm();
    co_return w && w->hat_wert() && **w == 7;
  }(lz.get()));
  EXPECT_TRUE(beide);
}

TEST(Laufzeit, abbrechen_beendet_eine_wartende_aufgabe) {
  auto lz = neue_laufzeit();
  auto [tx, rx] = schlange<int>();
  auto g = lz->starte([](SchlangeEmpfaenger<int> r) -> Aufgabe<int> {
    auto v = co_await r.empfange();
    co_return v.value_or(-1);
  }(std::move(rx)));
  std::this_thread::sleep_for(20ms);
  g.abbrechen();
  auto r = g.warte_hoechstens(10s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().voll(), "Aufgabe abgebrochen");
}

// A task stuck in waits that never end must neither hang the shutdown nor be touched afterwards.
TEST(Laufzeit, beenden_gibt_haengende_aufgaben_nach_der_gnadenfrist_auf) {
  auto lz = neue_laufzeit(4, "kivra");
  Stoppsignal draussen;
  auto [tx, rx] = schlange<int>();
  auto [wtx, wrx] = wache<int>(0);
  std::atomic<int> gestartet{0};

  std::vector<Griff<void>> griffe;
  griffe.push_back(lz->starte([](Stoppsignal s, std::atomic<int>* n) -> Aufgabe<void> {
    ++*n;
    co_await s.warte();
  }(draussen, &gestartet)));
  griffe.push_back(lz->starte([](SchlangeEmpfaenger<int> r, std::atomic<int>* n) -> Aufgabe<void> {
    ++*n;
    co_await r.empfange();
  }(std::move(rx), &gestartet)));
  griffe.push_back(lz->starte([](std::atomic<int>* n) -> Aufgabe<void> {
    ++*n;
    // Holds its own channel: a cycle only the runtime can break.
    Stoppsignal eigenes;
    auto [t, r] = wache<int>(1);
    co_await eigenes.warte();
  }(&gestartet)));
  griffe.push_back(lz->starte([](std::atomic<int>* n) -> Aufgabe<void> {
    ++*n;
    co_await schlafe(1h);
  }(&gestartet)));
  griffe.push_back(lz->starte([](std::atomic<int>* n) -> Aufgabe<void> {
    ++*n;
    co_await blockierend([] { std::this_thread::sleep_for(300ms); });
  }(&gestartet)));
  griffe.push_back(lz->starte([](WacheEmpfaenger<int> w, std::atomic<int>* n) -> Aufgabe<void> {
    ++*n;
    for (;;) co_await w.geaendert();
  }(std::move(wrx), &gestartet)));
  // Its handle dropped at once: the runtime alone owns it.
  lz->starte([](std::atomic<int>* n) -> Aufgabe<void> {
    ++*n;
    Stoppsignal nie;
    co_await nie.warte();
  }(&gestartet));
  for (int i = 0; i < 500 && gestartet < 7; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(gestartet.load(), 7);

  auto vorher = std::chrono::steady_clock::now();
  lz->beende(100ms);
  auto dauer = std::chrono::steady_clock::now() - vorher;
  EXPECT_LT(dauer, 10s);
  lz->beende(100ms);  // harmless

  for (auto& g : griffe) {
    auto r = g.warte_hoechstens(1s);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().voll(), "Aufgabe aufgegeben");
  }
  // Late senders reach nothing (ASan would catch a touch of the freed runtime).
  draussen.melde();
  tx.sende(1);
  wtx.sende(2);
  EXPECT_FALSE(lz->starte(verdopple(1)).warte_blockierend().has_value());
  lz.reset();
  draussen.melde();
  // The blocking job finishes on its own thread after the runtime is gone.
  std::this_thread::sleep_for(400ms);
}

TEST(Laufzeit, letzter_griff_auf_die_laufzeit_in_ihrer_eigenen_aufgabe) {
  auto lz = neue_laufzeit();
  std::atomic<bool> fertig{false};
  auto selbst = std::make_shared<std::shared_ptr<Laufzeit>>(lz);
  lz->starte([](std::shared_ptr<std::shared_ptr<Laufzeit>> s, std::atomic<bool>* f) -> Aufgabe<void> {
    co_await schlafe(1ms);
    s->reset();  // the runtime's last owner goes on its own worker: no self-join
    *f = true;
  }(selbst, &fertig));
  selbst.reset();
  lz.reset();
  for (int i = 0; i < 1000 && !fertig; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(fertig.load());
  std::this_thread::sleep_for(700ms);  // the helper thread ends the runtime after its grace
}

TEST(Laufzeit, aufgabe_startet_aufgabe_die_sofort_wartet) {
  auto lz = test::neue_laufzeit(2);
  auto aussen = [](std::shared_ptr<Laufzeit> l) -> Aufgabe<int> {
    Stoppsignal s;
    // The inner task's first step is a wait: started from a worker it must not run inline
    // while the runtime holds its own lock.
    auto innen = l->starte([](Stoppsignal s) -> Aufgabe<int> {
      co_await s.warte();
      co_return 7;
    }(s));
    s.melde();
    auto r = co_await innen.warte();
    co_return r ? *r : -1;
  };
  auto g = lz->starte(aussen(lz));
  auto r = g.warte_hoechstens(std::chrono::seconds(10));
  ASSERT_TRUE(r) << "verklemmt";
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, 7);
}

// The awaiting task may remove what a job's captures hold as soon as it resumes (a store's
// database files): the captures must be gone by then, also when the job threw.
TEST(Laufzeit, blockierend_gibt_die_fangwerte_vor_dem_weiterlaufen_frei) {
  struct Langsam {
    std::shared_ptr<std::atomic<bool>> weg;
    ~Langsam() {
      std::this_thread::sleep_for(150ms);
      weg->store(true);
    }
  };
  auto lz = neue_laufzeit(2, "kivra");
  for (bool wirft : {false, true}) {
    auto weg = std::make_shared<std::atomic<bool>>(false);
    auto frei = fuehre_aus(*lz, [](bool wirft, std::shared_ptr<std::atomic<bool>> weg) -> Aufgabe<bool> {
      std::shared_ptr<Langsam> h(new Langsam{weg});
      auto job = [h = std::move(h), wirft]() -> int {
        if (wirft) throw std::runtime_error("platte weg");
        return h ? 1 : 0;
      };
      try {
        co_await blockierend(std::move(job));
      } catch (const std::runtime_error&) {
      }
      co_return weg->load();
    }(wirft, weg));
    EXPECT_TRUE(frei) << (wirft ? "nach einer Ausnahme" : "nach einem Wert");
  }
}

TEST(Laufzeit, blockierend_ausserhalb_einer_laufzeit_nutzt_faeden_wieder) {
  // A plain io_context, as a program or bench without a runtime uses it.
  asio::io_context io;
  auto f = asio::co_spawn(
      io,
      []() -> Aufgabe<std::tuple<size_t, bool, bool, std::string>> {
        std::set<pid_t> faeden;
        for (int i = 0; i < 40; ++i) {
          auto wer = [] { return ::gettid(); };
          faeden.insert(co_await blockierend(std::move(wer)));
        }
        bool geworfen = false;
        try {
          co_await blockierend([]() -> int { throw std::runtime_error("platte weg"); });
        } catch (const std::runtime_error& e) {
          geworfen = std::string(e.what()) == "platte weg";
        }
        // no cap outside a runtime: two jobs that wait for each other both get a thread
        auto paar = einmal<int>();
        auto senden = std::make_shared<EinmalSender<int>>(std::move(paar.first));
        auto empfang = std::make_shared<EinmalEmpfaenger<int>>(std::move(paar.second));
        auto warte_zehn = [empfang] { return empfang->empfange_hoechstens(10s); };
        Vorhaben<Abholung<int>> warten(co_await asio::this_coro::executor, blockierend(std::move(warte_zehn)));
        auto sende_sieben = [senden] { senden->sende(7); };
        co_await blockierend(std::move(sende_sieben));
        co_await warten.ende();
        auto w = warten.nimm();
        bool beide = w && w->hat_wert() && **w == 7;
        char name[16] = {};
        auto benannt = [&name] { pthread_getname_np(pthread_self(), name, sizeof name); };
        co_await blockierend(std::move(benannt));
        co_return std::tuple{faeden.size(), geworfen, beide, std::string(name)};
      },
      asio::use_future);
  io.run();
  auto [faeden, geworfen, beide, name] = f.get();
  // a thread per job would make 40; one that has just handed back its result may not be idle yet
  EXPECT_LT(faeden, 20u);
  EXPECT_TRUE(geworfen);
  EXPECT_TRUE(beide);
  EXPECT_EQ(name, "kivra-block");
}
