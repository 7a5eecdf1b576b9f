// The media send loop over a real QUIC connection on loopback: streams per keyframe, giving up on
// a peer that does not keep pace, and the whole way into the receiver's stage.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>

#include <asio/this_coro.hpp>

#include <kivra_laufzeit/zeitgeber.hpp>
#include <kivra_net/strom.hpp>
#include <kivra_net/verbindung.hpp>

#include "net_test_hilfe.hpp"
#include "testbilder.hpp"
#include "versand.hpp"

namespace kivra {
namespace {

using namespace std::chrono_literals;
using kivra_core::Einheit;
using kivra_core::Kopf;
using kivra_core::Medienrahmen;
using kivra_core::Spur;
using kivra_laufzeit::Aufgabe;

template <class F>
bool bis(F bedingung, std::chrono::milliseconds grenze = 10s) {
  const auto ende = std::chrono::steady_clock::now() + grenze;
  while (!bedingung()) {
    if (std::chrono::steady_clock::now() > ende) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A unit whose one NAL unit carries its number in the first bytes.
Einheitszeiger einheit(uint32_t nummer, bool keyframe, size_t groesse = 16) {
  Einheit e;
  e.nalus.emplace_back(groesse, uint8_t{0x41});
  std::memcpy(e.nalus[0].data(), &nummer, sizeof nummer);
  e.zeit = nummer * 1000ull;
  e.keyframe = keyframe;
  return std::make_shared<const Einheit>(std::move(e));
}

struct Versand : kivra_net::test::Geraete {
  kivra_net::Geraet a, b;
  kivra_net::Verbindung ab, ba;          // a sends, b receives
  std::atomic<int> schluesselbilder{0};  // requests, refused ones too
  std::atomic<bool> erlaubt{true};       // whether the peer's limit lets a request go out

  void SetUp() override {
    kivra_net::test::Geraete::SetUp();
    a = starte();
    b = starte();
    auto ziel = kivra_p2p::Knotenadresse{b.id(), std::nullopt, b.endpunkt->direkte_adressen()};
    auto verbinde = [&]() -> Aufgabe<void> {
      auto annahme = kivra_laufzeit::Vorhaben<kivra_net::Ergebnis<std::optional<kivra_net::Verbindung>>>(
          co_await asio::this_coro::executor, kivra_net::naechste_verbindung(b));
      auto v = co_await a.endpunkt->verbinde(ziel, "kivra/2");
      if (!v) throw std::runtime_error(v.error().voll());
      ab = *v;
      co_await annahme.ende();
      ba = ***annahme.nimm();
    };
    kivra_net::test::fuehre_aus(*lz, verbinde());
  }
  void TearDown() override {
    ab.reset();
    ba.reset();
    if (a.endpunkt) schliesse(a);
    if (b.endpunkt) schliesse(b);
  }

  kivra_laufzeit::Griff<void> starte_versand(kivra_laufzeit::RundrufEmpfaenger<Einheitszeiger> abo, uint16_t quelle,
                                             Spur spur) {
    auto bitte = [this] {
      ++schluesselbilder;
      return erlaubt.load();
    };
    return lz->starte(sende_medien(ab, std::move(abo), quelle, spur, std::move(bitte)));
  }

  kivra_net::Leser naechster_strom() {
    auto ablauf = [&]() -> Aufgabe<kivra_net::Leser> {
      auto s = co_await kivra_laufzeit::mit_frist(10s, ba->nimm_uni());
      if (!s || !*s) throw std::runtime_error("kein Strom");
      co_return kivra_net::Leser(std::move(**s));
    };
    return kivra_net::test::fuehre_aus(*lz, ablauf());
  }
  // The next frame; none at the stream's clean end. Errors and a silent stream fail the test.
  std::optional<Medienrahmen> lies(kivra_net::Leser& leser) {
    auto ablauf = [&]() -> Aufgabe<std::optional<Medienrahmen>> {
      auto r = co_await kivra_laufzeit::mit_frist(10s, kivra_net::lies_medienrahmen(leser));
      if (!r) throw std::runtime_error("Strom schweigt");
      if (!*r) throw std::runtime_error(r->error().voll());
      co_return std::move(**r);
    };
    return kivra_net::test::fuehre_aus(*lz, ablauf());
  }
  // The numbers of all units up to the stream's end, after its header.
  std::vector<uint32_t> lies_strom(kivra_net::Leser& leser, const Kopf& kopf) {
    auto erster = lies(leser);
    EXPECT_EQ(erster, (std::optional<Medienrahmen>(kopf)));
    return lies_einheiten(leser);
  }
  std::vector<uint32_t> lies_einheiten(kivra_net::Leser& leser) {
    std::vector<uint32_t> nummern;
    while (auto r = lies(leser)) {
      auto* e = std::get_if<Einheit>(&*r);
      if (!e) {
        ADD_FAILURE() << "zweiter Kopf";
        break;
      }
      uint32_t n = 0;
      std::memcpy(&n, e->nalus.at(0).data(), sizeof n);
      nummern.push_back(n);
    }
    return nummern;
  }
};

TEST(Stromprioritaet, steuerung_vor_bildschirm_vor_kameras_neuester_strom_zuerst) {
  // In the order the scheduler must serve them; the control stream keeps the default 0.
  const int32_t reihe[] = {0, stromprioritaet(Spur::Bildschirm, true), stromprioritaet(Spur::Bildschirm, false),
                           stromprioritaet(Spur::Kamera, true), stromprioritaet(Spur::Kamera, false)};
  for (size_t i = 1; i < std::size(reihe); ++i) EXPECT_GT(reihe[i - 1], reihe[i]) << i;
}

TEST_F(Versand, jeder_keyframe_oeffnet_den_naechsten_strom) {
  kivra_laufzeit::Rundruf<Einheitszeiger> quelle(64);
  auto loop = starte_versand(quelle.abonniere(), 3, Spur::Kamera);
  // Nothing is sent before the first keyframe; then every keyframe starts a stream of its own.
  const std::pair<uint32_t, bool> folge[] = {{1, false}, {2, true},  {3, false}, {4, false},
                                             {5, true},  {6, false}, {7, true},  {8, false}};
  for (auto [n, key] : folge) quelle.sende(einheit(n, key));
  { auto weg = std::move(quelle); }  // the source ends: the loop finishes its streams and ends
  // The newest stream goes first, so the peer may see them in any order.
  std::map<uint64_t, std::vector<uint32_t>> stroeme;
  for (int i = 0; i < 3; ++i) {
    auto s = naechster_strom();
    auto kopf = lies(s);
    ASSERT_TRUE(kopf && std::holds_alternative<Kopf>(*kopf));
    auto k = std::get<Kopf>(*kopf);
    EXPECT_EQ(k.quelle, 3);
    EXPECT_EQ(k.spur, Spur::Kamera);
    stroeme[k.folge] = lies_einheiten(s);
  }
  EXPECT_EQ(stroeme, (std::map<uint64_t, std::vector<uint32_t>>{{0, {2, 3, 4}}, {1, {5, 6}}, {2, {7, 8}}}));
  ASSERT_TRUE(loop.warte_hoechstens(10s));
  EXPECT_EQ(schluesselbilder.load(), 1);
}

TEST_F(Versand, rueckstand_in_der_quelle_fordert_ein_schluesselbild_an) {
  kivra_laufzeit::Rundruf<Einheitszeiger> quelle(4);
  auto abo = quelle.abonniere();
  // Ten units before the loop takes any: it has fallen behind before its first wait.
  for (uint32_t n = 1; n <= 10; ++n) quelle.sende(einheit(n, false));
  auto loop = starte_versand(std::move(abo), 0, Spur::Bildschirm);
  ASSERT_TRUE(bis([&] { return schluesselbilder.load() == 2; }));
  quelle.sende(einheit(11, true));
  auto s = naechster_strom();
  { auto weg = std::move(quelle); }
  EXPECT_EQ(lies_strom(s, Kopf{0, 0, Spur::Bildschirm}), (std::vector<uint32_t>{11}));
  ASSERT_TRUE(loop.warte_hoechstens(10s));
  EXPECT_EQ(schluesselbilder.load(), 2);
}

TEST_F(Versand, empfaenger_der_nicht_liest_laesst_den_strom_aufgeben) {
  constexpr uint32_t anzahl = 400;
  kivra_laufzeit::Rundruf<Einheitszeiger> quelle(1024);
  auto loop = starte_versand(quelle.abonniere(), 0, Spur::Bildschirm);
  // 64 KiB per unit: the stream's send buffer and the peer's window hold a few dozen, the queue
  // 240 more, and the rest finds the queue full.
  for (uint32_t n = 0; n < anzahl; ++n) quelle.sende(einheit(n, n == 0, 64 * 1024));
  ASSERT_TRUE(bis([&] { return schluesselbilder.load() == 2; }, 20s));
  quelle.sende(einheit(anzahl, true));
  auto s0 = naechster_strom();
  auto s1 = naechster_strom();
  { auto weg = std::move(quelle); }
  // What was queued still arrives, in order, and the stream ends cleanly; the rest was dropped.
  auto nummern = lies_strom(s0, Kopf{0, 0, Spur::Bildschirm});
  EXPECT_GE(nummern.size(), schreibschlange_groesse);
  EXPECT_LT(nummern.size(), anzahl);
  for (size_t i = 0; i < nummern.size(); ++i) ASSERT_EQ(nummern[i], i);
  EXPECT_EQ(lies_strom(s1, Kopf{1, 0, Spur::Bildschirm}), (std::vector<uint32_t>{anzahl}));
  ASSERT_TRUE(loop.warte_hoechstens(10s));
  EXPECT_EQ(schluesselbilder.load(), 2);
}

TEST_F(Versand, vom_empfaenger_gestoppter_strom_naechster_keyframe_oeffnet_die_naechste_nummer) {
  kivra_laufzeit::Rundruf<Einheitszeiger> quelle(64);
  auto loop = starte_versand(quelle.abonniere(), 2, Spur::Kamera);
  quelle.sende(einheit(1, true));
  auto s0 = naechster_strom();
  EXPECT_EQ(lies(s0), (std::optional<Medienrahmen>(Kopf{0, 2, Spur::Kamera})));
  ASSERT_TRUE(lies(s0));
  ASSERT_TRUE(kivra_net::stoppe_empfang(s0.lesestrom()));
  // The writer learns of the stop at its next write; the loop at the unit after that.
  uint32_t n = 2;
  ASSERT_TRUE(bis([&] {
    quelle.sende(einheit(n++, false));
    std::this_thread::sleep_for(10ms);
    return schluesselbilder.load() == 2;
  }));
  quelle.sende(einheit(1000, true));
  auto s1 = naechster_strom();
  EXPECT_EQ(lies(s1), (std::optional<Medienrahmen>(Kopf{1, 2, Spur::Kamera})));
  auto erste = lies(s1);
  ASSERT_TRUE(erste && std::holds_alternative<Einheit>(*erste));
  EXPECT_EQ(std::get<Einheit>(*erste), *einheit(1000, true));
  { auto weg = std::move(quelle); }
  ASSERT_TRUE(loop.warte_hoechstens(10s));
}

// A refused request is not lost: the loop asks again at every unit until one goes out, and stops
// asking once one has, or once a keyframe came without one.
TEST_F(Versand, abgelehnte_bitte_wird_bei_jeder_einheit_wiederholt) {
  erlaubt = false;
  kivra_laufzeit::Rundruf<Einheitszeiger> quelle(64);
  auto loop = starte_versand(quelle.abonniere(), 2, Spur::Kamera);
  ASSERT_TRUE(bis([&] { return schluesselbilder.load() == 1; }));
  quelle.sende(einheit(1, false));
  quelle.sende(einheit(2, false));
  ASSERT_TRUE(bis([&] { return schluesselbilder.load() == 3; }));
  erlaubt = true;
  quelle.sende(einheit(3, false));  // this one's request goes out
  quelle.sende(einheit(4, false));
  quelle.sende(einheit(5, true));
  quelle.sende(einheit(6, false));
  auto s0 = naechster_strom();
  EXPECT_EQ(lies(s0), (std::optional<Medienrahmen>(Kopf{0, 2, Spur::Kamera})));
  EXPECT_EQ(lies(s0), (std::optional<Medienrahmen>(*einheit(5, true))));
  EXPECT_EQ(lies(s0), (std::optional<Medienrahmen>(*einheit(6, false))));
  EXPECT_EQ(schluesselbilder.load(), 4);

  // The peer stops the stream while its limit refuses: asked at every unit until a keyframe comes.
  erlaubt = false;
  ASSERT_TRUE(kivra_net::stoppe_empfang(s0.lesestrom()));
  uint32_t n = 7;
  ASSERT_TRUE(bis([&] {
    quelle.sende(einheit(n++, false));
    std::this_thread::sleep_for(10ms);
    return schluesselbilder.load() >= 6;
  }));
  quelle.sende(einheit(1000, true));
  quelle.sende(einheit(1001, false));
  auto s1 = naechster_strom();
  EXPECT_EQ(lies(s1), (std::optional<Medienrahmen>(Kopf{1, 2, Spur::Kamera})));
  EXPECT_EQ(lies(s1), (std::optional<Medienrahmen>(*einheit(1000, true))));
  EXPECT_EQ(lies(s1), (std::optional<Medienrahmen>(*einheit(1001, false))));
  const int bitten = schluesselbilder.load();
  quelle.sende(einheit(1002, false));
  EXPECT_EQ(lies(s1), (std::optional<Medienrahmen>(*einheit(1002, false))));
  EXPECT_EQ(schluesselbilder.load(), bitten) << "nach dem Schlüsselbild keine Bitte mehr";
  { auto weg = std::move(quelle); }
  ASSERT_TRUE(loop.warte_hoechstens(10s));
}

// The loop has moved on to a newer stream (its side of this queue is gone) when this stream's write
// fails: the writer drops what is left and ends instead of spinning on the empty, closed queue.
TEST_F(Versand, schreiber_endet_nach_fehlschlag_ohne_sender) {
  auto oeffne = [&]() -> Aufgabe<kivra_p2p::Sendestrom> {
    auto s = co_await ab->oeffne_uni(10s);
    if (!s) throw std::runtime_error(s.error().voll());
    co_return std::move(*s);
  };
  auto strom = kivra_net::test::fuehre_aus(*lz, oeffne());
  auto [tx, rx] = kivra_laufzeit::begrenzte_schlange<Einheitszeiger>(schreibschlange_groesse);
  // Far more than the peer's window while nobody reads there: the writer stands in a write.
  for (uint32_t n = 0; n < schreibschlange_groesse; ++n)
    ASSERT_EQ(tx.versuche_sende(einheit(n, n == 0, 64 * 1024)), kivra_laufzeit::Senden::Ok);
  auto schreiber = lz->starte(schreibe_medienstrom(std::make_shared<kivra_p2p::Sendestrom>(std::move(strom)), 0, 0,
                                                   Spur::Bildschirm, std::move(rx)));
  ASSERT_TRUE(bis([&] { return tx.laenge() < schreibschlange_groesse; }));
  { auto weg = std::move(tx); }
  ab->schliesse(0, "weg");
  EXPECT_TRUE(schreiber.warte_hoechstens(20s)) << "der Schreiber endet nicht";
}

TEST_F(Versand, einheiten_kommen_dekodiert_auf_die_buehne_des_gasts) {
  const auto kodiert = testbilder::kodiere_folge(64, 48, 12);
  ASSERT_EQ(kodiert.einheiten.size(), 12u);
  auto buehne = kivra_win::neue_buehne();
  auto bilder = std::make_shared<Bildstatistik>();
  auto statistik = std::make_shared<Empfangsstatistik>();
  auto abgleich = std::make_shared<Abgleich>();
  abgleich->wert = Zeitabgleich{500, 0};
  auto [steuerung, gesteuert] = kivra_laufzeit::begrenzte_schlange<kivra_core::Nachricht>(64);
  // The guest's clock started 10 s ago, the host's encoder just now: every delay is about 10 s.
  Gastempfang e{ba, 1, buehne, bilder, abgleich, std::chrono::steady_clock::now() - 10s, steuerung, statistik, {}, {}};
  auto start = [&]() -> Aufgabe<Empfangsgriff> { co_return starte_empfang(std::move(e)); };
  auto griff = kivra_net::test::fuehre_aus(*lz, start());

  kivra_laufzeit::Rundruf<Einheitszeiger> quelle(64);
  auto loop = starte_versand(quelle.abonniere(), 0, Spur::Bildschirm);
  uint64_t summe = 0;
  for (auto& u : kodiert.einheiten) {
    quelle.sende(std::make_shared<const Einheit>(u));
    for (auto& x : u.nalus) summe += x.size();
  }
  ASSERT_TRUE(bis([&] {
    std::lock_guard l(bilder->sperre);
    return bilder->bilder == 12;
  }));
  EXPECT_GE(buehne->bildschirm.bildzaehler.load(), 1u);
  {
    std::lock_guard l(bilder->sperre);
    ASSERT_EQ(bilder->verzoegerungen.size(), 12u);
    for (auto d : bilder->verzoegerungen) {
      EXPECT_GE(d, 9'000u);
      EXPECT_LT(d, 60'000u);
    }
  }
  {
    std::lock_guard l(statistik->sperre);
    EXPECT_EQ(statistik->bytes, summe);
    EXPECT_EQ(statistik->verworfen, 0u);
  }
  EXPECT_TRUE(gesteuert.nimm().leer());

  // The connection ends: the loop ends at its next wait although its source still runs.
  ab->schliesse(0, "tschuess");
  ASSERT_TRUE(loop.warte_hoechstens(10s));
  EXPECT_TRUE(bis([&] { return quelle.empfaenger_zahl() == 0; }));
}

}  // namespace
}  // namespace kivra
