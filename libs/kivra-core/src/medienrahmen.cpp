/*
 * Converts stream headers and units of NAL data to binary frames and back. Encoding checks the
 * limits first, then lets neuer_rahmen start a frame whose payload length is already fixed and
 * appends the fields. Decoding lets lies_rahmen split off one frame and picks the payload reader
 * by type byte. Failures travel as FrameFehler values, and an incomplete frame comes back as
 * BrauchtMehr.
 */
#include <kivra_core/medienrahmen.hpp>

#include "draht.hpp"

namespace kivra_core {

namespace {

using namespace draht;

constexpr uint8_t typ_kopf = 1;
constexpr uint8_t typ_einheit = 2;
constexpr size_t kopf_nutzlast = 11;
constexpr size_t einheit_vorspann = 11;  // zeit, keyframe, count

// Results are built in place: moving a finished one trips GCC 12's maybe-uninitialized check.
Fertig<Medienrahmen>& fertig(Dekodiert<Medienrahmen>& d, size_t nutzlast) {
  auto& f = d.emplace<Fertig<Medienrahmen>>();
  // Header plus payload, so the caller knows how far to advance in its buffer to reach the next
  // frame.
  f.verbraucht = rahmenkopf_laenge + nutzlast;
  return f;
}

Dekodiert<Medienrahmen> lies_kopf(std::span<const uint8_t> p) {
  // The length check makes the three unchecked reads below valid: 8 + 2 + 1 = 11 bytes. Surplus
  // bytes are refused only after the track byte, so a 12-byte payload with a bad track reports the
  // track.
  if (p.size() < kopf_nutzlast) return FrameFehler::beschaedigt();
  Lesekopf k(p);
  uint64_t folge = *k.u64();
  uint16_t quelle = *k.u16();
  uint8_t spur = *k.u8();
  auto s = spur_aus_byte(spur);
  if (!s) return FrameFehler::unbekannte_spur(spur);
  if (p.size() > kopf_nutzlast) return FrameFehler::beschaedigt();
  Dekodiert<Medienrahmen> d;
  fertig(d, p.size()).wert.emplace<Kopf>(Kopf{folge, quelle, *s});
  return d;
}

Dekodiert<Medienrahmen> lies_einheit(std::span<const uint8_t> p) {
  if (p.size() < 9) return FrameFehler::beschaedigt();
  // Byte 8 follows the 8 bytes of zeit and is the keyframe flag; only 0 and 1 are accepted.
  if (p[8] > 1) return FrameFehler::beschaedigt();
  if (p.size() < einheit_vorspann) return FrameFehler::beschaedigt();
  Lesekopf k(p);
  Dekodiert<Medienrahmen> d;
  // e refers into d, so filling e fills the result. An error return below simply discards the
  // half-filled d.
  Einheit& e = fertig(d, p.size()).wert.emplace<Einheit>();
  e.zeit = *k.u64();
  e.keyframe = *k.u8() == 1;
  uint16_t anzahl = *k.u16();
  if (anzahl == 0) return FrameFehler::leerer_frame();
  if (anzahl > grenze_nalus) return FrameFehler::zu_gross(anzahl, grenze_nalus);
  // Room for the first length prefix. The count is judged before this, so an 11-byte payload with
  // count 0 is reported as empty, not as damaged.
  if (p.size() < einheit_vorspann + 4) return FrameFehler::beschaedigt();
  // At most 1,024 entries: the count is checked above, so a peer cannot make this reserve large.
  e.nalus.reserve(anzahl);
  for (uint16_t i = 0; i < anzahl; ++i) {
    auto n = k.u32();
    if (!n) return FrameFehler::beschaedigt();
    if (*n == 0) return FrameFehler::leerer_frame();
    auto nalu = k.bytes(*n);
    if (!nalu) return FrameFehler::beschaedigt();
    e.nalus.emplace_back(nalu->begin(), nalu->end());
  }
  if (k.rest() != 0) return FrameFehler::beschaedigt();
  return d;
}

}  // namespace

Bytes kodiere_kopf(const Kopf& kopf) {
  auto v = neuer_rahmen(typ_kopf, kopf_nutzlast);
  schreibe_u64(v, kopf.folge);
  schreibe_u16(v, kopf.quelle);
  schreibe_u8(v, spur_byte(kopf.spur));
  return v;
}

Bytes kodiere_einheit(const Einheit& e) {
  if (e.nalus.empty()) return FrameFehler::leerer_frame();
  for (const auto& n : e.nalus)
    if (n.empty()) return FrameFehler::leerer_frame();
  if (e.nalus.size() > grenze_nalus) return FrameFehler::zu_gross(e.nalus.size(), grenze_nalus);
  // At most 1,024 units, so the sum cannot overflow before this check.
  uint64_t laenge = einheit_vorspann;
  // Each unit costs a 4-byte length prefix plus its data: units of 10 and 20 bytes give 11 + 14 +
  // 24 = 49.
  for (const auto& n : e.nalus) laenge += 4 + static_cast<uint64_t>(n.size());
  if (laenge > grenze_medienrahmen) return FrameFehler::zu_gross(laenge, grenze_medienrahmen);
  auto v = neuer_rahmen(typ_einheit, static_cast<uint32_t>(laenge));
  schreibe_u64(v, e.zeit);
  schreibe_u8(v, e.keyframe ? 1 : 0);
  schreibe_u16(v, static_cast<uint16_t>(e.nalus.size()));
  for (const auto& n : e.nalus) {
    schreibe_u32(v, static_cast<uint32_t>(n.size()));
    schreibe_bytes(v, n);
  }
  return v;
}

Bytes kodiere_medienrahmen(const Medienrahmen& rahmen) {
  if (auto* k = std::get_if<Kopf>(&rahmen)) return kodiere_kopf(*k);
  return kodiere_einheit(std::get<Einheit>(rahmen));
}

Dekodiert<Medienrahmen> dekodiere_medienrahmen(std::span<const uint8_t> bytes) {
  auto kopf = lies_rahmen(bytes, grenze_medienrahmen);
  if (auto* b = std::get_if<BrauchtMehr>(&kopf)) return *b;
  if (auto* f = std::get_if<FrameFehler>(&kopf)) return *f;
  auto& r = std::get<Rahmen>(kopf);
  if (r.typ == typ_kopf) return lies_kopf(r.nutzlast);
  if (r.typ == typ_einheit) return lies_einheit(r.nutzlast);
  return FrameFehler::unbekannter_typ(r.typ);
}

}  // namespace kivra_core
