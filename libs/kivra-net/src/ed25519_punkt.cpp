// Whether 32 bytes decompress to a point of edwards25519: y (top bit cleared) must be below p
// (canonical) and make (y² − 1) / (d·y² + 1) a square. This is the check a public-key parser makes; it is
// weaker than libsodium's is_valid_point, which also refuses small-order and mixed-order points.
#include <kivra_net/ticket.hpp>

#include <array>
#include <cstdint>

namespace kivra_net {

namespace {

using u128 = unsigned __int128;
using Fe = std::array<uint64_t, 4>;  // little-endian limbs, always fully reduced (< p)

constexpr Fe P = {0xffffffffffffffedull, 0xffffffffffffffffull, 0xffffffffffffffffull, 0x7fffffffffffffffull};

bool groesser_gleich(const Fe& a, const Fe& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

Fe minus_roh(const Fe& a, const Fe& b, uint64_t& borgen) {
  Fe r{};
  u128 b_ = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = static_cast<u128>(a[i]) - b[i] - static_cast<uint64_t>(b_);
    r[i] = static_cast<uint64_t>(d);
    b_ = (d >> 64) ? 1 : 0;
  }
  borgen = static_cast<uint64_t>(b_);
  return r;
}

Fe kanonisch(Fe a) {
  uint64_t borgen;
  while (groesser_gleich(a, P)) a = minus_roh(a, P, borgen);
  return a;
}

// Folds a value of up to five limbs (the fifth small) below 2^256 using 2^256 ≡ 38.
Fe falte(const uint64_t* t, uint64_t oben) {
  Fe r{};
  u128 c = static_cast<u128>(oben) * 38;
  for (int i = 0; i < 4; ++i) {
    c += t[i];
    r[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  while (c) {
    u128 d = c * 38;
    for (int i = 0; i < 4; ++i) {
      d += r[i];
      r[i] = static_cast<uint64_t>(d);
      d >>= 64;
    }
    c = d;
  }
  return kanonisch(r);
}

Fe plus(const Fe& a, const Fe& b) {
  uint64_t t[4];
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<u128>(a[i]) + b[i];
    t[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  return falte(t, static_cast<uint64_t>(c));
}

Fe minus(const Fe& a, const Fe& b) {
  uint64_t borgen;
  Fe r = minus_roh(a, b, borgen);
  if (borgen) {
    // a − b + p, computed mod 2^256: the wrap-around of both steps cancels.
    u128 c = 0;
    for (int i = 0; i < 4; ++i) {
      c += static_cast<u128>(r[i]) + P[i];
      r[i] = static_cast<uint64_t>(c);
      c >>= 64;
    }
  }
  return r;
}

Fe mal(const Fe& a, const Fe& b) {
  uint64_t t[8] = {};
  for (int i = 0; i < 4; ++i) {
    u128 c = 0;
    for (int j = 0; j < 4; ++j) {
      c += static_cast<u128>(a[i]) * b[j] + t[i + j];
      t[i + j] = static_cast<uint64_t>(c);
      c >>= 64;
    }
    t[i + 4] = static_cast<uint64_t>(c);
  }
  // low + 38·high, where 38·high needs a fifth limb.
  uint64_t s[4];
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<u128>(t[i + 4]) * 38 + t[i];
    s[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  return falte(s, static_cast<uint64_t>(c));
}

Fe hoch(Fe basis, const Fe& exponent) {
  Fe r = {1, 0, 0, 0};
  for (int i = 255; i >= 0; --i) {
    r = mal(r, r);
    if ((exponent[i / 64] >> (i % 64)) & 1) r = mal(r, basis);
  }
  return r;
}

}  // namespace

bool ist_ed25519_punkt(const GeraeteId& id) {
  Fe y{};
  for (int i = 0; i < 32; ++i) y[i / 8] |= static_cast<uint64_t>(id[i]) << (8 * (i % 8));
  y[3] &= 0x7fffffffffffffffull;
  // y ≥ p would name the same point as y − p: a second text for one key, which no encoder writes.
  if (groesser_gleich(y, P)) return false;
  // d = −121665 / 121666 mod p
  constexpr Fe d = {0x75eb4dca135978a3ull, 0x00700a4d4141d8abull, 0x8cc740797779e898ull, 0x52036cee2b6ffe73ull};
  constexpr Fe eins = {1, 0, 0, 0};
  Fe y2 = mal(y, y);
  Fe u = minus(y2, eins);
  Fe v = plus(mal(d, y2), eins);
  constexpr Fe p_minus_2 = {0xffffffffffffffebull, 0xffffffffffffffffull, 0xffffffffffffffffull, 0x7fffffffffffffffull};
  constexpr Fe p_minus_1_halb = {0xfffffffffffffff6ull, 0xffffffffffffffffull, 0xffffffffffffffffull,
                                 0x3fffffffffffffffull};
  Fe w = mal(u, hoch(v, p_minus_2));
  if (w == Fe{}) return true;
  return hoch(w, p_minus_1_halb) == eins;
}

}  // namespace kivra_net
