#include <kivra_core/frame.hpp>

#include <fmt/format.h>

namespace kivra_core {

std::string anzeige_text(const FrameFehler& f) {
  using A = FrameFehler::Art;
  switch (f.art) {
    case A::UnbekannteVersion: return fmt::format("unbekannte Protokollversion {}", f.byte);
    case A::UnbekannterTyp: return fmt::format("unbekannter Nachrichtentyp {}", f.byte);
    case A::ZuGross: return fmt::format("{} Bytes, erlaubt sind {}", f.laenge, f.grenze);
    case A::LeererFrame: return "leerer Frame";
    case A::UngueltigerText: return "Text ist kein UTF-8";
    case A::UnbekannterCodec: return fmt::format("unbekannter Codec {}", f.byte);
    case A::UnbekannteSpur: return fmt::format("unbekannte Spur {}", f.byte);
    case A::Beschaedigt: return "beschädigte Nachricht";
  }
  return "beschädigte Nachricht";
}

std::string debug_text(const FrameFehler& f) {
  using A = FrameFehler::Art;
  switch (f.art) {
    case A::UnbekannteVersion: return fmt::format("UnbekannteVersion({})", f.byte);
    case A::UnbekannterTyp: return fmt::format("UnbekannterTyp({})", f.byte);
    case A::ZuGross: return fmt::format("ZuGross {{ laenge: {}, grenze: {} }}", f.laenge, f.grenze);
    case A::LeererFrame: return "LeererFrame";
    case A::UngueltigerText: return "UngueltigerText";
    case A::UnbekannterCodec: return fmt::format("UnbekannterCodec({})", f.byte);
    case A::UnbekannteSpur: return fmt::format("UnbekannteSpur({})", f.byte);
    case A::Beschaedigt: return "Beschaedigt";
  }
  return "Beschaedigt";
}

bool ist_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t laenge;
    // Bounds of the second byte per lead byte exclude overlong forms (C0, C1, E0 80–9F,
    // F0 80–8F), surrogates (ED A0–BF) and everything above U+10FFFF (F4 90–BF, F5–FF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      laenge = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      laenge = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      laenge = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < laenge) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < laenge; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += laenge;
  }
  return true;
}

}  // namespace kivra_core
