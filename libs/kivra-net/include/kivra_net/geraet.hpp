#pragma once
// The device: this program's handle on its peer-to-peer endpoint for one meeting.
// A new key pair at every start; exactly one relay; address lookup through the DHT and,
// unless KIVRA_NUR_DHT is present, the relay host's directory.
//
// Ownership: a Geraet is a cheap handle; its copies share the endpoint and the extra-protocol
// slot, and the endpoint lives until the last copy is gone. schliesse_geraet closes it for all.
//
// Threads: the endpoint's own rules hold (kivra_p2p/endpunkt.hpp: any thread, asynchronous calls
// resume on the caller's executor). The slot's lock guards only `inhalt`; it is held to copy or
// replace the entry and never while the handler runs, so a handler may register again.
// registriere_protokoll (verbindung.hpp) is the one writer, the acceptor the one reader.
//
// Errors: starte_geraet passes on the endpoint's error (a socket that cannot be bound, no
// usable key); after the start the device reports nothing itself, each connection reports its own.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_net/ticket.hpp>
#include <kivra_p2p/endpunkt.hpp>

namespace kivra_net {

using kivra_laufzeit::Aufgabe;
using kivra_laufzeit::Ergebnis;
using Verbindung = std::shared_ptr<kivra_p2p::Verbindung>;

enum class Modus : uint8_t { Internet = 0 };

inline constexpr std::string_view meeting_alpn = "kivra/2";
// A name that never resolves until the maker's relay is deployed: an unset KIVRA_RELAY reaches nothing.
inline constexpr std::string_view eingebautes_relay = "https://relay.kivra.example/";

using Behandler = std::function<void(Verbindung)>;

struct Zusatzprotokoll {
  std::string alpn;
  std::shared_ptr<const Behandler> behandler;
};

// One extra protocol beside the meeting protocol, behind its own short lock (a leaf: nothing is
// locked or called under it).
struct Zusatzplatz {
  std::mutex sperre;
  std::optional<Zusatzprotokoll> inhalt;
};

// Copies share the endpoint and the slot.
struct Geraet {
  std::shared_ptr<kivra_p2p::Endpunkt> endpunkt;
  std::shared_ptr<Zusatzplatz> zusatz;
  Modus modus = Modus::Internet;

  const GeraeteId& id() const { return endpunkt->id(); }
};

// KIVRA_RELAY's value (none when unset or not UTF-8) to the relay URL; a value that is no relay
// URL gives a warning and the built-in relay.
std::string waehle_relay(std::optional<std::string_view> wert);

// Binds a new endpoint: the one relay, the DHT (KIVRA_DHT_BOOTSTRAP), the directory unless
// KIVRA_NUR_DHT is present, the ALPN list ["kivra/2"]. KIVRA_BIND (a literal IP) restricts the
// sockets to one address, which tests use to stay on loopback. The error is the endpoint's.
Aufgabe<Ergebnis<Geraet>> starte_geraet(Modus modus);
// Graceful close: remaining connections end with code 0 and an empty reason.
Aufgabe<void> schliesse_geraet(Geraet& geraet);

}  // namespace kivra_net

template <>
struct fmt::formatter<kivra_net::Modus> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(kivra_net::Modus, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("Internet", ctx);
  }
};

// The debug form shows only the mode: "Geraet { modus: Internet, .. }".
template <>
struct fmt::formatter<kivra_net::Geraet> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivra_net::Geraet& g, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "Geraet {{ modus: {}, .. }}", g.modus);
  }
};
