/*
 * Turns relay messages into bytes and back. A frame is one type byte, a four-byte big-endian
 * payload length and the payload. The encoders build whole frames, while RahmenLeser collects
 * stream pieces of any size and hands out frames once they are complete. Packets and logins have
 * their own payload layouts on top, with a node ID or public key in front.
 */
#include <kivra_p2p/relay_protokoll.hpp>

#include <cstring>
#include <stdexcept>

namespace kivra_p2p::relay_protokoll {

namespace {
constexpr std::string_view anmelde_kontext = "kivra-relay anmeldung v1";
}

// Appends to `ziel`, so several frames can share one buffer; a payload that is too large throws
// before anything is written. A length of 300 becomes 00 00 01 2C.
void kodiere(Typ typ, std::span<const uint8_t> nutzlast, std::vector<uint8_t>& ziel) {
  if (nutzlast.size() > max_nutzlast_bytes) throw std::length_error("Relay-Rahmen zu groß");
  const auto n = static_cast<uint32_t>(nutzlast.size());
  ziel.push_back(static_cast<uint8_t>(typ));
  ziel.push_back(static_cast<uint8_t>(n >> 24));
  ziel.push_back(static_cast<uint8_t>(n >> 16));
  ziel.push_back(static_cast<uint8_t>(n >> 8));
  ziel.push_back(static_cast<uint8_t>(n));
  ziel.insert(ziel.end(), nutzlast.begin(), nutzlast.end());
}

std::vector<uint8_t> kodiere(Typ typ, std::span<const uint8_t> nutzlast) {
  std::vector<uint8_t> v;
  v.reserve(kopf_bytes + nutzlast.size());
  kodiere(typ, nutzlast, v);
  return v;
}

// Writes the header itself instead of building a joined payload first. The length covers ID and
// packet: 32 + 100 bytes give 132.
std::vector<uint8_t> kodiere_mit_id(Typ typ, const KnotenId& id, std::span<const uint8_t> paket) {
  if (paket.size() > max_paket_bytes) throw std::length_error("Relay-Paket zu groß");
  std::vector<uint8_t> v;
  v.reserve(kopf_bytes + id.size() + paket.size());
  const auto n = static_cast<uint32_t>(id.size() + paket.size());
  v.push_back(static_cast<uint8_t>(typ));
  v.push_back(static_cast<uint8_t>(n >> 24));
  v.push_back(static_cast<uint8_t>(n >> 16));
  v.push_back(static_cast<uint8_t>(n >> 8));
  v.push_back(static_cast<uint8_t>(n));
  v.insert(v.end(), id.begin(), id.end());
  v.insert(v.end(), paket.begin(), paket.end());
  return v;
}

// Signer and verifier must build exactly these bytes. The context text keeps a login signature
// from being valid for another purpose, and the challenge ties it to one login.
std::vector<uint8_t> anmelde_nachricht(std::span<const uint8_t> challenge, const KnotenId& id) {
  std::vector<uint8_t> m(anmelde_kontext.begin(), anmelde_kontext.end());
  m.push_back(0);
  m.insert(m.end(), challenge.begin(), challenge.end());
  m.insert(m.end(), id.begin(), id.end());
  return m;
}

std::vector<uint8_t> kodiere_anmeldung(std::span<const uint8_t> challenge, const Schluesselpaar& schluessel) {
  const Signatur sig = schluessel.signiere(anmelde_nachricht(challenge, schluessel.oeffentlich));
  std::vector<uint8_t> nutzlast(schluessel.oeffentlich.begin(), schluessel.oeffentlich.end());
  nutzlast.insert(nutzlast.end(), sig.begin(), sig.end());
  return kodiere(Typ::Anmeldung, nutzlast);
}

void RahmenLeser::fuettere(std::span<const uint8_t> bytes) {
  // Drop consumed bytes before growing, so the buffer never holds more than one partial frame
  // plus what was fed since.
  if (anfang_ > 0 && (anfang_ == puffer_.size() || anfang_ > 16 * 1024)) {
    puffer_.erase(puffer_.begin(), puffer_.begin() + static_cast<std::ptrdiff_t>(anfang_));
    anfang_ = 0;
  }
  puffer_.insert(puffer_.end(), bytes.begin(), bytes.end());
}

// Three outcomes: an error for an oversized frame, an empty optional when bytes are missing, or
// one frame. Only the last consumes input, so call it until it comes back empty before feeding
// more.
kivra_laufzeit::Ergebnis<std::optional<Rahmen>> RahmenLeser::naechster() {
  const size_t da = puffer_.size() - anfang_;
  if (da < kopf_bytes) return std::optional<Rahmen>{};
  const uint8_t* p = puffer_.data() + anfang_;
  const uint32_t n = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | uint32_t{p[4]};
  // Judged on the header alone, so an oversized frame is refused before its bytes are buffered.
  if (n > grenze_) return kivra_laufzeit::fehler(fmt::format("Rahmen zu groß ({} Bytes, höchstens {})", n, grenze_));
  if (da < kopf_bytes + n) return std::optional<Rahmen>{};
  Rahmen r;
  // The type byte is not checked here; callers must cope with unknown values.
  r.typ = static_cast<Typ>(p[0]);
  r.nutzlast.assign(p + kopf_bytes, p + kopf_bytes + n);
  anfang_ += kopf_bytes + n;
  if (anfang_ == puffer_.size()) {
    puffer_.clear();
    anfang_ = 0;
  }
  return std::optional<Rahmen>(std::move(r));
}

// Exactly 32 bytes give an empty packet, fewer give none. `paket` points into `nutzlast` and must
// not outlive it.
std::optional<MitId> lies_mit_id(std::span<const uint8_t> nutzlast) {
  if (nutzlast.size() < 32) return std::nullopt;
  MitId m;
  std::memcpy(m.id.data(), nutzlast.data(), 32);
  m.paket = nutzlast.subspan(32);
  return m;
}

}  // namespace kivra_p2p::relay_protokoll
