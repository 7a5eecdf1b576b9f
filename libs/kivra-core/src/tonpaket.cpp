/*
 * Packs one piece of audio with sender, sequence number and time into a packet and unpacks it
 * again. The data has no length field: it fills the rest of the packet.
 */
#include <kivra_core/tonpaket.hpp>

#include "draht.hpp"

namespace kivra_core {

namespace {
constexpr uint8_t art_ton = 1;
}

Bytes kodiere_tonpaket(const Tonpaket& p) {
  if (p.daten.empty()) return FrameFehler::leerer_frame();
  if (p.daten.size() > grenze_opus) return FrameFehler::zu_gross(p.daten.size(), grenze_opus);
  std::vector<uint8_t> v;
  v.reserve(tonpaket_kopf + p.daten.size());
  draht::schreibe_u8(v, protokollversion);
  draht::schreibe_u8(v, art_ton);
  draht::schreibe_u16(v, p.sender);
  draht::schreibe_u32(v, p.folge);
  draht::schreibe_u64(v, p.zeit);
  draht::schreibe_bytes(v, p.daten);
  return v;
}

Entweder<Tonpaket, FrameFehler> dekodiere_tonpaket(std::span<const uint8_t> d) {
  if (d.size() < 2) return FrameFehler::beschaedigt();
  // Version and type are judged before the full header length, so a short packet of another
  // version reports its version.
  if (d[0] != protokollversion) return FrameFehler::unbekannte_version(d[0]);
  if (d[1] != art_ton) return FrameFehler::unbekannter_typ(d[1]);
  if (d.size() < tonpaket_kopf) return FrameFehler::beschaedigt();
  if (d.size() == tonpaket_kopf) return FrameFehler::leerer_frame();
  size_t n = d.size() - tonpaket_kopf;
  if (n > grenze_opus) return FrameFehler::zu_gross(n, grenze_opus);
  // Skips the two bytes already checked. The unchecked reads take 2 + 4 + 8 bytes, so
  // tonpaket_kopf must cover 16.
  draht::Lesekopf k(d.subspan(2));
  Tonpaket p;
  p.sender = *k.u16();
  p.folge = *k.u32();
  p.zeit = *k.u64();
  p.daten.assign(d.begin() + tonpaket_kopf, d.end());
  return p;
}

}  // namespace kivra_core
