/*
 * Writes a device's addresses as one bencoded dictionary and reads such a dictionary back. Writing
 * joins the text by hand with its keys in ascending order, then measures the result and rebuilds
 * it with fewer addresses until it fits. Reading moves a single cursor over the input, and the
 * first failed step makes the whole record invalid, so a half-read position is not used again.
 * Both directions share one compact address form: 4 or 16 address bytes, then the port with its
 * high byte first.
 */
#include "dht_eintrag.hpp"

#include <charconv>

#include <fmt/format.h>

namespace kivra_p2p::dht_intern {

namespace {

// The prefix counts bytes, so binary addresses need no escaping: "abc" becomes "3:abc".
void schreibe_text(std::string& aus, std::string_view s) {
  aus += fmt::format("{}:", s.size());
  aus += s;
}

std::string kompakt(const asio::ip::udp::endpoint& e) {
  std::string s;
  auto ip = e.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    s.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    auto b = ip.to_v6().to_bytes();
    s.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // Port 6881 is 0x1AE1 and becomes the bytes 1A E1.
  s.push_back(static_cast<char>(e.port() >> 8));
  s.push_back(static_cast<char>(e.port() & 0xff));
  return s;
}

// The keys must stay in the order a, r, v, because lies_eintrag refuses keys that do not ascend.
// No addresses and no relay give "d1:ale1:vi1ee", 13 bytes.
std::string baue(const std::vector<std::string>& adressen, const std::optional<std::string>& relay) {
  std::string aus = "d1:al";
  for (auto& a : adressen) schreibe_text(aus, a);
  aus += "e";
  if (relay) {
    aus += "1:r";
    schreibe_text(aus, *relay);
  }
  aus += fmt::format("1:vi{}ee", eintragsversion);
  return aus;
}

// A strict reader for the few bencode forms the record uses; input comes from any DHT node.
struct Leser {
  std::string_view t;
  size_t pos = 0;

  bool am_ende() const { return pos >= t.size(); }
  // '\0' stands for the end of input and matches no bencode marker, so callers can compare without
  // a bounds check.
  char vorne() const { return am_ende() ? '\0' : t[pos]; }

  std::optional<uint64_t> ziffern(char ende) {
    size_t start = pos;
    while (!am_ende() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    size_t n = pos - start;
    // 18 digits stay below 2^63, so neither from_chars nor the signed cast in zahl() can overflow.
    if (n == 0 || n > 18 || vorne() != ende) return std::nullopt;
    if (n > 1 && t[start] == '0') return std::nullopt;  // canonical form: no leading zeros
    uint64_t wert = 0;
    std::from_chars(t.data() + start, t.data() + pos, wert);
    ++pos;  // the terminator
    return wert;
  }

  std::optional<std::string_view> text() {
    auto laenge = ziffern(':');
    // Compared with the bytes left rather than by adding to pos, so a huge length cannot wrap
    // around.
    if (!laenge || *laenge > t.size() - pos) return std::nullopt;
    auto s = t.substr(pos, *laenge);
    pos += *laenge;
    return s;
  }

  std::optional<int64_t> zahl() {
    if (vorne() != 'i') return std::nullopt;
    ++pos;
    bool negativ = vorne() == '-';
    if (negativ) ++pos;
    auto betrag = ziffern('e');
    // "i-0e" is refused because zero has only one canonical form.
    if (!betrag || (negativ && *betrag == 0)) return std::nullopt;
    return negativ ? -static_cast<int64_t>(*betrag) : static_cast<int64_t>(*betrag);
  }

  // Skips one value of any kind; the depth bound keeps a hostile nesting from exhausting the stack.
  bool ueberspringe(int tiefe = 0) {
    if (tiefe > 16) return false;
    char c = vorne();
    if (c == 'i') return zahl().has_value();
    if (c >= '0' && c <= '9') return text().has_value();
    if (c == 'l' || c == 'd') {
      ++pos;
      while (vorne() != 'e') {
        // In truncated input vorne() never becomes 'e', so the end has to stop the loop.
        if (am_ende()) return false;
        if (c == 'd' && !text()) return false;
        if (!ueberspringe(tiefe + 1)) return false;
      }
      ++pos;
      return true;
    }
    return false;
  }
};

std::optional<asio::ip::udp::endpoint> aus_kompakt(std::string_view s) {
  auto port = [&](size_t i) {
    // Without the uint8_t casts a byte from 0x80 up could be sign-extended and spoil the port.
    return static_cast<uint16_t>(static_cast<uint8_t>(s[i]) << 8 | static_cast<uint8_t>(s[i + 1]));
  };
  if (s.size() == 6) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(s.data(), 4, reinterpret_cast<char*>(b.data()));
    return asio::ip::udp::endpoint(asio::ip::address_v4(b), port(4));
  }
  if (s.size() == 18) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(s.data(), 16, reinterpret_cast<char*>(b.data()));
    asio::ip::address_v6 ip(b);
    // the 4-byte form, as kompakt() writes it, so a record reads the same however it was written
    if (ip.is_v4_mapped()) return asio::ip::udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ip), port(16));
    return asio::ip::udp::endpoint(ip, port(16));
  }
  return std::nullopt;
}

