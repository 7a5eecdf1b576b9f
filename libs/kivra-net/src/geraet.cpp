#include <kivra_net/geraet.hpp>

#include <cstdlib>

#include <kivra_core/frame.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_net/relay_url.hpp>
#include <kivra_p2p/dht.hpp>

namespace kivra_net {

namespace protokoll = kivra_laufzeit::protokoll;

std::string waehle_relay(std::optional<std::string_view> wert) {
  if (!wert) return std::string(eingebautes_relay);
  if (auto url = normalisiere_relay_url(*wert)) return *url;
  protokoll::warn("kivra_net", "KIVRA_RELAY ist keine gültige Adresse, nehme das eigene Relay");
  return std::string(eingebautes_relay);
}

Aufgabe<Ergebnis<Geraet>> starte_geraet(Modus modus) {
  kivra_p2p::Endpunktoptionen o;
  // Only presence counts: an empty KIVRA_NUR_DHT switches the directory off too.
  bool nur_dht = std::getenv("KIVRA_NUR_DHT") != nullptr;
  if (nur_dht) protokoll::info("kivra_net", "nur DHT, ohne DNS-Verzeichnis");
  o.verzeichnis = !nur_dht;

  std::optional<std::string_view> relay;
  if (const char* r = std::getenv("KIVRA_RELAY"); r && kivra_core::ist_utf8(r)) relay = r;
  o.relay_url = waehle_relay(relay);

  std::string bind_ip;
  if (const char* b = std::getenv("KIVRA_BIND"); b && *b) bind_ip = b;
  o.bind_adresse = bind_ip;

  // The DHT publishes every address of the device, relay URL and direct IPs alike.
  auto dht = kivra_p2p::Dht::starte(kivra_p2p::dht_bootstrap_aus_umgebung(), bind_ip.empty() ? "0.0.0.0" : bind_ip);
  if (dht) o.dht = *dht;
  else protokoll::warn("kivra_net", "DHT startet nicht", {{"fehler", dht.error().voll()}});

  o.alpns = {std::string(meeting_alpn)};
  // Connecting has no limit of its own here: the viewer session bounds it (30 s) and reports an
  // absent host as such, so neither the handshake nor the idle time-out (which also runs while
  // the handshake waits for an answer) may give up first.
  o.handshake_frist_ms = 40'000;
  o.leerlauf_ms = 35'000;
  auto endpunkt = kivra_p2p::Endpunkt::binde(std::move(o));
  if (!endpunkt) co_return std::unexpected(std::move(endpunkt.error()));
  protokoll::info("kivra_net", "Gerät gestartet", {{"modus", modus}});
  co_return Geraet{std::move(*endpunkt), std::make_shared<Zusatzplatz>(), modus};
}

Aufgabe<void> schliesse_geraet(Geraet& geraet) {
  if (geraet.endpunkt) co_await geraet.endpunkt->schliesse();
}

}  // namespace kivra_net
