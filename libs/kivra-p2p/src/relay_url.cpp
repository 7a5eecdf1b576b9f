/*
 * Turns the address of a relay into one canonical RelayUrl or a German error text. Input with
 * non-ASCII bytes first goes through mit_ascii_host. Then einmal parses, normalises and checks the
 * text, and the result is written out and parsed again until it stops changing. Two spellings of
 * the same address thus end up as equal values.
 */
#include <kivra_p2p/relay_url.hpp>

#include <arpa/inet.h>
#include <idn2.h>
#include <uriparser/Uri.h>

#include <cctype>
#include <optional>

namespace kivra_p2p {

namespace {

constexpr size_t max_laenge = 2048;

// Own type for failures, so a variant can tell an error from a successful std::string;
// lies_relay_url unwraps it for the caller.
struct Falsch {
  std::string grund;
};

bool ist_ascii(std::string_view t) {
  for (unsigned char c : t)
    if (c >= 0x80) return false;
  return true;
}

// The view borrows from the parsed URI, so it must be copied before the URI's members are freed.
// An absent part (null start) gives an empty view.
std::string_view bereich(const UriTextRangeA& r) {
  if (!r.first) return {};
  return std::string_view(r.first, size_t(r.afterLast - r.first));
}

std::string klein(std::string_view t) {
  std::string s(t);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// uriparser reads ASCII only: a host name written in another script becomes its IDNA form first.
std::variant<std::string, Falsch> mit_ascii_host(std::string_view text) {
  const size_t start = text.find("://");
  if (start == std::string_view::npos) return Falsch{"keine absolute Adresse"};
  const size_t anfang = start + 3;
  // Without a path, find_first_of gives npos, and min turns that into the end of the text.
  const size_t ende = std::min(text.find_first_of("/?#", anfang), text.size());
  std::string_view autoritaet = text.substr(anfang, ende - anfang);
  if (!ist_ascii(text.substr(0, anfang)) || !ist_ascii(text.substr(ende))) return Falsch{"unerlaubtes Zeichen"};
  if (autoritaet.find('@') != std::string_view::npos) return Falsch{"Benutzerangaben nicht erlaubt"};
  // A bracketed IPv6 literal is pure ASCII, and by now the foreign character can only be inside
  // the authority.
  if (autoritaet.starts_with('[')) return Falsch{"unerlaubtes Zeichen"};
  std::string_view host = autoritaet, port;
  if (const size_t dp = autoritaet.rfind(':'); dp != std::string_view::npos) {
    host = autoritaet.substr(0, dp);
    // The port keeps its colon, so it can be appended unchanged: "müller.example:8443" splits into
    // "müller.example" and ":8443".
    port = autoritaet.substr(dp);
  }
  if (!ist_ascii(port)) return Falsch{"unerlaubtes Zeichen"};
  const std::string eingabe(host);
  uint8_t* ascii = nullptr;
  // Nontransitional processing keeps "ß" as a character of its own instead of mapping it to "ss",
  // which would name a different host.
  const int rc =
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(eingabe.c_str()), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || !ascii) {
    if (ascii) idn2_free(ascii);
    return Falsch{"internationaler Rechnername lässt sich nicht in die ASCII-Form (IDNA) bringen"};
  }
  std::string aus(text.substr(0, anfang));
  aus += reinterpret_cast<const char*>(ascii);
  idn2_free(ascii);
  aus += port;
  aus += text.substr(ende);
  return aus;
}

// Returns the reason for a refusal, or nothing when the name is acceptable. The 253 limit counts a
// trailing dot too.
std::optional<std::string> pruefe_name(std::string_view name) {
  if (name.empty()) return "Rechnername fehlt";
  if (name.size() > 253) return "Rechnername zu lang";
  std::string_view rest = name;
  if (rest.ends_with('.')) rest.remove_suffix(1);  // a fully qualified name
  std::string_view letzter;
  while (true) {
    const size_t punkt = rest.find('.');
    std::string_view teil = rest.substr(0, punkt);
    // Also catches "a..b" and a lone ".", which leave an empty label.
    if (teil.empty() || teil.size() > 63) return "Rechnername falsch";
    for (char c : teil)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return "Rechnername falsch";
    letzter = teil;
    if (punkt == std::string_view::npos) break;
    rest.remove_prefix(punkt + 1);
  }
  // "1.2.3" or "010.0.0.1" would be read as numbers by the resolver, each in its own way.
  bool nur_ziffern = true;
  // The last label decides: "1.2.3" is refused, "3.example" passes. It cannot be empty here, so
  // the initial true never stands by default.
  for (char c : letzter) nur_ziffern = nur_ziffern && std::isdigit(static_cast<unsigned char>(c));
  if (nur_ziffern) return "Rechnername falsch: eine Zahl, aber keine IPv4-Adresse";
  return std::nullopt;
}

std::variant<RelayUrl, Falsch> einmal(std::string_view text) {
  UriUriA uri{};
  const char* fehler_an = nullptr;
  if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &fehler_an) != URI_SUCCESS) {
    uriFreeUriMembersA(&uri);
    return Falsch{"keine gültige URL (Fehler an Zeichen " +
                  std::to_string(fehler_an ? fehler_an - text.data() + 1 : 0) + ")"};
  }
  // From here on each return frees the URI; everything kept in the RelayUrl is a copy.
  struct Frei {
    UriUriA& u;
    ~Frei() { uriFreeUriMembersA(&u); }
  } frei{uri};
  if (uriNormalizeSyntaxA(&uri) != URI_SUCCESS) return Falsch{"URL lässt sich nicht normalisieren"};

