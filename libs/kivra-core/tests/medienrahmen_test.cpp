/*
 * Checks the byte formats of media frames and sound packets in both directions. A media frame has
 * a 6-byte header with version, type and payload length, so the decoder can ask for more bytes
 * while a frame is still growing. A sound packet has no length field and is judged as a whole, so
 * a short one is damaged and not incomplete. The helpers build the expected bytes by hand,
 * independently of the encoder under test, and the round trips then join encoder and decoder.
 */
#include <kivra_core/medienrahmen.hpp>
#include <kivra_core/tonpaket.hpp>

#include <gtest/gtest.h>

#include <vector>

using namespace kivra_core;
using F = FrameFehler;
using B = std::vector<uint8_t>;

namespace kivra_core {
// GoogleTest finds this overload through the namespace of the argument, so a failed comparison
// prints the error's text and not its raw bytes.
inline void PrintTo(const FrameFehler& f, std::ostream* os) { *os << debug_text(f); }
}  // namespace kivra_core

namespace {

// Appends x with the highest byte first, so 0x0102 becomes 0, 0, 1, 2.
void u32(B& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// Puts version 2, the type and the true payload length before the payload. Neither type nor size
// is checked, which lets the tests build frames the decoder must refuse.
B rahmen(uint8_t typ, const B& nutzlast) {
  B v{2, typ};
  u32(v, static_cast<uint32_t>(nutzlast.size()));
  v.insert(v.end(), nutzlast.begin(), nutzlast.end());
  return v;
}

// Payload of an Einheit: zeit 0x0102, keyframe byte, count, then the units as given.
B einheit_nutzlast(uint8_t key, uint16_t anzahl, const std::vector<B>& nalus) {
  // The fixed part is 11 bytes: 8 for the time, 1 for the keyframe flag, 2 for the count. The
  // count is passed separately from the units so that a test can make the two disagree.
  B v{0, 0, 0, 0, 0, 0, 1, 2, key, static_cast<uint8_t>(anzahl >> 8), static_cast<uint8_t>(anzahl)};
  for (const auto& n : nalus) {
    u32(v, static_cast<uint32_t>(n.size()));
    v.insert(v.end(), n.begin(), n.end());
  }
  return v;
}

// Builds the expected success; verbraucht counts the 6 header bytes as well as the payload.
Dekodiert<Medienrahmen> ok(Medienrahmen r, size_t verbraucht) { return Fertig<Medienrahmen>{std::move(r), verbraucht}; }

// The defaults match the time and the usual keyframe byte that einheit_nutzlast writes, so both
// helpers describe the same unit.
Einheit einheit(std::vector<B> nalus, uint64_t zeit = 0x0102, bool key = true) {
  return Einheit{std::move(nalus), zeit, key};
}

}  // namespace

TEST(Medienrahmen, dekodieren_nach_regeln) {
  struct Fall {
    const char* name;
    B bytes;
    Dekodiert<Medienrahmen> erwartet;
  };
  // 8 bytes of zero, then 3 in two bytes, then the track 2 for the camera: 11 bytes, which makes a
  // frame of 17.
  B kopf{0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 2};
  B kopf12 = kopf;
  kopf12.push_back(0);
  B kopf_spur0 = kopf;
  kopf_spur0[10] = 0;
  // The one unit claims 5 bytes but only 4 follow. The frame's own length is right, so waiting for
  // more could not help and the result is damaged, not incomplete.
  B eine_nalu_zu_lang = einheit_nutzlast(1, 1, {});
  u32(eine_nalu_zu_lang, 5);
  eine_nalu_zu_lang.insert(eine_nalu_zu_lang.end(), {1, 2, 3, 4});
  // Two units are announced: the first holds one byte, the second has length 0 and nothing behind
  // it. The empty unit must be named as the error.
  B null_laenge_vor_rest = einheit_nutzlast(0, 2, {{9}});
  u32(null_laenge_vor_rest, 0);
  // The rows also fix the order of checks. A length of 0x800001 is refused from the header alone,
  // without waiting for the payload. A count of 1025 is refused although no units follow. Sizes
  // add up from the parts: two units of 1 and 2 bytes take 6 + 11 + 5 + 6 = 28.
  const Fall faelle[] = {
      {"leer", {}, BrauchtMehr{}},
      {"Version 1", {1}, F::unbekannte_version(1)},
      {"nur Version", {2}, BrauchtMehr{}},
      {"8 MiB + 1 ohne Nutzlast", {2, 2, 0, 0x80, 0, 1}, F::zu_gross(8388609, 8388608)},
      {"unvollstaendig", {2, 1, 0, 0, 0, 11, 0, 0}, BrauchtMehr{}},
      {"Kopf", rahmen(1, kopf), ok(Kopf{0, 3, Spur::Kamera}, 17)},
      {"Kopf Spur 0", rahmen(1, kopf_spur0), F::unbekannte_spur(0)},
      {"Kopf 12 Bytes", rahmen(1, kopf12), F::beschaedigt()},
      {"Kopf 10 Bytes", rahmen(1, B(kopf.begin(), kopf.end() - 1)), F::beschaedigt()},
      {"Typ 3", rahmen(3, {1, 2, 3}), F::unbekannter_typ(3)},
      {"Typ 0", rahmen(0, {}), F::unbekannter_typ(0)},
      {"Einheit", rahmen(2, einheit_nutzlast(1, 2, {{5}, {6, 7}})), ok(einheit({{5}, {6, 7}}), 6 + 11 + 5 + 6)},
      {"Einheit ohne Keyframe", rahmen(2, einheit_nutzlast(0, 1, {{5}})), ok(einheit({{5}}, 0x0102, false), 6 + 16)},
      {"Einheit Anzahl 0", rahmen(2, einheit_nutzlast(1, 0, {})), F::leerer_frame()},
      {"Einheit Anzahl 1025", rahmen(2, einheit_nutzlast(1, 1025, {})), F::zu_gross(1025, 1024)},
      {"Einheit Laenge 0", rahmen(2, einheit_nutzlast(1, 1, {{}})), F::leerer_frame()},
      {"Einheit Laenge 0 nach einer", rahmen(2, null_laenge_vor_rest), F::leerer_frame()},
      {"Einheit Keyframe 2", rahmen(2, einheit_nutzlast(2, 1, {{5}})), F::beschaedigt()},
      {"Einheit 8 Bytes", rahmen(2, B(8, 0)), F::beschaedigt()},
      {"Einheit 9 Bytes Keyframe 2", rahmen(2, B{0, 0, 0, 0, 0, 0, 0, 0, 2}), F::beschaedigt()},
      {"Einheit 10 Bytes", rahmen(2, B{0, 0, 0, 0, 0, 0, 0, 0, 1, 0}), F::beschaedigt()},
      {"Einheit 14 Bytes", rahmen(2, B{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0}), F::beschaedigt()},
      {"Einheit NAL laenger als Rest", rahmen(2, eine_nalu_zu_lang), F::beschaedigt()},
      {"Einheit weniger Einheiten als gezaehlt", rahmen(2, einheit_nutzlast(1, 3, {{1}, {2}})), F::beschaedigt()},
      {"Einheit Rest nach letzter",
       rahmen(2,
              [] {
                // One stray byte behind the last unit, still inside the announced payload, makes
                // the frame invalid.
                auto v = einheit_nutzlast(1, 1, {{1}});
                v.push_back(0);
                return v;
              }()),
       F::beschaedigt()},
  };
  for (const auto& c : faelle) {
    EXPECT_EQ(dekodiere_medienrahmen(c.bytes), c.erwartet) << c.name;
    // Bytes of a following frame must not change the result. Incomplete input is left out, since
    // there the added bytes would count as part of the same frame.
    if (!std::holds_alternative<BrauchtMehr>(c.erwartet)) {
      B mehr = c.bytes;
      mehr.insert(mehr.end(), {2, 2, 0});
      EXPECT_EQ(dekodiere_medienrahmen(mehr), c.erwartet) << c.name;
    }
  }
}

TEST(Medienrahmen, kodieren_genau_und_mit_grenzen) {
  EXPECT_EQ(*kodiere_kopf(Kopf{0, 3, Spur::Kamera}), rahmen(1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 2}));
  // All bits set in both numbers shows that no width is cut; the screen track is written as 1.
  EXPECT_EQ(*kodiere_medienrahmen(Kopf{~0ull, 0xFFFF, Spur::Bildschirm}),
            rahmen(1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}));
  EXPECT_EQ(*kodiere_einheit(einheit({{5}, {6, 7}})), rahmen(2, einheit_nutzlast(1, 2, {{5}, {6, 7}})));

  EXPECT_EQ(kodiere_einheit(einheit({})).error(), F::leerer_frame());
  EXPECT_EQ(kodiere_einheit(einheit({{1}, {}})).error(), F::leerer_frame());
  std::vector<B> viele(1025, B{1});
  EXPECT_EQ(kodiere_einheit(einheit(viele)).error(), F::zu_gross(1025, 1024));
  viele.back().clear();  // an empty unit is reported before the count
  EXPECT_EQ(kodiere_einheit(einheit(viele)).error(), F::leerer_frame());
  // Drops the emptied unit and leaves 1024, the largest count that is accepted.
  viele.pop_back();
  EXPECT_TRUE(kodiere_einheit(einheit(viele)));

  // Exactly 8 MiB of payload: 11 + (4 + n).
  const size_t n = grenze_medienrahmen - 15;
  // The 15 bytes taken off are 8 + 1 + 2 for the fixed part and 4 for the unit's length.
  Einheit gross = einheit({B(n, 0x65)});
  auto b = kodiere_einheit(gross);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 6 + size_t{grenze_medienrahmen});
  EXPECT_EQ(b->capacity(), b->size());  // one allocation of the final size
  EXPECT_EQ(dekodiere_medienrahmen(*b), ok(gross, b->size()));
  // One more byte brings the payload to 8388609, just over the limit.
  gross.nalus[0].push_back(0);
  EXPECT_EQ(kodiere_einheit(gross).error(), F::zu_gross(8388609, 8388608));
}

