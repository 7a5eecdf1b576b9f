// An invitation pasted from a chat, with the punctuation the message put behind it, reaches a
// host whose relay is not the guest's own: the relay named in the invitation is the only way there.
#include <gtest/gtest.h>

#include <cstdlib>

#include <kivra_net/geraet.hpp>
#include <kivra_net/ticket.hpp>
#include <kivra_net/verbindung.hpp>

#include "net_test_hilfe.hpp"

using namespace kivra_net;
using kivra_laufzeit::Aufgabe;

using Einladungen = test::Geraete;

// The two relays are separate processes, so the guest can't meet the host on its own relay.
TEST_F(Einladungen, mit_satzzeichen_dahinter_erreicht_gastgeber_auf_anderem_relay) {
  test::Relayprozess relay_des_gastgebers;
  ASSERT_GT(relay_des_gastgebers.port(), 0) << "kivra-relay startet nicht";
  ::setenv("KIVRA_RELAY", relay_des_gastgebers.url().c_str(), 1);
  // The host is started while KIVRA_RELAY names its own relay; the variable is then set back, so
  // the guests below start with the suite's relay.
  auto host = starte();
  ::setenv("KIVRA_RELAY", relay->url().c_str(), 1);
  const std::string einladung = schreibe_ticket(test::erfolg(*lz, erstelle_ticket(host)));
  ASSERT_EQ(einladung, "kivra1:" + kivra_p2p::als_hex(host.id()) + ",relay:" + relay_des_gastgebers.url());

  for (std::string dahinter : {")", "]", "!", ";", "*", ":", ".", ",", "\"", "\u201d", ")."}) {
    SCOPED_TRACE(dahinter);
    auto ticket = finde_ticket("Komm dazu (" + einladung + dahinter + " bis gleich");
    ASSERT_TRUE(ticket);
    // Writing the ticket again must give the bare invitation, which shows that no trailing
    // character slipped into the relay URL.
    EXPECT_EQ(schreibe_ticket(*ticket), einladung);
    auto gast = starte();
    auto ablauf = [&]() -> Aufgabe<void> {
      // Accepting runs as a task of its own, because this coroutine is suspended in the connect
      // call meanwhile.
      auto annahme = kivra_laufzeit::Vorhaben<Ergebnis<std::optional<Verbindung>>>(co_await asio::this_coro::executor,
                                                                                   naechste_verbindung(host));
      auto v = co_await stelle_verbindung_her(gast, *ticket);
      EXPECT_TRUE(v) << (v ? "" : v.error().voll());
      co_await annahme.ende();
      auto angenommen = annahme.nimm();
      EXPECT_TRUE(angenommen && *angenommen && **angenommen);
      if (v) verabschiede(**v);
    };
    // Longer than the helper's default of 30 seconds.
    test::fuehre_aus(*lz, ablauf(), std::chrono::seconds(90));
    schliesse(gast);
  }
  schliesse(host);
}
