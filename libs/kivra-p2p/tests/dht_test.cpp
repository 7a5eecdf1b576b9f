// The DHT lookup in a swarm of real libtorrent nodes on 127.0.0.1 (no router, nothing leaves loopback).

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_p2p/dht.hpp>

#include "dht_eintrag.hpp"
#include "dht_pruefung.hpp"

namespace kivra_p2p {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using kivra_laufzeit::protokoll::Mitschnitt;
using Uhr = std::chrono::steady_clock;

constexpr std::string_view ziel = "kivra_p2p::dht";

std::shared_ptr<Dht> neuer_knoten(DhtEinstellungen e = {}) {
  e.bind_ip = "127.0.0.1";
  auto d = Dht::starte_mit(std::move(e));
  EXPECT_TRUE(d) << fmt::format("{:#}", d.error());
  return d ? *d : nullptr;
}

udp::endpoint adresse_von(const Dht& d) { return udp::endpoint(make_address("127.0.0.1"), d.port()); }

// Resolves and waits for the one answer; a missing answer fails the test instead of hanging it.
std::optional<Knotenadresse> loese_auf(Dht& d, const KnotenId& id, std::chrono::milliseconds frist) {
  auto versprechen = std::make_shared<std::promise<std::optional<Knotenadresse>>>();
  auto zukunft = versprechen->get_future();
  d.loese_auf(id, frist, [versprechen](std::optional<Knotenadresse> a) { versprechen->set_value(std::move(a)); });
  if (zukunft.wait_for(frist + 10s) != std::future_status::ready) {
    ADD_FAILURE() << "loese_auf hat nicht geantwortet";
    return std::nullopt;
  }
  return zukunft.get();
}

// Events of one key with the given message and a seq above `ueber`.
std::vector<int64_t> seqs(const Mitschnitt& m, std::string_view nachricht, const KnotenId& id, int64_t ueber = 0) {
  std::vector<int64_t> aus;
  for (auto& e : m.suche(ziel, nachricht))
    if (*e.feld("id") == als_hex(id) && std::stoll(*e.feld("seq")) > ueber) aus.push_back(std::stoll(*e.feld("seq")));
  return aus;
}

// Waits (bounded) until a put of this key with a seq above `ueber` has reported, and returns its seq.
int64_t warte_auf_put(const Mitschnitt& m, std::string_view nachricht, const KnotenId& id, int64_t ueber = 0) {
  auto ende = Uhr::now() + 20s;
  while (Uhr::now() < ende) {
    auto s = seqs(m, nachricht, id, ueber);
    if (!s.empty()) return s.front();
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "kein \"" << nachricht << "\" für " << als_hex(id);
  return -1;
}

class DhtSchwarm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int i = 0; i < 8; ++i) schwarm_.push_back(neuer_knoten());
    for (auto& a : schwarm_)
      for (auto& b : schwarm_)
        if (a != b) a->fuege_knoten_hinzu(adresse_von(*b));
    // Devices live as long as the swarm: a node that left is still in the others' routing tables,
    // and a put waits for its lookup to time out (about 15 s).
    sender_ = geraet();
    empfaenger_ = geraet();
  }
  static void TearDownTestSuite() {
    sender_.reset();
    empfaenger_.reset();
    schwarm_.clear();
  }

  // A device joins through two nodes of the swarm, as it would through a router.
  static std::shared_ptr<Dht> geraet(DhtEinstellungen e = {}) {
    auto d = neuer_knoten(std::move(e));
    d->fuege_knoten_hinzu(adresse_von(*schwarm_[0]));
    d->fuege_knoten_hinzu(adresse_von(*schwarm_[3]));
    return d;
  }

  static Knotenadresse adresse(const KnotenId& id, uint16_t port) {
    return {id,
            fmt::format("http://127.0.0.1:{}/", port),
            {udp::endpoint(make_address("127.0.0.1"), port), udp::endpoint(make_address("::1"), port)}};
  }

  Mitschnitt mitschnitt_;
  static inline std::vector<std::shared_ptr<Dht>> schwarm_;
  static inline std::shared_ptr<Dht> sender_, empfaenger_;
};

TEST_F(DhtSchwarm, loest_die_adresse_mit_der_id_allein_auf) {
  auto& sender = sender_;
  auto& empfaenger = empfaenger_;
  auto schluessel = Schluesselpaar::neu();
  auto a = adresse(schluessel.oeffentlich, 4100);
  sender->veroeffentliche(schluessel, a);
  warte_auf_put(mitschnitt_, "DHT-Eintrag veröffentlicht", schluessel.oeffentlich);

  std::vector<double> dauern_ms;
  for (int i = 0; i < 5; ++i) {
    auto start = Uhr::now();
    auto gefunden = loese_auf(*empfaenger, schluessel.oeffentlich, 5s);
    dauern_ms.push_back(std::chrono::duration<double, std::milli>(Uhr::now() - start).count());
    ASSERT_TRUE(gefunden);
    EXPECT_EQ(*gefunden, a);
  }
  std::sort(dauern_ms.begin(), dauern_ms.end());
  std::printf("DHT-Auflösung im lokalen Schwarm (10 Knoten): Median %.1f ms, höchstens %.1f ms\n", dauern_ms[2],
              dauern_ms[4]);

  // An id nobody published: nothing, once the time limit is over.
  auto niemand = Schluesselpaar::neu();
  EXPECT_FALSE(loese_auf(*empfaenger, niemand.oeffentlich, 400ms));
}

