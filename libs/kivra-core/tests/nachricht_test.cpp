/*
 * Checks the control messages: the texts of the decoding errors, strict UTF-8 checking, and the
 * conversion between messages and bytes. The decoder first judges the 6-byte header, waits until
 * the payload is complete, and then applies the rules of the message type. Its result is a message
 * with the number of bytes used, a request for more bytes, or an error. Unknown types are not an
 * error here: they are consumed whole, so a reader can step over them to the next frame.
 */
#include <kivra_core/nachricht.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kivra_core;
using F = FrameFehler;
using B = std::vector<uint8_t>;

namespace kivra_core {
inline void PrintTo(const FrameFehler& f, std::ostream* os) { *os << debug_text(f); }
}  // namespace kivra_core

namespace {

// Writes the payload length with the highest byte first and checks nothing, so oversized and
// malformed payloads can be built too.
B rahmen(uint8_t typ, const B& nutzlast) {
  uint32_t l = static_cast<uint32_t>(nutzlast.size());
  B v{2,
      typ,
      static_cast<uint8_t>(l >> 24),
      static_cast<uint8_t>(l >> 16),
      static_cast<uint8_t>(l >> 8),
      static_cast<uint8_t>(l)};
  v.insert(v.end(), nutzlast.begin(), nutzlast.end());
  return v;
}

// Round brackets are needed: braces would ask for a list of two elements and not for n copies of
// b.
B wiederhole(size_t n, uint8_t b) { return B(n, b); }

B verbinde(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// verbraucht is the whole frame, so a message with an empty payload counts 6.
Dekodiert<Nachricht> ok(Nachricht n, size_t verbraucht) { return Fertig<Nachricht>{std::move(n), verbraucht}; }

// The array has no defined content until fill sets all 32 bytes.
std::array<uint8_t, 32> feld(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return a;
}

}  // namespace

TEST(FrameFehler, anzeige_und_debug_form) {
  struct Fall {
    F f;
    const char* anzeige;
    const char* debug;
  };
  // Each error has a sentence for display and a form for diagnosis that shows the variant and its
  // values.
  const Fall faelle[] = {
      {F::unbekannte_version(3), "unbekannte Protokollversion 3", "UnbekannteVersion(3)"},
      {F::unbekannter_typ(200), "unbekannter Nachrichtentyp 200", "UnbekannterTyp(200)"},
      {F::zu_gross(65537, 65536), "65537 Bytes, erlaubt sind 65536", "ZuGross { laenge: 65537, grenze: 65536 }"},
      {F::leerer_frame(), "leerer Frame", "LeererFrame"},
      {F::ungueltiger_text(), "Text ist kein UTF-8", "UngueltigerText"},
      {F::unbekannter_codec(5), "unbekannter Codec 5", "UnbekannterCodec(5)"},
      {F::unbekannte_spur(0), "unbekannte Spur 0", "UnbekannteSpur(0)"},
      {F::beschaedigt(), "beschädigte Nachricht", "Beschaedigt"},
  };
  for (const auto& c : faelle) {
    EXPECT_EQ(fmt::format("{}", c.f), c.anzeige);
    EXPECT_EQ(fmt::format("{:?}", c.f), c.debug);
  }
}

TEST(Utf8, streng_wie_der_standard) {
  struct Fall {
    std::string text;
    bool gueltig;
  };
  // The valid rows sit on the edges of the encoding lengths and at the highest code point. The
  // invalid ones lie just beyond them: longer forms than needed, surrogates, values above
  // U+10FFFF, and sequences that are cut off or broken.
  const Fall faelle[] = {
      {"", true},
      {"Jürgen 😀 日本", true},
      {"\x7F", true},
      {"\xC2\x80", true},          // U+0080
      {"\xEF\xBF\xBF", true},      // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xFF\xFE", false},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", false},  // overlong 4-byte
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\xBF\xBF", false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},   // lone continuation
      {"a\xC3", false},  // truncated
      {"\xE2\x82", false},
      {"\xE2\x28\xA1", false},  // bad continuation
  };
  // The text is printed in escaped form, since several rows are not valid UTF-8.
  for (const auto& c : faelle) EXPECT_EQ(ist_utf8(c.text), c.gueltig) << fmt::format("{:?}", c.text);
}

TEST(Nachricht, dekodieren_nach_regeln) {
  struct Fall {
    const char* name;
    B bytes;
    Dekodiert<Nachricht> erwartet;
  };
  // Breaks two rules at once, an undefined flag bit and a name above 256 bytes. The expected error
  // shows that the flags are checked before the name's length.
  B tn_flags4_langer_name = verbinde(B{0, 1, 4}, wiederhole(300, 'a'));
  // A wrong version is refused from the first byte, a length above 65536 from the header. Where
  // two rules are broken, the more telling error wins: codec 5 or track 9 is named even though the
  // payload is also one byte too long. In a Bericht, four bytes of 0xFF stand for a missing value.
  // An Ordnerangebot is 2 + 32 = 34 or 2 + 64 = 66 bytes long, and no length between them is
  // accepted. Numbers put the high byte first: 1, 44 is 256 + 44 = 300.
  const Fall faelle[] = {
      {"leer", {}, BrauchtMehr{}},
      {"ein Byte 03", {3}, F::unbekannte_version(3)},
      {"ein Byte 02", {2}, BrauchtMehr{}},
      {"halber Kopf", {2, 1, 0, 0}, BrauchtMehr{}},
      {"65537 ohne Nutzlast", {2, 1, 0, 1, 0, 1}, F::zu_gross(65537, 65536)},
      {"65536 angekuendigt, unvollstaendig", {2, 0, 0, 1, 0, 0, 7}, BrauchtMehr{}},
      {"Typ 0", rahmen(0, wiederhole(10, 9)), ok(Unbekannt{0}, 16)},
      {"Typ 200", rahmen(200, wiederhole(10, 9)), ok(Unbekannt{200}, 16)},
      {"Typ 14", rahmen(14, {}), ok(Unbekannt{14}, 6)},
      {"Kamerarate", rahmen(13, {0, 9, 0x27, 0xC0}), ok(Kamerarate{600'000}, 10)},
      {"Kamerarate 3 Bytes", rahmen(13, {0, 9, 0x27}), F::beschaedigt()},
      {"Kamerarate 5 Bytes", rahmen(13, {0, 9, 0x27, 0xC0, 0}), F::beschaedigt()},
      {"Vorstellung leer", rahmen(1, {}), ok(Vorstellung{""}, 6)},
      {"Vorstellung 256", rahmen(1, wiederhole(256, 'x')), ok(Vorstellung{std::string(256, 'x')}, 262)},
      {"Vorstellung 257", rahmen(1, wiederhole(257, 'x')), F::zu_gross(257, 256)},
      {"Vorstellung FF FE", rahmen(1, {0xFF, 0xFE}), F::ungueltiger_text()},
      {"Vorstellung Surrogat", rahmen(1, {0xED, 0xA0, 0x80}), F::ungueltiger_text()},
      {"Vorstellung ueberlang", rahmen(1, {0xC0, 0xAF}), F::ungueltiger_text()},
      {"Vorstellung UTF-8", rahmen(1, {'J', 0xC3, 0xBC}), ok(Vorstellung{"J\xC3\xBC"}, 9)},
      {"Bildformat", rahmen(2, {7, 0x80, 4, 0x38, 30, 1}), ok(Bildformat{1920, 1080, 30}, 12)},
      {"Bildformat Codec 5, 7 Bytes", rahmen(2, {0, 1, 0, 1, 30, 5, 0}), F::unbekannter_codec(5)},
      {"Bildformat 7 Bytes", rahmen(2, {0, 1, 0, 1, 30, 1, 0}), F::beschaedigt()},
      {"Bildformat 5 Bytes", rahmen(2, {0, 1, 0, 1, 30}), F::beschaedigt()},
      {"Schluesselbild Kamera", rahmen(3, {0, 7, 2}), ok(SchluesselbildAnfordern{7, Spur::Kamera}, 9)},
      {"Schluesselbild Spur 9, 4 Bytes", rahmen(3, {0, 7, 9, 0}), F::unbekannte_spur(9)},
      {"Schluesselbild 4 Bytes", rahmen(3, {0, 7, 1, 0}), F::beschaedigt()},
      {"Abschied", rahmen(4, {}), ok(Abschied{}, 6)},
      {"Abschied 1 Byte", rahmen(4, {0}), F::beschaedigt()},
      {"Ping", rahmen(5, {0, 0, 0, 0, 0, 0, 1, 2}), ok(Ping{258}, 14)},
      {"Ping 7 Bytes", rahmen(5, wiederhole(7, 0)), F::beschaedigt()},
      {"Pong", rahmen(6, verbinde(B{0, 0, 0, 0, 0, 0, 0, 1}, B{0xFF, 0, 0, 0, 0, 0, 0, 2})),
       ok(Pong{1, 0xFF00000000000002}, 22)},
      {"Bericht ohne Verzoegerung", rahmen(7, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 9, 1, 44, 0, 3}),
       ok(Bericht{std::nullopt, 9, 300, 3}, 18)},
      {"Bericht 13 Bytes", rahmen(7, wiederhole(13, 0)), F::beschaedigt()},
      {"Willkommen", rahmen(8, {0xFF, 0xFE}), ok(Willkommen{65534}, 8)},
      {"Teilnehmer leerer Name", rahmen(9, {0, 1, 0}), ok(Teilnehmer{1, false, false, ""}, 9)},
      {"Teilnehmer Flags 3", rahmen(9, {0, 1, 3, 'A'}), ok(Teilnehmer{1, true, true, "A"}, 10)},
      {"Teilnehmer nur Mikro", rahmen(9, {0, 1, 2}), ok(Teilnehmer{1, false, true, ""}, 9)},
      {"Teilnehmer Flags 4", rahmen(9, {0, 1, 4}), F::beschaedigt()},
      {"Teilnehmer Flags vor Namenslaenge", rahmen(9, tn_flags4_langer_name), F::beschaedigt()},
      {"Teilnehmer Name 257", rahmen(9, verbinde(B{0, 1, 0}, wiederhole(257, 'a'))), F::zu_gross(257, 256)},
      {"Teilnehmer Name kein UTF-8", rahmen(9, {0, 1, 0, 0xC3}), F::ungueltiger_text()},
      {"Teilnehmer 2 Bytes", rahmen(9, {0, 1}), F::beschaedigt()},
      {"Gegangen", rahmen(10, {1, 0}), ok(Gegangen{256}, 8)},
      {"Gegangen 3 Bytes", rahmen(10, {1, 0, 0}), F::beschaedigt()},
      {"Schalter", rahmen(11, {1}), ok(Schalter{true, false}, 7)},
      {"Schalter leer", rahmen(11, {}), F::beschaedigt()},
      {"Schalter Flags 4", rahmen(11, {4}), F::beschaedigt()},
      {"Ordnerangebot 34", rahmen(12, verbinde(B{0, 2}, wiederhole(32, 7))), ok(Ordnerangebot{2, feld(7), {}}, 40)},
      {"Ordnerangebot 66", rahmen(12, verbinde(verbinde(B{0, 2}, wiederhole(32, 7)), wiederhole(32, 8))),
       ok(Ordnerangebot{2, feld(7), feld(8)}, 72)},
      {"Ordnerangebot 50", rahmen(12, verbinde(B{0, 2}, wiederhole(48, 7))), F::beschaedigt()},
      {"Ordnerangebot 67", rahmen(12, verbinde(B{0, 2}, wiederhole(65, 7))), F::beschaedigt()},
      {"Ordnerangebot 33", rahmen(12, verbinde(B{0, 2}, wiederhole(31, 7))), F::beschaedigt()},
  };
  for (const auto& c : faelle) {
    EXPECT_EQ(dekodiere_nachricht(c.bytes), c.erwartet) << c.name;
    // Nothing behind the frame changes the outcome of a whole or bad frame.
    if (!std::holds_alternative<BrauchtMehr>(c.erwartet)) {
      // The added bytes begin another frame. Rows that need more bytes are skipped, because there
      // they would be read as the missing part.
      EXPECT_EQ(dekodiere_nachricht(verbinde(c.bytes, {2, 5, 0})), c.erwartet) << c.name;
    }
  }
}

TEST(Nachricht, groesste_nutzlast_wird_angenommen) {
  // 65536 is the largest payload allowed, and with the header the frame is 65542 bytes.
  auto b = rahmen(77, wiederhole(65536, 0xAB));
  EXPECT_EQ(dekodiere_nachricht(b), ok(Unbekannt{77}, 65542));
  // With one byte missing even a message of unknown type has to wait, because it is consumed only
  // as a whole.
  b.pop_back();
  EXPECT_EQ(dekodiere_nachricht(b), Dekodiert<Nachricht>(BrauchtMehr{}));
}

TEST(Nachricht, zwei_rahmen_nacheinander_und_jedes_praefix_braucht_mehr) {
  // Ping takes 6 + 8 = 14 bytes and the name 6 + 4 = 10.
  B puffer = verbinde(kodiere_nachricht(Ping{5}).operator*(), *kodiere_nachricht(Vorstellung{"Anna"}));
  auto erstes = dekodiere_nachricht(puffer);
  ASSERT_EQ(erstes, ok(Ping{5}, 14));
  // Moving on by the number of bytes used lands exactly on the next header. The span only points
  // into puffer, which must stay unchanged meanwhile.
  auto rest = std::span<const uint8_t>(puffer).subspan(14);
  EXPECT_EQ(dekodiere_nachricht(rest), ok(Vorstellung{"Anna"}, 10));
  for (size_t n = 0; n < 14; ++n)
    EXPECT_EQ(dekodiere_nachricht(std::span<const uint8_t>(puffer).first(n)), Dekodiert<Nachricht>(BrauchtMehr{})) << n;
}

TEST(Nachricht, kodieren_genau_und_mit_grenzen) {
  // An unknown message keeps only its type, so it is written with an empty payload.
  EXPECT_EQ(*kodiere_nachricht(Unbekannt{42}), (B{2, 0x2A, 0, 0, 0, 0}));
  EXPECT_EQ(*kodiere_nachricht(Bildformat{1920, 1080, 30}), rahmen(2, {7, 0x80, 4, 0x38, 30, 1}));
  // The missing value is written as four bytes of 0xFF, the same mark the decoder reads back as
  // absent.
  EXPECT_EQ(*kodiere_nachricht(Bericht{std::nullopt, 7, 65535, 2}),
            rahmen(7, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 7, 0xFF, 0xFF, 0, 2}));
  EXPECT_EQ(*kodiere_nachricht(Teilnehmer{3, false, true, "B"}), rahmen(9, {0, 3, 2, 'B'}));
  EXPECT_EQ(*kodiere_nachricht(SchluesselbildAnfordern{1, Spur::Bildschirm}), rahmen(3, {0, 1, 1}));

  EXPECT_EQ(kodiere_nachricht(Vorstellung{std::string(257, 'x')}).error(), F::zu_gross(257, 256));
  // The error gives the length of the name alone, 300, without the three bytes before it in the
  // payload.
  EXPECT_EQ(kodiere_nachricht(Teilnehmer{1, false, false, std::string(300, 'x')}).error(), F::zu_gross(300, 256));
  // A peer could not read these back, so they are not written.
  EXPECT_EQ(kodiere_nachricht(Vorstellung{"\xFF"}).error(), F::ungueltiger_text());
  EXPECT_EQ(kodiere_nachricht(Teilnehmer{1, false, false, "\xED\xA0\x80"}).error(), F::ungueltiger_text());

  // 256 is the longest name allowed, and 6 header bytes bring the frame to 262.
  auto v = *kodiere_nachricht(Vorstellung{std::string(256, 'x')});
  EXPECT_EQ(v.size(), 262u);
  EXPECT_EQ(v.capacity(), 262u);  // one allocation of the final size
}

TEST(Nachricht, hin_und_zurueck) {
  // 0xFFFFFFFE is the largest value in a Bericht that survives the trip, as the next one up means
  // absent. An Ordnerangebot appears with and without its second field, which the decoder tells
  // apart by length.
  const Nachricht faelle[] = {
      Vorstellung{""},
      Vorstellung{"Grüße 😀"},
      Bildformat{0xFFFF, 1, 255},
      SchluesselbildAnfordern{0xFFFF, Spur::Kamera},
      Abschied{},
      Ping{~0ull},
      Pong{1, 2},
      Bericht{0, 0xFFFFFFFE, 1, 2},
      Bericht{},
      Willkommen{0},
      Teilnehmer{65534, true, false, std::string(256, 'n')},
      Gegangen{9},
      Schalter{false, true},
      Ordnerangebot{4, feld(1), std::nullopt},
      Ordnerangebot{4, feld(1), feld(2)},
      Kamerarate{0xFFFFFFFF},
      Unbekannt{0},
      Unbekannt{99},
  };
  for (const auto& n : faelle) {
    auto b = kodiere_nachricht(n);
    ASSERT_TRUE(b);
    EXPECT_EQ(dekodiere_nachricht(*b), ok(n, b->size()));
  }
  // The two documented exceptions.
  EXPECT_EQ(dekodiere_nachricht(*kodiere_nachricht(Bericht{0xFFFFFFFF, 0xFFFFFFFF, 0, 0})),
            ok(Bericht{std::nullopt, std::nullopt, 0, 0}, 18));
  // Type 4 with an empty payload is exactly a farewell, so the unknown message comes back as
  // Abschied.
  EXPECT_EQ(dekodiere_nachricht(*kodiere_nachricht(Unbekannt{4})), ok(Abschied{}, 6));
  // Type 2 needs 6 bytes of payload, so the empty one is refused.
  EXPECT_EQ(dekodiere_nachricht(*kodiere_nachricht(Unbekannt{2})), Dekodiert<Nachricht>(F::beschaedigt()));
}
