#pragma once
// The invitation: a device id and up to 16 addresses, as one line "kivra1:<64 hex>[,relay:URL|,ip:ADDR]...".

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include <kivra_p2p/identitaet.hpp>

namespace kivra_net {

using GeraeteId = kivra_p2p::KnotenId;

struct Relayadresse {
  std::string url;  // normalised
};
struct Ipadresse {
  asio::ip::udp::endpoint adresse;
};
using Adresse = std::variant<Relayadresse, Ipadresse>;

// The address order: relays (by URL bytes) before IPv4 before IPv6.
std::strong_ordering vergleiche(const Adresse& a, const Adresse& b);

struct Ticket {
  GeraeteId kennung{};
  std::vector<Adresse> adressen;  // sorted by the address order, no duplicates
};
bool operator==(const Ticket& a, const Ticket& b);

enum class TicketFehler { KeinTicket, TicketZuLang, ZuVieleAdressen, GeraeteIdUngueltig, AdresseUngueltig };

inline constexpr size_t ticket_max_bytes = 2048;
inline constexpr size_t ticket_max_adressen = 16;
// What finde_ticket allows behind an invitation before it takes the text for none: a chat's
// closing marks are a few characters.
inline constexpr size_t satzzeichen_max_bytes = 64;

// Every invitation this program makes; the first "kivra1:" in pasted text decides. Linear in the
// text, and a run after "kivra1:" longer than an invitation with its punctuation is refused unread.
std::optional<Ticket> finde_ticket(std::string_view text);
std::variant<Ticket, TicketFehler> lies_ticket(std::string_view text);
std::string schreibe_ticket(const Ticket& t);

namespace detail {
// finde_ticket's cut of a chat's punctuation behind the last address; `schritte` counts the
// characters it looked at.
std::string_view ohne_satzzeichen_am_ende(std::string_view token, size_t* schritte = nullptr);
}  // namespace detail

// A socket address in its standard text form ("1.2.3.4:5", "[::1%2]:5").
std::string adresse_text(const asio::ip::udp::endpoint& e);
std::optional<asio::ip::udp::endpoint> lies_socketadresse(std::string_view text);
// Decodes a 52-character base32 id (A-Z, 2-7, either case, no padding).
std::optional<GeraeteId> id_aus_base32(std::string_view text);
// Whether 32 bytes decompress to a point of the Ed25519 curve.
bool ist_ed25519_punkt(const GeraeteId& id);

}  // namespace kivra_net

template <>
struct fmt::formatter<kivra_net::TicketFehler> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(kivra_net::TicketFehler f, Ctx& ctx) const {
    static constexpr std::string_view namen[] = {"KeinTicket", "TicketZuLang", "ZuVieleAdressen", "GeraeteIdUngueltig",
                                                 "AdresseUngueltig"};
    return fmt::formatter<std::string_view>::format(namen[static_cast<int>(f)], ctx);
  }
};
