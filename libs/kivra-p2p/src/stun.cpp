/*
 * Encodes and decodes STUN Binding messages for both ends of an address query. The asking side
 * builds a 20-byte request with stun_anfrage and later gives the reply and the same transaction id
 * to lies_stun_antwort, which yields the endpoint the responder saw. The answering side passes a
 * received packet and its sender to beantworte_stun, which returns the bytes to send back. Nothing
 * here keeps state, so the caller must hold on to the transaction id between request and reply.
 */
#include <kivra_p2p/stun.hpp>

#include <cstring>

namespace kivra_p2p {

namespace {
constexpr uint16_t binding_anfrage = 0x0001;
constexpr uint16_t binding_erfolg = 0x0101;
constexpr uint16_t attr_mapped = 0x0001;
constexpr uint16_t attr_xor_mapped = 0x0020;
constexpr size_t kopf = 20;

uint16_t lies16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t lies32(const uint8_t* p) {
  // Each byte is widened to uint32_t first, because uint8_t promotes to signed int, where 0x80 <<
  // 24 does not fit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void schreibe16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void schreibe32(std::vector<uint8_t>& v, uint32_t x) {
  schreibe16(v, static_cast<uint16_t>(x >> 16));
  schreibe16(v, static_cast<uint16_t>(x));
}

void schreibe_kopf(std::vector<uint8_t>& v, uint16_t typ, uint16_t laenge, std::span<const uint8_t, 12> tx) {
  schreibe16(v, typ);
  schreibe16(v, laenge);
  schreibe32(v, stun_magic_cookie);
  v.insert(v.end(), tx.begin(), tx.end());
}

// Cookie followed by transaction id: the XOR key for addresses (RFC 5389 section 15.2).
std::array<uint8_t, 16> xor_schluessel(std::span<const uint8_t, 12> tx) {
  // The key is in wire order for byte-wise XOR: an IPv4 address uses the first four bytes, an IPv6
  // address all sixteen.
  std::array<uint8_t, 16> s{0x21, 0x12, 0xA4, 0x42};
  std::memcpy(s.data() + 4, tx.data(), 12);
  return s;
}

void schreibe_adresse(std::vector<uint8_t>& v, uint16_t typ, const asio::ip::udp::endpoint& ep,
                      const std::array<uint8_t, 16>* x) {
  const bool v6 = ep.address().is_v6();
  schreibe16(v, typ);
  // The length leaves out the 4-byte attribute header: 1 zero byte + 1 family + 2 port + 4 or 16
  // address bytes. Both sums are multiples of 4, so no padding follows.
  schreibe16(v, v6 ? 20 : 8);
  v.push_back(0);
  v.push_back(v6 ? 2 : 1);
  const uint16_t port = ep.port();
  // The port is XORed with the top half of the cookie: 0x1234 goes out as 0x3326.
  schreibe16(v, x ? static_cast<uint16_t>(port ^ 0x2112) : port);
  if (v6) {
    auto b = ep.address().to_v6().to_bytes();
    for (size_t i = 0; i < 16; ++i) v.push_back(static_cast<uint8_t>(b[i] ^ (x ? (*x)[i] : 0)));
  } else {
    auto b = ep.address().to_v4().to_bytes();
    for (size_t i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(b[i] ^ (x ? (*x)[i] : 0)));
  }
}

std::optional<asio::ip::udp::endpoint> lies_adresse(std::span<const uint8_t> wert, const std::array<uint8_t, 16>* x) {
  if (wert.size() < 4) return std::nullopt;
  const uint8_t familie = wert[1];
  uint16_t port = lies16(wert.data() + 2);
  if (x) port ^= 0x2112;
  // The size must fit the family exactly, which keeps the fixed-length loops inside wert.
  if (familie == 1 && wert.size() == 8) {
    asio::ip::address_v4::bytes_type b;
    for (size_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(wert[4 + i] ^ (x ? (*x)[i] : 0));
    return asio::ip::udp::endpoint(asio::ip::address_v4(b), port);
  }
  if (familie == 2 && wert.size() == 20) {
    asio::ip::address_v6::bytes_type b;
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(wert[4 + i] ^ (x ? (*x)[i] : 0));
    return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

// Header checks shared by both directions: type, length within the packet, 4-byte aligned.
bool kopf_stimmt(std::span<const uint8_t> p, uint16_t typ) {
  if (p.size() < kopf || !ist_stun(p)) return false;
  if (lies16(p.data()) != typ) return false;
  const uint16_t laenge = lies16(p.data() + 2);
  return laenge % 4 == 0 && kopf + laenge == p.size();
}
}  // namespace

std::vector<uint8_t> stun_anfrage(const std::array<uint8_t, 12>& transaktion) {
  std::vector<uint8_t> v;
  v.reserve(kopf);
  schreibe_kopf(v, binding_anfrage, 0, transaktion);
  return v;
}

bool ist_stun(std::span<const uint8_t> paket) {
  // The size test must come first, as it covers the reads after it. The two top bits are zero in
  // STUN, which tells it apart from other traffic on the same port.
  return paket.size() >= kopf && (paket[0] & 0xC0) == 0 && lies32(paket.data() + 4) == stun_magic_cookie;
}

std::optional<asio::ip::udp::endpoint> lies_stun_antwort(std::span<const uint8_t> paket,
                                                         const std::array<uint8_t, 12>& transaktion) {
  if (!kopf_stimmt(paket, binding_erfolg)) return std::nullopt;
  if (std::memcmp(paket.data() + 8, transaktion.data(), 12) != 0) return std::nullopt;
  const auto x = xor_schluessel(transaktion);
  std::optional<asio::ip::udp::endpoint> xor_adr, adr;
  size_t pos = kopf;
  while (pos + 4 <= paket.size()) {
    const uint16_t typ = lies16(paket.data() + pos);
    const uint16_t laenge = lies16(paket.data() + pos + 2);
    // Values are padded to 4 bytes but the length field is not: length 5 advances by 8, while wert
    // still holds 5 bytes.
    const size_t gepolstert = (static_cast<size_t>(laenge) + 3) & ~size_t{3};
    // An attribute running past the end voids the whole reply, even if an address was already
    // found.
    if (pos + 4 + gepolstert > paket.size()) return std::nullopt;
    auto wert = paket.subspan(pos + 4, laenge);
    if (typ == attr_xor_mapped && !xor_adr) xor_adr = lies_adresse(wert, &x);
    if (typ == attr_mapped && !adr) adr = lies_adresse(wert, nullptr);
    pos += 4 + gepolstert;
  }
  // The XORed address wins because some NATs rewrite plain addresses inside payloads.
  return xor_adr ? xor_adr : adr;
}

std::optional<std::vector<uint8_t>> beantworte_stun(std::span<const uint8_t> anfrage,
                                                    const asio::ip::udp::endpoint& absender) {
  if (!kopf_stimmt(anfrage, binding_anfrage)) return std::nullopt;
  asio::ip::udp::endpoint ep = absender;
  // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; unwrapping gives them an IPv4
  // answer.
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
    ep = asio::ip::udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port());
  std::array<uint8_t, 12> tx;
  std::memcpy(tx.data(), anfrage.data() + 8, 12);
  const auto x = xor_schluessel(tx);
  // Header plus value, 4 + 20 or 4 + 8. Twice this goes into the message length, so it must match
  // what schreibe_adresse appends.
  const uint16_t attr = ep.address().is_v6() ? 24 : 12;
  std::vector<uint8_t> v;
  v.reserve(kopf + 2 * attr);
  schreibe_kopf(v, binding_erfolg, static_cast<uint16_t>(2 * attr), tx);
  schreibe_adresse(v, attr_xor_mapped, ep, &x);
  schreibe_adresse(v, attr_mapped, ep, nullptr);
  return v;
}

}  // namespace kivra_p2p
