// One table of relay URLs read by all three readers: the invitation's "relay:" field, KIVRA_RELAY
// (waehle_relay) and the endpoint (zerlege_relay_url). What one accepts the others accept, in the
// same normal form.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_net/geraet.hpp>
#include <kivra_net/relay_url.hpp>
#include <kivra_net/ticket.hpp>
#include <kivra_p2p/relay.hpp>

using namespace kivra_net;

namespace {

// One row of the table: the text as typed and what the readers must make of it.
struct Fall {
  std::string ein;
  const char* aus;  // normal form; nullptr: refused
};

// Accepted rows come first, refused ones after. Ports show the rule for defaults: http with 0080
// is port 80 and disappears, https with 80 stays. Paths lose their dot segments and gain a final
// slash: /a/./b/../c becomes /a/c/. %7E turns into ~, while %c3%bc is only put in upper case. Some
// literals are split because a hex escape would swallow the following letter: \xbc before "cher"
// would read the c as another digit. The last row has a label of 64 characters, one more than DNS
// allows.
const Fall faelle[] = {
    {"http://127.0.0.1:3340", "http://127.0.0.1:3340/"},
    {"HTTPS://Relay.Example:443/pfad", "https://relay.example/pfad/"},
    {"https://relay.example/kivra/", "https://relay.example/kivra/"},
    {"http://[::1]:80/", "http://[::1]/"},
    {"http://[0:0::1]:8080/a/", "http://[::1]:8080/a/"},
    {"http://[2001:DB8:0:0::1]/", "http://[2001:db8::1]/"},
    {"http://h:/", "http://h/"},
    {"http://h:0080", "http://h/"},
    {"https://h:80/", "https://h:80/"},
    {"http://h/a/./b/../c", "http://h/a/c/"},
    {"http://h/a/b/../../..", "http://h/"},
    {"http://h/%7Euser/%c3%bc", "http://h/~user/%C3%BC/"},
    {"http://h_x/", "http://h_x/"},
    {"http://h%41/", "http://ha/"},
    {"http://h/a/%2e%2E/b", "http://h/b/"},
    {"http://relay.example./", "http://relay.example./"},
    {"https://b\xc3\xbc"
     "cher.example/",
     "https://xn--bcher-kva.example/"},
    {"https://B\xc3\x9c"
     "CHER.Example:8443",
     "https://xn--bcher-kva.example:8443/"},
    {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
    // refused
    {"", nullptr},
    {"relay.example", nullptr},
    {"relay.example:80", nullptr},
    {"ftp://relay.example/", nullptr},
    {"mailto:x", nullptr},
    {"http:/x", nullptr},
    {"http://", nullptr},
    {"http:///x", nullptr},
    {"http://:80/", nullptr},
    {"http://u:p@h/", nullptr},
    {"http://u@h/", nullptr},
    {"http://h:0/", nullptr},
    {"http://h:65536/", nullptr},
    {"http://h:99999/", nullptr},
    {"http://h/?a", nullptr},
    {"http://h/?", nullptr},
    {"http://h/#f", nullptr},
    {"http://h x/", nullptr},
    {"http://h/ x", nullptr},
    {"http://h\\x/", nullptr},
    {"http://[::1/", nullptr},
    {"http://[v1.x]/", nullptr},
    {"http://[::1%25eth0]/", nullptr},
    {"http://1.2.3/", nullptr},
    {"http://010.0.0.1/", nullptr},
    {"http://a..b/", nullptr},
    {"http://h/a,b/", nullptr},
    {"http://\xff\xfe/", nullptr},
    {"http://h/\xc3\xbc/", nullptr},
    {"http://" + std::string(64, 'a') + ".example/", nullptr},
};

}  // namespace

// Each row goes through all readers, so a new row tests them together and a change in one that the
// others don't follow fails here.
TEST(RelayUrl, ein_leser_fuer_einladung_umgebung_und_endpunkt) {
  // The id is a real, fresh key, so a ticket can only be refused because of its address.
  const std::string id = "kivra1:" + kivra_p2p::als_hex(kivra_p2p::Schluesselpaar::neu().oeffentlich);
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.ein);
    // The endpoint.
    auto u = kivra_p2p::zerlege_relay_url(f.ein);
    // The invitation.
    auto t = lies_ticket(id + ",relay:" + f.ein);
    // KIVRA_RELAY.
    kivra_laufzeit::protokoll::Mitschnitt m;
    // The capture above is made anew for each row and before this call; otherwise a warning would
    // be missed or counted for a later row.
    const std::string gewaehlt = waehle_relay(f.ein);
    const bool gewarnt = !m.suche("kivra_net", "KIVRA_RELAY ist keine gültige Adresse, nehme das eigene Relay").empty();
    if (!f.aus) {
      EXPECT_FALSE(u);
      // If the ticket was wrongly accepted there is no error to read. KeinTicket stands in then,
      // so the comparison fails instead of dereferencing null.
      EXPECT_EQ(std::get_if<TicketFehler>(&t) ? *std::get_if<TicketFehler>(&t) : TicketFehler::KeinTicket,
                TicketFehler::AdresseUngueltig);
      EXPECT_TRUE(gewarnt);
      // A refused value never reaches the device: the built-in relay takes its place.
      EXPECT_EQ(gewaehlt, eingebautes_relay);
      EXPECT_FALSE(normalisiere_relay_url(f.ein));
      continue;
    }
    // ASSERT here ends the whole test, because the lines below dereference the result; the rows
    // after it aren't checked then.
    ASSERT_TRUE(u) << u.error().voll();
    EXPECT_EQ(u->text(), f.aus);
    ASSERT_TRUE(std::holds_alternative<Ticket>(t)) << fmt::format("{}", std::get<TicketFehler>(t));
    const auto& adressen = std::get<Ticket>(t).adressen;
    // Exactly one address: the URL wasn't split at some character inside it, nor dropped.
    ASSERT_EQ(adressen.size(), 1u);
    EXPECT_EQ(std::get<Relayadresse>(adressen[0]).url, f.aus);
    EXPECT_FALSE(gewarnt);
    EXPECT_EQ(gewaehlt, f.aus);
    // The normal form is a fixed point.
    EXPECT_EQ(normalisiere_relay_url(f.aus).value_or("-"), f.aus);
  }
}

