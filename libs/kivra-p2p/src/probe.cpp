/*
 * Turns probes into sealed packets and back. Sealing serialises the probe, converts both Ed25519
 * keys to X25519 and puts magic, sender id and nonce in clear before the box; opening checks the
 * size, decrypts, and only then parses the plaintext. The address writer and reader share one
 * fixed form and must change together. Failures come back as an empty vector or none, and no state
 * is kept between calls.
 */
#include "probe.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace kivra_p2p {

namespace {

// The clear part is 4 + 32 + 24 = 60 bytes: sender id at offset 4, nonce at 36, box at 60.
constexpr size_t kopf = 4 + 32 + crypto_box_NONCEBYTES;
constexpr size_t adresse_bytes = 19;  // family (1), address (16), port (2)

void schreibe_adresse(std::vector<uint8_t>& o, const asio::ip::udp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::array<uint8_t, 16> b{};
  if (a.is_v4()) {
    o.push_back(4);
    auto v4 = a.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), b.begin());
  } else {
    o.push_back(6);
    b = a.to_v6().to_bytes();
  }
  o.insert(o.end(), b.begin(), b.end());
  o.push_back(uint8_t(e.port() >> 8));
  o.push_back(uint8_t(e.port()));
}

std::optional<asio::ip::udp::endpoint> lies_adresse(std::span<const uint8_t> b) {
  // Longer input is fine and its tail ignored; oeffne_probe relies on this when it passes
  // everything from one candidate onwards.
  if (b.size() < adresse_bytes) return std::nullopt;
  uint16_t port = uint16_t(b[17] << 8 | b[18]);
  if (b[0] == 4) {
    asio::ip::address_v4::bytes_type v4;
    std::copy(b.begin() + 1, b.begin() + 5, v4.begin());
    return asio::ip::udp::endpoint(asio::ip::address_v4(v4), port);
  }
  if (b[0] == 6) {
    asio::ip::address_v6::bytes_type v6;
    std::copy(b.begin() + 1, b.begin() + 17, v6.begin());
    // One form per address, as the writer uses: a mapped IPv4 address is the IPv4 address.
    const asio::ip::address_v6 a(v6);
    if (a.is_v4_mapped()) return asio::ip::udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a), port);
    return asio::ip::udp::endpoint(a, port);
  }
  return std::nullopt;
}

bool x25519(const Schluesselpaar& s, std::array<uint8_t, 32>& geheim) {
  return crypto_sign_ed25519_sk_to_curve25519(geheim.data(), s.geheim.data()) == 0;
}
// Fails for an id that is no valid Ed25519 point, so the result must be checked before the key is
// used.
bool x25519(const KnotenId& id, std::array<uint8_t, 32>& oeffentlich) {
  return crypto_sign_ed25519_pk_to_curve25519(oeffentlich.data(), id.data()) == 0;
}

}  // namespace

bool ist_probe(std::span<const uint8_t> paket) {
  return paket.size() >= 4 && std::equal(probe_magie.begin(), probe_magie.end(), paket.begin());
}

std::vector<uint8_t> versiegle_probe(const Schluesselpaar& ich, const KnotenId& an, const Probe& p) {
  std::vector<uint8_t> klar;
  klar.push_back(uint8_t(p.art));
  klar.insert(klar.end(), p.transaktion.begin(), p.transaktion.end());
  // A pong needs beobachtet: without it the body stays empty and oeffne_probe refuses the packet.
  if (p.art == Probeart::Pong && p.beobachtet) schreibe_adresse(klar, *p.beobachtet);
  if (p.art == Probeart::RufMichAn) {
    // Surplus candidates are cut off, because the reader refuses counts above 16. A full list
    // makes 9 + 1 + 16 * 19 = 314 plaintext bytes, or 390 with the clear part and the 16-byte tag.
    size_t n = std::min(p.kandidaten.size(), max_probe_kandidaten);
    klar.push_back(uint8_t(n));
    for (size_t i = 0; i < n; ++i) schreibe_adresse(klar, p.kandidaten[i]);
  }
  return versiegle_probe_klartext(ich, an, klar);
}

