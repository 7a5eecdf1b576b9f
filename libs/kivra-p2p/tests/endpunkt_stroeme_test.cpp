// Stream credit over a connection's life: however a stream ends, its credit comes back, so one
// connection carries any number of streams; opening without credit ends with an error in time.

#include "endpunkt_hilfe.hpp"

namespace kivra_p2p::test {
namespace {

constexpr int viele = 1000;

// How each stream of a run ends.
enum class Ende { Gelesen, EmpfaengerStoppt, SenderSetztZurueck, BeideLassenFallen };

struct Fall {
  const char* name;
  Ende ende;
};

// One uni stream, ended the given way; both sides see the end before the next one opens.
asio::awaitable<void> ein_uni(Verbindung& x, Verbindung& y, Ende ende, int i) {
  auto s = ok(co_await x.oeffne_uni(), "uni öffnen");
  auto daten = muster(100 + size_t(i % 7) * 300, uint8_t(i));
  ok(co_await s.schreibe_alles(daten));
  auto r = ok(co_await y.nimm_uni(), "uni nehmen");
  switch (ende) {
    case Ende::Gelesen:
      ok(s.beende());
      MUSS(ok(co_await lies_alles(r)) == daten);
      break;
    case Ende::EmpfaengerStoppt: {
      std::vector<uint8_t> p(16);
      MUSS(ok(co_await r.lies(p)) > 0);
      ok(r.stoppe(5));
      break;  // the sender's handle goes without finishing
    }
    case Ende::SenderSetztZurueck: {
      ok(s.setze_zurueck(9));
      auto rest = co_await lies_alles(r);
      MUSS(!rest);
      break;
    }
    case Ende::BeideLassenFallen: break;  // dropping the send half finishes it, dropping the receive half stops it
  }
}

asio::awaitable<void> ein_bidi(Verbindung& x, Verbindung& y, Ende ende, int i) {
  auto bi = ok(co_await x.oeffne_bidi(), "bidi öffnen");
  auto frage = muster(200 + size_t(i % 5) * 100, uint8_t(i));
  ok(co_await bi.senden.schreibe_alles(frage));
  auto gegen = ok(co_await y.nimm_bidi(), "bidi nehmen");
  switch (ende) {
    case Ende::Gelesen: {
      ok(bi.senden.beende());
      MUSS(ok(co_await lies_alles(gegen.empfangen)) == frage);
      auto antwort = muster(50, uint8_t(i + 1));
      ok(co_await gegen.senden.schreibe_alles(antwort));
      ok(gegen.senden.beende());
      MUSS(ok(co_await lies_alles(bi.empfangen)) == antwort);
      break;
    }
    case Ende::EmpfaengerStoppt: {
      std::vector<uint8_t> p(16);
      MUSS(ok(co_await gegen.empfangen.lies(p)) > 0);
      ok(gegen.empfangen.stoppe(5));
      ok(bi.empfangen.stoppe(6));
      break;
    }
    case Ende::SenderSetztZurueck:
      ok(bi.senden.setze_zurueck(9));
      ok(gegen.senden.setze_zurueck(10));
      MUSS(!co_await lies_alles(gegen.empfangen));
      MUSS(!co_await lies_alles(bi.empfangen));
      break;
    case Ende::BeideLassenFallen: break;
  }
}

class StromKredit : public ::testing::TestWithParam<Fall> {};

TEST_P(StromKredit, tausend_uni_und_tausend_bidi_nacheinander) {
  const Ende ende = GetParam().ende;
  lauf(
      [ende]() -> asio::awaitable<void> {
        auto a = neuer_endpunkt();
        auto b = neuer_endpunkt();
        auto [x, y] = co_await paar(a, b);
        for (int i = 0; i < viele; ++i) co_await ein_uni(*x, *y, ende, i);
        for (int i = 0; i < viele; ++i) co_await ein_bidi(*x, *y, ende, i);
        // The other direction draws on its own credit.
        for (int i = 0; i < viele; ++i) co_await ein_uni(*y, *x, ende, i);
        co_await (a->schliesse() && b->schliesse());
      },
      60s);
}

INSTANTIATE_TEST_SUITE_P(Enden, StromKredit,
                         ::testing::Values(Fall{"Gelesen", Ende::Gelesen},
                                           Fall{"EmpfaengerStoppt", Ende::EmpfaengerStoppt},
                                           Fall{"SenderSetztZurueck", Ende::SenderSetztZurueck},
                                           Fall{"BeideLassenFallen", Ende::BeideLassenFallen}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StromKreditGleichzeitig, dreihundert_offen_nebeneinander) {
  lauf(
      []() -> asio::awaitable<void> {
        auto a = neuer_endpunkt();
        auto b = neuer_endpunkt();
        auto [x, y] = co_await paar(a, b);
        constexpr int zahl = 300;
        auto ex = co_await asio::this_coro::executor;
        auto offen = std::make_shared<int>(0);
        // Every writer opens as soon as credit allows and keeps its stream open until the reader took
        // it, so more streams are wanted than the peer allows at once.
        for (int i = 0; i < zahl; ++i) {
          asio::co_spawn(
              ex,
              [](std::shared_ptr<Verbindung> x, int i, std::shared_ptr<int> offen) -> asio::awaitable<void> {
                auto s = ok(co_await x->oeffne_uni(), "uni öffnen");
                ++*offen;
                auto daten = muster(2000, uint8_t(i));
                ok(co_await s.schreibe_alles(daten));
                co_await schlafe_ms(20);
                ok(s.beende());
              }(x, i, offen),
              asio::detached);
        }
        for (int i = 0; i < zahl; ++i) {
          auto r = ok(co_await y->nimm_uni(), "uni nehmen");
          MUSS(ok(co_await lies_alles(r)).size() == 2000);
        }
        MUSS(*offen == zahl);
        co_await (a->schliesse() && b->schliesse());
      },
      60s);
}

TEST(StromKreditGleichzeitig, oeffnen_ohne_kredit_endet_mit_fehler) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto [x, y] = co_await paar(a, b);
    // Streams that never end hold all the peer's credit.
    std::vector<Sendestrom> haengend;
    for (;;) {
      auto s = co_await x->oeffne_uni(std::chrono::milliseconds(300));
      if (!s) {
        MUSS(fehlertext(s.error()).find("Strom öffnen") != std::string::npos);
        MUSS(fehlertext(s.error()).find("keine Freigabe") != std::string::npos);
        break;
      }
      ok(co_await s->schreibe_alles(muster(10)));
      haengend.push_back(std::move(*s));
      MUSS(haengend.size() <= 1000);
    }
    MUSS(!haengend.empty());
    auto bi = co_await x->oeffne_bidi(std::chrono::milliseconds(300));
    MUSS(bi.has_value());
    // Once one ends, opening goes on, whether or not the peer's application took the stream.
    ok(haengend.front().beende());
    ok(co_await x->oeffne_uni(std::chrono::seconds(5)), "nach dem Ende eines Stroms");
    co_await (a->schliesse() && b->schliesse());
  });
}

}  // namespace
}  // namespace kivra_p2p::test
