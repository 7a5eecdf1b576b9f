#pragma once
// A real relay process on loopback for the device tests, and running coroutines to their end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_net/geraet.hpp>
#include <kivra_testhilfe/relay.hpp>

namespace kivra_net::test {

using Relayprozess = kivra_testhilfe::Relay;

template <class T>
kivra_laufzeit::Wert_t<T> fuehre_aus(kivra_laufzeit::Laufzeit& lz, kivra_laufzeit::Aufgabe<T> a,
                                     std::chrono::seconds grenze = std::chrono::seconds(30)) {
  auto g = lz.starte(std::move(a));
  auto r = g.warte_hoechstens(grenze);
  if (!r) throw std::runtime_error("Aufgabe nicht rechtzeitig fertig");
  if (!*r) throw std::runtime_error(r->error().voll());
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(**r);
}

// The value of a task that returns Ergebnis<X>; its error fails the test.
template <class X>
X erfolg(kivra_laufzeit::Laufzeit& lz, kivra_laufzeit::Aufgabe<kivra_laufzeit::Ergebnis<X>> a) {
  auto r = fuehre_aus(lz, std::move(a));
  if (!r) throw std::runtime_error(r.error().voll());
  if constexpr (!std::is_void_v<X>) return std::move(*r);
}

// Every test gets a runtime; the suite shares one relay process. Devices bind to loopback only
// and use no DHT bootstrap nodes.
struct Geraete : ::testing::Test {
  static inline Relayprozess* relay = nullptr;
  static void SetUpTestSuite() {
    relay = new Relayprozess();
    ::setenv("KIVRA_RELAY", relay->url().c_str(), 1);
    ::setenv("KIVRA_BIND", "127.0.0.1", 1);
    ::setenv("KIVRA_DHT_BOOTSTRAP", "", 1);
    ::unsetenv("KIVRA_NUR_DHT");
  }
  static void TearDownTestSuite() {
    delete relay;
    relay = nullptr;
  }
  void SetUp() override { ASSERT_GT(relay->port(), 0) << "kivra-relay startet nicht"; }

  std::shared_ptr<kivra_laufzeit::Laufzeit> lz = *kivra_laufzeit::Laufzeit::baue(2, "kivra-test");

  Geraet starte() { return erfolg(*lz, starte_geraet(Modus::Internet)); }
  void schliesse(Geraet& g) { fuehre_aus(*lz, schliesse_geraet(g)); }
};

}  // namespace kivra_net::test
