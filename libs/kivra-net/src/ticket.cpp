/*
 * Reads, finds and writes invitations, together with the address and id texts they are made of.
 * finde_ticket cuts a token out of pasted text, strips chat punctuation and hands it to
 * lies_ticket, which checks the id, parses each address field, then sorts the addresses and
 * removes duplicates. vergleiche supplies the one order behind that sorting, the removal and
 * ticket equality. schreibe_ticket is the way back and relies on the ticket already being in that
 * form.
 */
#include <kivra_net/ticket.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <kivra_core/text.hpp>
#include <kivra_p2p/identitaet.hpp>
#include <kivra_net/relay_url.hpp>

namespace kivra_net {

namespace {

using kivra_core::ist_leerraum;
using kivra_core::trimme_leerraum;
using kivra_core::zeichen_ab;

constexpr std::string_view praefix = "kivra1:";

// Refuses upper-case digits, so an id has a single hex spelling. The length is the caller's check.
std::optional<GeraeteId> id_aus_kleinem_hex(std::string_view t) {
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return kivra_p2p::id_aus_hex(t);
}

// Takes decimal digits only, no sign or space; leading zeros pass, so "0080" is 80. Checking the
// limit after each digit keeps wert far from overflowing, however long the text is.
std::optional<uint16_t> lies_port(std::string_view t) {
  if (t.empty()) return std::nullopt;
  uint32_t wert = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    wert = wert * 10 + static_cast<uint32_t>(c - '0');
    if (wert > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(wert);
}

// Reads exactly four decimal octets separated by single dots. At most three digits are taken per
// octet, so in "1234.0.0.1" the "4" stands where a dot must be and the text is refused.
std::optional<asio::ip::address_v4> lies_ipv4(std::string_view t) {
  asio::ip::address_v4::bytes_type b{};
  size_t teil = 0, i = 0;
  while (teil < 4) {
    size_t anfang = i;
    uint32_t wert = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - anfang < 3)
      wert = wert * 10 + static_cast<uint32_t>(t[i++] - '0');
    size_t ziffern = i - anfang;
    // No leading zeros: "01" is not an octet.
    if (ziffern == 0 || wert > 255 || (ziffern > 1 && t[anfang] == '0')) return std::nullopt;
    b[teil++] = static_cast<uint8_t>(wert);
    if (teil < 4) {
      if (i >= t.size() || t[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Text left behind the fourth octet, as in "1.2.3.4.5", makes the whole address invalid.
  if (i != t.size()) return std::nullopt;
  return asio::ip::address_v4(b);
}

std::string ipv6_text(const asio::ip::address_v6& a) {
  auto b = a.to_bytes();
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  bool abgebildet = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff;
  if (abgebildet) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // The longest run of two or more zero groups is written as "::" (the first of equal runs).
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // Strictly greater, so the first of equal runs wins: 2001:db8:0:0:1:0:0:1 has runs at groups 2
    // and 5, both of length 2, and becomes "2001:db8::1:0:0:1".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      // The loop's own increment takes the last step: a run at 2 of length 2 sets i to 3, and the
      // next group written is 4.
      i += best_len - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += fmt::format("{:x}", w[i]);
  }
  return s;
}

// asio has no accessor for the flow information, so it is read from the raw socket address. That
// is an IPv6 structure only for v6 endpoints, hence the check first; ntohl makes the values
// compare as numbers.
uint32_t flussinfo(const asio::ip::udp::endpoint& e) {
  if (!e.address().is_v6()) return 0;
  return ntohl(reinterpret_cast<const sockaddr_in6*>(e.data())->sin6_flowinfo);
}

template <class T>
std::strong_ordering bytes_vergleich(const T& a, const T& b) {
  int r = std::memcmp(a.data(), b.data(), a.size());
  return r < 0 ? std::strong_ordering::less : r > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Punctuation that a chat message puts behind a pasted invitation. A URL would take it into its
// path ("http://h/)" reads as "http://h/)/"), an IP address would be refused; neither is what was
// meant. A closing bracket stays when it closes one opened in the last field ("[::1]").
constexpr std::string_view anfuehrungen[] = {"\"",     "'",      "\u201d", "\u201c", "\u201e", "\u2019",
                                             "\u2018", "\u00bb", "\u00ab", "\u203a", "\u2039"};

}  // namespace

namespace detail {

// Cuts from the end until a character belongs to the address. In ",ip:[::1]:5)." the full stop
// goes, then the round bracket because the field opened none, and the "5" ends the loop.
std::string_view ohne_satzzeichen_am_ende(std::string_view token, size_t* schritte) {
  size_t gezaehlt = 0;
  // An invitation of the id alone keeps every character: a full stop there belongs to the id.
  const size_t erstes_komma = token.find(',');
  gezaehlt += erstes_komma == std::string_view::npos ? token.size() : erstes_komma + 1;
  if (erstes_komma == std::string_view::npos) {
    if (schritte) *schritte = gezaehlt;
    return token;
  }
  // The brackets of the last field, counted once per field and kept up to date while its end is
  // cut, so a long run of punctuation costs its length and not its square.
  size_t auf_rund = 0, zu_rund = 0, auf_eckig = 0, zu_eckig = 0;
  auto zaehle_letztes_feld = [&] {
    auf_rund = zu_rund = auf_eckig = zu_eckig = 0;
    for (size_t i = token.size(); i > 0;) {
      const char c = token[--i];
      ++gezaehlt;
      if (c == ',') break;
      auf_rund += c == '(';
      zu_rund += c == ')';
      auf_eckig += c == '[';
      zu_eckig += c == ']';
    }
  };
  zaehle_letztes_feld();
  // The bound protects the first comma and the id before it, whatever punctuation follows.
  while (token.size() > erstes_komma + 1) {
    ++gezaehlt;
    const char c = token.back();
    // With the comma gone the field before it becomes the last one, so the bracket counts must be
    // taken anew. Each field is counted once at most, as the end only moves forward in the text.
    if (c == ',') {
      token.remove_suffix(1);
      zaehle_letztes_feld();
      continue;
    }
    if (c == '.' || c == '!' || c == ';' || c == '*' || c == ':') {
      token.remove_suffix(1);
      continue;
    }
    // A closing bracket stays when it closes one opened in the same field.
    if ((c == ')' && auf_rund < zu_rund) || (c == ']' && auf_eckig < zu_eckig)) {
      // The count must follow the cut: for "(x))" two closing brackets against one opening let one
      // go, then the counts are equal and the other stays.
      token.remove_suffix(1);
      (c == ')' ? zu_rund : zu_eckig) -= 1;
      continue;
    }
    bool weg = false;
    // Most of these marks take several bytes in UTF-8, so they are compared as whole suffixes and
    // not by the last char.
    for (auto a : anfuehrungen) {
      if (token.ends_with(a)) {
        token.remove_suffix(a.size());
        weg = true;
        break;
      }
    }
    if (!weg) break;
  }
  if (schritte) *schritte = gezaehlt;
  return token;
}

}  // namespace detail

std::strong_ordering vergleiche(const Adresse& a, const Adresse& b) {
  // The index is the position in the Adresse variant, so swapping its alternatives would change
  // the order of every ticket.
  if (a.index() != b.index()) return a.index() <=> b.index();
  if (auto* ra = std::get_if<Relayadresse>(&a)) {
    // Byte order, a prefix first: what std::string's comparison does.
    return ra->url.compare(std::get<Relayadresse>(b).url) <=> 0;
  }
  auto& ea = std::get<Ipadresse>(a).adresse;
  auto& eb = std::get<Ipadresse>(b).adresse;
  bool v6a = ea.address().is_v6(), v6b = eb.address().is_v6();
  if (v6a != v6b) return v6a <=> v6b;
  if (!v6a) {
    if (auto r = bytes_vergleich(ea.address().to_v4().to_bytes(), eb.address().to_v4().to_bytes()); r != 0) return r;
    return ea.port() <=> eb.port();
  }
  auto a6 = ea.address().to_v6(), b6 = eb.address().to_v6();
  if (auto r = bytes_vergleich(a6.to_bytes(), b6.to_bytes()); r != 0) return r;
  // Port, flow information and scope decide only between equal address bytes, so fe80::1%2 and
  // fe80::1%3 with one port stay two addresses.
  if (auto r = ea.port() <=> eb.port(); r != 0) return r;
  if (auto r = flussinfo(ea) <=> flussinfo(eb); r != 0) return r;
  return a6.scope_id() <=> b6.scope_id();
}

// Compares position by position, which is enough because both lists are expected to be sorted and
// without duplicates.
bool operator==(const Ticket& a, const Ticket& b) {
  if (a.kennung != b.kennung || a.adressen.size() != b.adressen.size()) return false;
  for (size_t i = 0; i < a.adressen.size(); ++i)
    if (vergleiche(a.adressen[i], b.adressen[i]) != 0) return false;
  return true;
}

std::string adresse_text(const asio::ip::udp::endpoint& e) {
  if (e.address().is_v4()) return fmt::format("{}:{}", e.address().to_v4().to_string(), e.port());
  auto a = e.address().to_v6();
  if (a.scope_id() != 0) return fmt::format("[{}%{}]:{}", ipv6_text(a), a.scope_id(), e.port());
  return fmt::format("[{}]:{}", ipv6_text(a), e.port());
}

// Brackets mark IPv6; without them only IPv4 is accepted. The result carries the scope number when
// one is given, and scope names such as "%eth0" are refused.
std::optional<asio::ip::udp::endpoint> lies_socketadresse(std::string_view t) {
  if (!t.empty() && t.front() == '[') {
    auto zu = t.find(']');
    if (zu == std::string_view::npos || zu + 1 >= t.size() || t[zu + 1] != ':') return std::nullopt;
    // When nothing follows the colon, substr yields an empty view and lies_port refuses it.
    auto port = lies_port(t.substr(zu + 2));
    if (!port) return std::nullopt;
    std::string_view innen = t.substr(1, zu - 1);
    uint32_t scope = 0;
    if (auto pc = innen.find('%'); pc != std::string_view::npos) {
      std::string_view s = innen.substr(pc + 1);
      if (s.empty()) return std::nullopt;
      uint64_t wert = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        wert = wert * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value cannot overflow before the 32-bit limit
        // catches it.
        if (wert > 0xffffffffull) return std::nullopt;
      }
      scope = static_cast<uint32_t>(wert);
      innen = innen.substr(0, pc);
    }
    if (innen.empty() || innen.size() > 45) return std::nullopt;
    for (char c : innen)
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    // inet_pton wants a terminated string, which a view does not promise. The character check
    // before this also keeps out a NUL byte, which would end the copy early.
    std::string kopie(innen);
    in6_addr roh{};
    if (inet_pton(AF_INET6, kopie.c_str(), &roh) != 1) return std::nullopt;
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &roh, 16);
    return asio::ip::udp::endpoint(asio::ip::address_v6(b, scope), *port);
  }
  // Splits at the last colon, so an unbracketed "::1:5" leaves "::1" for lies_ipv4, which refuses
  // it.
  auto dp = t.rfind(':');
  if (dp == std::string_view::npos) return std::nullopt;
  auto ip = lies_ipv4(t.substr(0, dp));
  auto port = lies_port(t.substr(dp + 1));
  if (!ip || !port) return std::nullopt;
  return asio::ip::udp::endpoint(*ip, *port);
}

// Shifts five bits per character into puffer and takes a byte out whenever eight are there. The
// last character holds one bit of the id and four spare ones, so only "a" (0) or "q" (16), in
// either case, can end a valid id.
std::optional<GeraeteId> id_aus_base32(std::string_view t) {
  if (t.size() != 52) return std::nullopt;
  GeraeteId id{};
  uint32_t puffer = 0;
  int bits = 0;
  size_t pos = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    uint32_t wert;
    if (c >= 'a' && c <= 'z') wert = static_cast<uint32_t>(c - 'a');
    else if (c >= 'A' && c <= 'Z') wert = static_cast<uint32_t>(c - 'A');
    else if (c >= '2' && c <= '7') wert = static_cast<uint32_t>(c - '2' + 26);
    else return std::nullopt;
    puffer = (puffer << 5) | wert;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      id[pos++] = static_cast<uint8_t>(puffer >> bits);
      // Keeps just the bits not yet written, so puffer stays small and at the end holds the spare
      // bits alone.
      puffer &= (1u << bits) - 1;
    }
  }
  // 52 characters carry 260 bits: the last four must be zero.
  if (pos != 32 || bits != 4 || puffer != 0) return std::nullopt;
  return id;
}

// The size limit applies to the trimmed text. An id of 64 characters is read as hex and never
// tried as base32; any other length goes to base32, which takes only 52.
std::variant<Ticket, TicketFehler> lies_ticket(std::string_view text) {
  std::string_view t = trimme_leerraum(text);
  if (t.size() > ticket_max_bytes) return TicketFehler::TicketZuLang;
  if (t.size() < praefix.size() || t.substr(0, praefix.size()) != praefix) return TicketFehler::KeinTicket;
  std::string_view rest = t.substr(praefix.size());
  size_t komma = rest.find(',');
  std::string_view id_text = rest.substr(0, komma);
  std::optional<GeraeteId> id = id_text.size() == 64 ? id_aus_kleinem_hex(id_text) : id_aus_base32(id_text);
  // Beside decompressing, the key must be one the endpoint connects to: small-order and
  // mixed-order points are refused there ("ungültige Geräte-Id"), so they are no invitation.
  if (!id || !ist_ed25519_punkt(*id) || !kivra_p2p::ist_gueltiger_schluessel(*id))
    return TicketFehler::GeraeteIdUngueltig;

  Ticket ticket;
  ticket.kennung = *id;
  size_t genommen = 0;
  // Each round reads the field behind a comma, so a trailing comma gives an empty field and
  // AdresseUngueltig. The limit counts fields before duplicates are removed: a 17th is
  // ZuVieleAdressen even when it repeats an earlier one.
  while (komma != std::string_view::npos) {
    rest = rest.substr(komma + 1);
    komma = rest.find(',');
    std::string_view feld = rest.substr(0, komma);
    if (genommen == ticket_max_adressen) return TicketFehler::ZuVieleAdressen;
    if (feld.size() >= 3 && feld.substr(0, 3) == "ip:") {
      auto a = lies_socketadresse(feld.substr(3));
      if (!a) return TicketFehler::AdresseUngueltig;
      ticket.adressen.push_back(Ipadresse{*a});
    } else if (feld.size() >= 6 && feld.substr(0, 6) == "relay:") {
      auto url = normalisiere_relay_url(feld.substr(6));
      if (!url) return TicketFehler::AdresseUngueltig;
      ticket.adressen.push_back(Relayadresse{std::move(*url)});
    } else {
      return TicketFehler::AdresseUngueltig;
    }
    ++genommen;
  }
  auto kleiner = [](const Adresse& a, const Adresse& b) { return vergleiche(a, b) < 0; };
  auto gleich = [](const Adresse& a, const Adresse& b) { return vergleiche(a, b) == 0; };
  // std::unique removes only neighbours, so the sort must come first. Relay URLs are already
  // normalised here, which lets two spellings of one relay fall together.
  std::stable_sort(ticket.adressen.begin(), ticket.adressen.end(), kleiner);
  ticket.adressen.erase(std::unique(ticket.adressen.begin(), ticket.adressen.end(), gleich), ticket.adressen.end());
  return ticket;
}

std::optional<Ticket> finde_ticket(std::string_view text) {
  size_t anfang = text.find(praefix);
  if (anfang == std::string_view::npos) return std::nullopt;
  size_t ende = anfang;
  // The scan stops one byte past the longest text that could be read, however long the paste.
  const size_t hoechstens = std::min(text.size(), anfang + ticket_max_bytes + satzzeichen_max_bytes + 1);
  // Advances by whole characters: zeichen_ab sets n to the length of the one it read, so a
  // multi-byte character is tested as a unit.
  while (ende < hoechstens) {
    size_t n;
    if (ist_leerraum(zeichen_ab(text, ende, n))) break;
    ende += n;
  }
  std::string_view token = text.substr(anfang, ende - anfang);
  // No invitation is longer, even with what a chat message puts behind it: refused unread.
  if (token.size() > ticket_max_bytes + satzzeichen_max_bytes) return std::nullopt;
  while (!token.empty() && token.front() == '\'') token.remove_prefix(1);
  while (!token.empty() && token.back() == '\'') token.remove_suffix(1);
  token = detail::ohne_satzzeichen_am_ende(token);
  // The size limit of an invitation is applied here, to what is left after the cut. The reason for
  // a refusal is dropped; callers who need it use lies_ticket.
  auto ergebnis = lies_ticket(token);
  if (auto* t = std::get_if<Ticket>(&ergebnis)) return std::move(*t);
  return std::nullopt;
}

// Writes the id as hex and the addresses in their stored order. Sorting, duplicates and the limits
// on count and length are the caller's concern, since nothing is checked here.
std::string schreibe_ticket(const Ticket& t) {
  std::string s(praefix);
  s += kivra_p2p::als_hex(t.kennung);
  for (auto& a : t.adressen) {
    if (auto* r = std::get_if<Relayadresse>(&a)) s += ",relay:" + r->url;
    else s += ",ip:" + adresse_text(std::get<Ipadresse>(a).adresse);
  }
  return s;
}

}  // namespace kivra_net
