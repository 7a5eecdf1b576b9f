/*
 * Converts control messages to frames and back. Encoding visits the variant: pruefe validates,
 * nutzlast computes the payload length, neuer_rahmen starts the frame and schreibe appends the
 * fields. Decoding splits off one frame and lets lies_nutzlast rebuild the message from its type
 * byte. For each message, nutzlast, schreibe and the matching case must agree on the layout,
 * because the length is fixed before the payload is written.
 */
#include <kivra_core/nachricht.hpp>

#include <string_view>
#include <type_traits>

#include "draht.hpp"

namespace kivra_core {

namespace {

using namespace draht;

// Camera is bit 0 and microphone bit 1, so both on gives 3, the largest value the decoder accepts.
uint8_t schalterbits(bool kamera, bool mikro) { return static_cast<uint8_t>((kamera ? 1 : 0) | (mikro ? 2 : 0)); }

// The view shares the payload's bytes; text that outlives the payload has to be copied, as
// lies_nutzlast does with names.
std::string_view als_text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::span<const uint8_t> als_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Names a peer must be able to read back: at most 256 bytes of UTF-8.
std::optional<FrameFehler> pruefe_name(const std::string& name) {
  if (name.size() > grenze_name) return FrameFehler::zu_gross(name.size(), grenze_name);
  if (!ist_utf8(name)) return FrameFehler::ungueltiger_text();
  return std::nullopt;
}

size_t nutzlast(const Vorstellung& m) { return m.name.size(); }
// Two bytes each for width and height, one for the rate and one for the codec.
size_t nutzlast(const Bildformat&) { return 6; }
size_t nutzlast(const SchluesselbildAnfordern&) { return 3; }
size_t nutzlast(const Abschied&) { return 0; }
size_t nutzlast(const Ping&) { return 8; }
size_t nutzlast(const Pong&) { return 16; }
size_t nutzlast(const Bericht&) { return 12; }
size_t nutzlast(const Willkommen&) { return 2; }
// Two bytes of id and one of switches precede the name, which has no length field: it runs to the
// end of the payload.
size_t nutzlast(const Teilnehmer& m) { return 3 + m.name.size(); }
size_t nutzlast(const Gegangen&) { return 2; }
size_t nutzlast(const Schalter&) { return 1; }
// 2 bytes of id and 32 of device make 34; a hash adds 32 more. No flag marks the hash, so the
// decoder goes by the length alone.
size_t nutzlast(const Ordnerangebot& m) { return m.hash ? 66 : 34; }
size_t nutzlast(const Kamerarate&) { return 4; }
size_t nutzlast(const Unbekannt&) { return 0; }

void schreibe(std::vector<uint8_t>& v, const Vorstellung& m) { schreibe_bytes(v, als_bytes(m.name)); }
void schreibe(std::vector<uint8_t>& v, const Bildformat& m) {
  schreibe_u16(v, m.breite);
  schreibe_u16(v, m.hoehe);
  schreibe_u8(v, m.bildrate);
  schreibe_u8(v, 1);  // H.264, the only codec
}
void schreibe(std::vector<uint8_t>& v, const SchluesselbildAnfordern& m) {
  schreibe_u16(v, m.quelle);
  schreibe_u8(v, spur_byte(m.spur));
}
void schreibe(std::vector<uint8_t>&, const Abschied&) {}
void schreibe(std::vector<uint8_t>& v, const Ping& m) { schreibe_u64(v, m.zeit); }
void schreibe(std::vector<uint8_t>& v, const Pong& m) {
  schreibe_u64(v, m.echo);
  schreibe_u64(v, m.zeit);
}
void schreibe(std::vector<uint8_t>& v, const Bericht& m) {
  // The largest 32-bit value stands for "no value" on the wire. A delay of exactly 0xFFFFFFFF
  // would therefore be read back as absent.
  schreibe_u32(v, m.verzoegerung.value_or(0xFFFFFFFF));
  schreibe_u32(v, m.verzoegerung_max.value_or(0xFFFFFFFF));
  schreibe_u16(v, m.bildrate_zehntel);
  schreibe_u16(v, m.verworfen);
}
void schreibe(std::vector<uint8_t>& v, const Willkommen& m) { schreibe_u16(v, m.id); }
void schreibe(std::vector<uint8_t>& v, const Teilnehmer& m) {
  schreibe_u16(v, m.id);
  schreibe_u8(v, schalterbits(m.kamera, m.mikro));
  schreibe_bytes(v, als_bytes(m.name));
}
void schreibe(std::vector<uint8_t>& v, const Gegangen& m) { schreibe_u16(v, m.id); }
void schreibe(std::vector<uint8_t>& v, const Schalter& m) { schreibe_u8(v, schalterbits(m.kamera, m.mikro)); }
void schreibe(std::vector<uint8_t>& v, const Ordnerangebot& m) {
  schreibe_u16(v, m.id);
  schreibe_bytes(v, m.geraet);
  if (m.hash) schreibe_bytes(v, *m.hash);
}
void schreibe(std::vector<uint8_t>& v, const Kamerarate& m) { schreibe_u32(v, m.bit_s); }
void schreibe(std::vector<uint8_t>&, const Unbekannt&) {}

std::optional<FrameFehler> pruefe(const Vorstellung& m) { return pruefe_name(m.name); }
std::optional<FrameFehler> pruefe(const Teilnehmer& m) { return pruefe_name(m.name); }
// Fallback for messages without a text to check; the plain overloads above win for their own
// types. A new message with a name needs its own overload, or its name goes out unchecked.
template <class T>
std::optional<FrameFehler> pruefe(const T&) {
  return std::nullopt;
}

// Payload decoding by type; a read past the end is Beschaedigt, as are bytes left over.
using Ausgang = Entweder<Nachricht, FrameFehler>;

// Reads one field into a variable named ziel, or leaves the enclosing function with an error. It
// expands to several statements and declares names, so it needs a braced block around it, and it
// cannot be the body of a brace-less if.
#define LIES(ziel, ausdruck)                        \
  auto ziel##_o = (ausdruck);                       \
  if (!ziel##_o) return FrameFehler::beschaedigt(); \
  auto ziel = *ziel##_o

Ausgang lies_nutzlast(uint8_t typ, std::span<const uint8_t> p) {
  Lesekopf k(p);
  Nachricht n;
  switch (typ) {
    case 1: {
      if (p.size() > grenze_name) return FrameFehler::zu_gross(p.size(), grenze_name);
      auto text = als_text(p);
      if (!ist_utf8(text)) return FrameFehler::ungueltiger_text();
      n = Vorstellung{std::string(text)};
      // The name was taken straight from p, so the reader has to be moved to the end here;
      // otherwise the check for leftover bytes would refuse every name that is not empty.
      k.bytes(p.size());
      break;
    }
    case 2: {
      LIES(breite, k.u16());
      LIES(hoehe, k.u16());
      LIES(rate, k.u8());
      LIES(codec, k.u8());
      if (codec != 1) return FrameFehler::unbekannter_codec(codec);
      n = Bildformat{breite, hoehe, rate};
      break;
    }
    case 3: {
      LIES(quelle, k.u16());
      LIES(spur, k.u8());
      auto s = spur_aus_byte(spur);
      if (!s) return FrameFehler::unbekannte_spur(spur);
      n = SchluesselbildAnfordern{quelle, *s};
      break;
    }
    case 4: n = Abschied{}; break;
    case 5: {
      LIES(zeit, k.u64());
      n = Ping{zeit};
      break;
    }
    case 6: {
      LIES(echo, k.u64());
      LIES(zeit, k.u64());
      n = Pong{echo, zeit};
      break;
    }
    case 7: {
      LIES(v, k.u32());
      LIES(vmax, k.u32());
      LIES(rate, k.u16());
      LIES(verworfen, k.u16());
      auto wert = [](uint32_t x) { return x == 0xFFFFFFFF ? std::nullopt : std::optional<uint32_t>(x); };
      n = Bericht{wert(v), wert(vmax), rate, verworfen};
      break;
    }
    case 8: {
      LIES(id, k.u16());
      n = Willkommen{id};
      break;
    }
    case 9: {
      LIES(id, k.u16());
      LIES(bits, k.u8());
      if (bits > 3) return FrameFehler::beschaedigt();
      // Asks for exactly what is left, so this read cannot run past the end and is used without a
      // check.
      auto name = k.bytes(k.rest());
      if (name->size() > grenze_name) return FrameFehler::zu_gross(name->size(), grenze_name);
      if (!ist_utf8(als_text(*name))) return FrameFehler::ungueltiger_text();
      n = Teilnehmer{id, (bits & 1) != 0, (bits & 2) != 0, std::string(als_text(*name))};
      break;
    }
    case 10: {
      LIES(id, k.u16());
      n = Gegangen{id};
      break;
    }
    case 11: {
      LIES(bits, k.u8());
      if (bits > 3) return FrameFehler::beschaedigt();
      n = Schalter{(bits & 1) != 0, (bits & 2) != 0};
      break;
    }
    case 12: {
      LIES(id, k.u16());
      LIES(geraet, k.bytes(32));
      Ordnerangebot o{id, {}, std::nullopt};
      std::copy(geraet.begin(), geraet.end(), o.geraet.begin());
      // Exactly 34 bytes means there is no hash. With 40 bytes only 6 remain and the read fails;
      // with 70 the hash is read, and the 4 bytes left over are refused after the switch.
      if (p.size() != 34) {
        LIES(hash, k.bytes(32));
        o.hash.emplace();
        std::copy(hash.begin(), hash.end(), o.hash->begin());
      }
      n = o;
      break;
    }
    case 13: {
      LIES(bit_s, k.u32());
      n = Kamerarate{bit_s};
      break;
    }
    // Returns directly to bypass the leftover check: an unknown type is not an error, and its
    // payload is ignored. Only the type byte is kept, so encoding the message again yields an
    // empty payload.
    default: return Nachricht{Unbekannt{typ}};
  }
  if (k.rest() != 0) return FrameFehler::beschaedigt();
  return n;
}

#undef LIES

}  // namespace

Bytes kodiere_nachricht(const Nachricht& n) {
  return std::visit(
      [&](const auto& m) -> Bytes {
        if (auto f = pruefe(m)) return *f;
        size_t laenge = nutzlast(m);
        if (laenge > grenze_nachricht) return FrameFehler::zu_gross(laenge, grenze_nachricht);
        uint8_t typ;
        // The type byte is the position in the variant plus one: Vorstellung at index 0 becomes
        // type 1. The order of the alternatives is thus part of the wire format and must match the
        // cases in lies_nutzlast. Unbekannt carries its own byte instead.
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Unbekannt>) typ = m.typ;
        else typ = static_cast<uint8_t>(n.index() + 1);
        auto v = neuer_rahmen(typ, static_cast<uint32_t>(laenge));
        schreibe(v, m);
        return v;
      },
      n);
}

Dekodiert<Nachricht> dekodiere_nachricht(std::span<const uint8_t> bytes) {
  auto kopf = lies_rahmen(bytes, grenze_nachricht);
  if (auto* b = std::get_if<BrauchtMehr>(&kopf)) return *b;
  if (auto* f = std::get_if<FrameFehler>(&kopf)) return *f;
  auto& r = std::get<Rahmen>(kopf);
  auto n = lies_nutzlast(r.typ, r.nutzlast);
  if (!n) return n.error();
  // The whole payload counts as consumed, even that of an unknown type, so the caller can step
  // over it to the next frame.
  return Fertig<Nachricht>{std::move(*n), rahmenkopf_laenge + r.nutzlast.size()};
}

}  // namespace kivra_core