TEST_F(DhtSchwarm, verwirft_fremd_signierte_und_unlesbare_eintraege) {
  auto& boeser = sender_;
  auto& empfaenger = empfaenger_;

  // Under the victim's key, signed with another: the storing nodes refuse it, nothing resolves.
  auto opfer = Schluesselpaar::neu();
  auto faelscher = Schluesselpaar::neu();
  DhtPruefzugang::veroeffentliche_roh(*boeser, faelscher, opfer.oeffentlich,
                                      dht_intern::kodiere_eintrag(adresse(opfer.oeffentlich, 6666)));
  warte_auf_put(mitschnitt_, "DHT-Eintrag erreichte keinen Knoten", opfer.oeffentlich);
  EXPECT_TRUE(seqs(mitschnitt_, "DHT-Eintrag veröffentlicht", opfer.oeffentlich).empty());
  EXPECT_FALSE(loese_auf(*empfaenger, opfer.oeffentlich, 1s));

  // Signed correctly, but no record: stored by the nodes, refused by the resolver.
  const std::vector<std::string> kaputt = {"d1:xi5ee", "d1:al5:abcdee1:vi1ee", "12:Hello World!"};
  for (auto& wert : kaputt) {
    auto s = Schluesselpaar::neu();
    DhtPruefzugang::veroeffentliche_roh(*boeser, s, s.oeffentlich, wert);
    warte_auf_put(mitschnitt_, "DHT-Eintrag veröffentlicht", s.oeffentlich);
    EXPECT_FALSE(loese_auf(*empfaenger, s.oeffentlich, 1s)) << wert;
    EXPECT_FALSE(seqs(mitschnitt_, "DHT-Eintrag unlesbar", s.oeffentlich).empty()) << wert;
  }
}

TEST_F(DhtSchwarm, neuerer_eintrag_ersetzt_den_aelteren) {
  auto& sender = sender_;
  auto& empfaenger = empfaenger_;
  auto schluessel = Schluesselpaar::neu();
  auto alt = adresse(schluessel.oeffentlich, 5001);
  auto neu = adresse(schluessel.oeffentlich, 5002);
  neu.relay.reset();

  sender->veroeffentliche(schluessel, alt);
  auto seq_alt = warte_auf_put(mitschnitt_, "DHT-Eintrag veröffentlicht", schluessel.oeffentlich);
  EXPECT_EQ(loese_auf(*empfaenger, schluessel.oeffentlich, 5s), alt);

  sender->veroeffentliche(schluessel, neu);
  auto seq_neu = warte_auf_put(mitschnitt_, "DHT-Eintrag veröffentlicht", schluessel.oeffentlich, seq_alt);
  EXPECT_GT(seq_neu, seq_alt);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loese_auf(*empfaenger, schluessel.oeffentlich, 5s), neu);
}

// Last of the suite: the device it ends would slow every later put.
TEST_F(DhtSchwarm, frischt_auf_bis_zum_ende) {
  DhtEinstellungen e;
  e.auffrischen_alle = 200ms;
  auto sender = geraet(e);
  auto schluessel = Schluesselpaar::neu();
  sender->veroeffentliche(schluessel, adresse(schluessel.oeffentlich, 7000));

  // Republished while it lives, each time with a higher seq.
  int64_t seq = 0;
  for (int i = 0; i < 3; ++i)
    seq = warte_auf_put(mitschnitt_, "DHT-Eintrag veröffentlicht", schluessel.oeffentlich, seq);

  // A lookup still waiting when the node ends gets its answer at once.
  auto offen = std::make_shared<std::promise<std::optional<Knotenadresse>>>();
  auto offen_zukunft = offen->get_future();
  sender->loese_auf(Schluesselpaar::neu().oeffentlich, 60s, [offen](auto a) { offen->set_value(std::move(a)); });

  sender->beende();
  ASSERT_EQ(offen_zukunft.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(offen_zukunft.get());
  auto anzahl = seqs(mitschnitt_, "DHT-Eintrag veröffentlicht", schluessel.oeffentlich).size();
  std::this_thread::sleep_for(1s);  // five refresh intervals
  EXPECT_EQ(seqs(mitschnitt_, "DHT-Eintrag veröffentlicht", schluessel.oeffentlich).size(), anzahl);

  // Ended: idempotent, and a lookup answers nothing at once.
  sender->beende();
  EXPECT_FALSE(loese_auf(*sender, schluessel.oeffentlich, 60s));
  // What it stored stays in the DHT until it expires.
  EXPECT_TRUE(loese_auf(*empfaenger_, schluessel.oeffentlich, 5s));
}

TEST(Dht, startfehler_und_ende_aus_dem_rueckruf) {
  auto falsch = Dht::starte({}, "kein-ip");
  ASSERT_FALSE(falsch);
  EXPECT_EQ(fmt::format("{:#}", falsch.error()), "DHT-Knoten: \"kein-ip\" ist keine IP-Adresse");

  // The last handle dropped inside the callback, on the DHT's own thread: no deadlock, no leak.
  Mitschnitt mitschnitt;
  auto d = neuer_knoten();
  ASSERT_TRUE(d);
  std::promise<void> fertig;
  auto* roh = d.get();
  auto halter = std::make_shared<std::shared_ptr<Dht>>(std::move(d));
  roh->loese_auf(Schluesselpaar::neu().oeffentlich, 50ms, [halter, &fertig](auto) {
    halter->reset();
    fertig.set_value();
  });
  halter.reset();
  EXPECT_EQ(fertig.get_future().wait_for(10s), std::future_status::ready);
  auto ende = Uhr::now() + 10s;
  while (mitschnitt.suche(ziel, "DHT-Knoten beendet").empty() && Uhr::now() < ende) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mitschnitt.suche(ziel, "DHT-Knoten beendet").size(), 1u);
}

}  // namespace
}  // namespace kivra_p2p