  RelayUrl u;
  const std::string schema = klein(bereich(uri.scheme));
  if (schema.empty()) return Falsch{"keine absolute Adresse"};
  if (schema == "https") u.tls = true;
  else if (schema != "http") return Falsch{"nur http:// und https://"};
  if (uri.userInfo.first) return Falsch{"Benutzerangaben nicht erlaubt"};
  if (uri.query.first || uri.fragment.first) return Falsch{"Anfrage oder Fragment nicht erlaubt"};
  if (!uri.hostText.first) return Falsch{"Rechnername fehlt"};

  if (uri.hostData.ip6) {
    char puffer[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, uri.hostData.ip6->data, puffer, sizeof puffer)) return Falsch{"IPv6-Adresse falsch"};
    // inet_ntop yields one spelling, so "[0:0:0:0:0:0:0:1]" becomes "::1". The brackets are left
    // out here and put back by host_feld.
    u.host = puffer;
  } else if (uri.hostData.ipFuture.first) {
    return Falsch{"nur IPv4, IPv6 oder ein Rechnername"};
  } else if (uri.hostData.ip4) {
    const auto* b = uri.hostData.ip4->data;
    u.host =
        std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  } else {
    u.host = klein(bereich(uri.hostText));
    if (auto warum = pruefe_name(u.host)) return Falsch{*warum};
  }

  u.port = u.tls ? 443 : 80;
  if (std::string_view p = bereich(uri.portText); !p.empty()) {
    while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
    uint32_t wert = 0;
    for (char c : p) {
      // Checking before multiplying keeps wert at 655359 or less, so a long digit string cannot
      // wrap around to a valid port. "70000" gets through the loop and fails the range check
      // below.
      if (c < '0' || c > '9' || wert > 65535) return Falsch{"Port falsch"};
      wert = wert * 10 + uint32_t(c - '0');
    }
    if (wert == 0 || wert > 65535) return Falsch{"Port muss zwischen 1 und 65535 liegen"};
    u.port = static_cast<uint16_t>(wert);
  }

  u.pfad = "/";
  bool erstes = true;
  for (auto* s = uri.pathHead; s; s = s->next) {
    if (!erstes) u.pfad += '/';
    erstes = false;
    u.pfad += bereich(s->text);
  }
  // Invitations separate their fields with commas.
  if (u.pfad.find(',') != std::string::npos) return Falsch{"Komma im Pfad nicht erlaubt"};
  // "/a/b" and "/a/b/" both become "/a/b/"; an absent path stays "/".
  if (!u.pfad.ends_with('/')) u.pfad += '/';
  return u;
}

}  // namespace

std::variant<RelayUrl, std::string> lies_relay_url(std::string_view text) {
  if (text.size() > max_laenge) return std::string("Relay-Adresse zu lang");
  std::string ascii;
  if (!ist_ascii(text)) {
    auto r = mit_ascii_host(text);
    if (auto* f = std::get_if<Falsch>(&r)) return std::move(f->grund);
    // Held in the outer scope because text points into it from here on.
    ascii = std::move(std::get<std::string>(r));
    text = ascii;
  }
  auto r = einmal(text);
  if (auto* f = std::get_if<Falsch>(&r)) return std::move(f->grund);
  // Normalising once more must not change the result (a decoded "%2e" may form a new dot segment).
  for (int i = 0; i < 3; ++i) {
    const std::string t = std::get<RelayUrl>(r).text();
    auto wieder = einmal(t);
    if (auto* f = std::get_if<Falsch>(&wieder)) return std::move(f->grund);
    // Success means that parsing the result's own text gives the same result. If three further
    // passes do not get there, the address is refused.
    if (std::get<RelayUrl>(wieder) == std::get<RelayUrl>(r)) return std::move(std::get<RelayUrl>(r));
    r = std::move(wieder);
  }
  return std::string("URL lässt sich nicht normalisieren");
}

// A colon in the host marks IPv6, since pruefe_name admits none. With TLS, "::1" and port 8443
// give "[::1]:8443", while port 443 gives "[::1]".
std::string RelayUrl::host_feld() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

// lies_relay_url parses this text again, so it must stay readable for einmal; pfad brings its own
// leading slash.
std::string RelayUrl::text() const { return std::string(tls ? "https://" : "http://") + host_feld() + pfad; }

}  // namespace kivra_p2p