bool ist_relay_url(std::string_view s) {
  if (!s.starts_with("http://") && !s.starts_with("https://")) return false;
  for (char c : s)
    if (c <= ' ' || c > '~') return false;
  return true;
}

}  // namespace

std::string kodiere_eintrag(const Knotenadresse& a, size_t* weggelassen) {
  std::vector<std::string> adressen;
  for (auto& e : a.direkt) adressen.push_back(kompakt(e));
  std::optional<std::string> relay = a.relay;
  size_t fort = 0;
  // A relay URL that leaves no room even alone goes first, so the direct addresses still travel.
  if (relay && baue({}, relay).size() > groesste_wertlaenge) {
    relay.reset();
    ++fort;
  }
  std::string aus = baue(adressen, relay);
  // Each IPv4 address costs 8 bytes. Without a relay 123 of them give 997 bytes and a 124th gives
  // 1005, so of 130 the last 7 are dropped. The caller's order is therefore the priority.
  while (aus.size() > groesste_wertlaenge && !adressen.empty()) {
    adressen.pop_back();
    ++fort;
    aus = baue(adressen, relay);
  }
  if (weggelassen) *weggelassen = fort;
  return aus;
}

std::optional<Knotenadresse> lies_eintrag(std::string_view wert, const KnotenId& id) {
  if (wert.size() > groesste_wertlaenge) return std::nullopt;
  Leser l{wert};
  if (l.vorne() != 'd') return std::nullopt;
  ++l.pos;
  Knotenadresse a;
  a.id = id;
  bool version_da = false;
  std::string_view voriger;
  // An empty first key would compare equal to the empty voriger, hence the separate flag.
  bool erster = true;
  while (l.vorne() != 'e') {
    auto schluessel = l.text();
    // Keys strictly ascending: bencoding is canonical, and a second "r" must not replace the first.
    if (!schluessel || (!erster && *schluessel <= voriger)) return std::nullopt;
    voriger = *schluessel;
    erster = false;
    if (*schluessel == "a") {
      if (l.vorne() != 'l') return std::nullopt;
      ++l.pos;
      while (l.vorne() != 'e') {
        auto s = l.text();
        if (!s) return std::nullopt;
        auto e = aus_kompakt(*s);
        if (!e) return std::nullopt;
        a.direkt.push_back(*e);
      }
      ++l.pos;
    } else if (*schluessel == "r") {
      auto s = l.text();
      if (!s || !ist_relay_url(*s)) return std::nullopt;
      a.relay = std::string(*s);
    } else if (*schluessel == "v") {
      auto v = l.zahl();
      if (!v || *v != eintragsversion) return std::nullopt;
      version_da = true;
    } else if (!l.ueberspringe()) {
      return std::nullopt;
    }
  }
  ++l.pos;
  // Trailing bytes and a missing version are both refused; "a" and "r" may be absent.
  if (!l.am_ende() || !version_da) return std::nullopt;
  return a;
}

}  // namespace kivra_p2p::dht_intern