// Checks the single parts and the wording of the reasons, which the table leaves open.
TEST(RelayUrl, teile_und_klare_gruende) {
  auto u = kivra_p2p::zerlege_relay_url("https://[::1]:8443/k/");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->tls);
  // An IPv6 host is stored without its brackets; host_feld() puts them back, since "::1:8443"
  // would not show where the port begins.
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->pfad, "/k/");
  EXPECT_EQ(u->host_feld(), "[::1]:8443");
  // lies_relay_url gives the bare reason as a string. An accepted URL yields "angenommen", so a
  // wrong acceptance shows up as a plain text mismatch.
  auto grund = [](std::string_view t) {
    auto r = kivra_p2p::lies_relay_url(t);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("angenommen");
  };
  EXPECT_EQ(grund("http://h:0/"), "Port muss zwischen 1 und 65535 liegen");
  EXPECT_EQ(grund("http://h/?a"), "Anfrage oder Fragment nicht erlaubt");
  EXPECT_EQ(grund("ftp://h/"), "nur http:// und https://");
  EXPECT_EQ(grund("http://\xff/"), "internationaler Rechnername lässt sich nicht in die ASCII-Form (IDNA) bringen");
  // zerlege_relay_url reports the same kind of reason, but with the refused input quoted in front
  // of it.
  EXPECT_EQ(kivra_p2p::zerlege_relay_url("http://u@h/").error().voll(),
            "keine gültige Relay-Adresse: \"http://u@h/\": Benutzerangaben nicht erlaubt");
}