std::vector<uint8_t> versiegle_probe_klartext(const Schluesselpaar& ich, const KnotenId& an,
                                              std::span<const uint8_t> klar, bool nullnonce) {
  std::array<uint8_t, 32> sk{}, pk{};
  if (!x25519(ich, sk) || !x25519(an, pk)) return {};
  std::vector<uint8_t> o(kopf + crypto_box_MACBYTES + klar.size());
  std::copy(probe_magie.begin(), probe_magie.end(), o.begin());
  std::copy(ich.oeffentlich.begin(), ich.oeffentlich.end(), o.begin() + 4);
  uint8_t* nonce = o.data() + 36;
  // The buffer starts zeroed, so skipping this leaves a zero nonce. Real packets need the random
  // one: repeating a nonce between the same two keys breaks the box's secrecy.
  if (!nullnonce) randombytes_buf(nonce, crypto_box_NONCEBYTES);
  const bool ok = crypto_box_easy(o.data() + kopf, klar.data(), klar.size(), nonce, pk.data(), sk.data()) == 0;
  sodium_memzero(sk.data(), sk.size());
  if (!ok) return {};
  return o;
}

std::optional<std::pair<KnotenId, Probe>> oeffne_probe(const Schluesselpaar& ich, std::span<const uint8_t> paket) {
  // At least 60 + 16 + 9 = 85 bytes, so type and transaction can be read below without further
  // checks; the upper bound limits the allocation and the decryption work.
  if (!ist_probe(paket) || paket.size() < kopf + crypto_box_MACBYTES + 9 || paket.size() > 2048) return std::nullopt;
  KnotenId von;
  std::copy(paket.begin() + 4, paket.begin() + 36, von.begin());
  std::array<uint8_t, 32> sk{}, pk{};
  if (!x25519(ich, sk) || !x25519(von, pk)) return std::nullopt;
  std::vector<uint8_t> klar(paket.size() - kopf - crypto_box_MACBYTES);
  int rc = crypto_box_open_easy(klar.data(), paket.data() + kopf, paket.size() - kopf, paket.data() + 36, pk.data(),
                                sk.data());
  sodium_memzero(sk.data(), sk.size());
  // Until here the sender id is only a claim. The box opens only with the key derived from that
  // id, so success ties the packet to it.
  if (rc != 0) return std::nullopt;
  Probe p;
  // Checked before the cast, so the branches below see only named kinds.
  if (klar[0] < 1 || klar[0] > 3) return std::nullopt;
  p.art = Probeart(klar[0]);
  std::copy(klar.begin() + 1, klar.begin() + 9, p.transaktion.begin());
  std::span<const uint8_t> rest(klar.data() + 9, klar.size() - 9);
  if (p.art == Probeart::Pong) {
    p.beobachtet = lies_adresse(rest);
    if (!p.beobachtet) return std::nullopt;
  } else if (p.art == Probeart::RufMichAn) {
    // The order matters: rest[0] may be read only once rest is not empty, and the size test keeps
    // each subspan inside. Two candidates need 1 + 2 * 19 = 39 bytes.
    if (rest.empty() || rest[0] > max_probe_kandidaten || rest.size() < 1 + size_t(rest[0]) * adresse_bytes)
      return std::nullopt;
    for (size_t i = 0; i < rest[0]; ++i) {
      auto a = lies_adresse(rest.subspan(1 + i * adresse_bytes));
      // One unreadable address rejects the whole probe rather than giving a partial list.
      if (!a) return std::nullopt;
      p.kandidaten.push_back(*a);
    }
  }
  return std::make_pair(von, std::move(p));
}

}  // namespace kivra_p2p