TEST(Medienrahmen, hin_und_zurueck) {
  // The unit holding 0, 0, 0, 1 shows that such bytes are plain content, because units are
  // separated by their lengths and not by a marker.
  const Medienrahmen faelle[] = {
      Kopf{0, 0, Spur::Bildschirm},
      Kopf{1ull << 40, 65534, Spur::Kamera},
      einheit({{0, 0, 0, 1, 0x65}}, 0, true),
      einheit({{1}, {2, 3}, B(1000, 4)}, ~0ull, false),
  };
  for (const auto& r : faelle) {
    auto b = kodiere_medienrahmen(r);
    ASSERT_TRUE(b);
    EXPECT_EQ(dekodiere_medienrahmen(*b), ok(r, b->size()));
    // Every shorter prefix, the empty one included, must ask for more and never report an error.
    for (size_t k = 0; k < b->size(); ++k)
      ASSERT_EQ(dekodiere_medienrahmen(std::span<const uint8_t>(*b).first(k)), Dekodiert<Medienrahmen>(BrauchtMehr{}));
  }
}

TEST(Tonpaket, dekodieren_nach_regeln) {
  // Version 2 and kind 1, then 5 in two bytes, 256 in four and 9 in eight: 16 bytes before the
  // sound data.
  B kopf{2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  auto mit = [&](size_t n) {
    B v = kopf;
    // Keeps the header and fills the n added bytes with 0x33.
    v.resize(16 + n, 0x33);
    return v;
  };
  struct Fall {
    const char* name;
    B bytes;
    Entweder<Tonpaket, FrameFehler> erwartet;
  };
  // Two bytes are enough to judge version and kind, so {3, 1} names the version, while a lone 7 is
  // merely damaged. The full header length is checked after that, then the data, which must hold 1
  // to 1000 bytes.
  const Fall faelle[] = {
      {"leer", {}, F::beschaedigt()},
      {"ein Byte 02", {2}, F::beschaedigt()},
      {"ein Byte 07", {7}, F::beschaedigt()},
      {"Version 3", {3, 1}, F::unbekannte_version(3)},
      {"Art 2", {2, 2, 0, 0}, F::unbekannter_typ(2)},
      {"15 Bytes", B(kopf.begin(), kopf.end() - 1), F::beschaedigt()},
      {"16 Bytes", kopf, F::leerer_frame()},
      {"17 Bytes", mit(1), Tonpaket{5, 256, 9, {0x33}}},
      {"1016 Bytes", mit(1000), Tonpaket{5, 256, 9, B(1000, 0x33)}},
      {"1017 Bytes", mit(1001), F::zu_gross(1001, 1000)},
  };
  for (const auto& c : faelle) EXPECT_EQ(dekodiere_tonpaket(c.bytes), c.erwartet) << c.name;
}

TEST(Tonpaket, kodieren_und_hin_und_zurueck) {
  EXPECT_EQ(kodiere_tonpaket(Tonpaket{1, 2, 3, {}}).error(), F::leerer_frame());
  EXPECT_EQ(kodiere_tonpaket(Tonpaket{1, 2, 3, B(1001, 0)}).error(), F::zu_gross(1001, 1000));
  // The field bytes count up from 1 to 14, so a swapped byte or field would show at once.
  EXPECT_EQ(*kodiere_tonpaket(Tonpaket{0x0102, 0x03040506, 0x0708090A0B0C0D0E, {0xAA}}),
            (B{2, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAA}));
  // Pairs the smallest values and data size with the largest of both; each buffer must also be
  // allocated at exactly its final size.
  for (const Tonpaket& p : {Tonpaket{0, 0, 0, {1}}, Tonpaket{65535, ~0u, ~0ull, B(1000, 0xFE)}}) {
    auto b = kodiere_tonpaket(p);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->capacity(), b->size());
    EXPECT_EQ(dekodiere_tonpaket(*b), (Entweder<Tonpaket, FrameFehler>(p)));
  }
}

TEST(Spur, diagnosetext_ist_der_variantenname) {
  EXPECT_EQ(fmt::format("{} {:?}", Spur::Bildschirm, Spur::Kamera), "Bildschirm Kamera");
}
