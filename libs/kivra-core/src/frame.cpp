/*
 * Turns a FrameFehler into text in two forms, a German message and a debug form that names the
 * error kind with its values, and passes the UTF-8 check on to the runtime library.
 */
#include <kivra_core/frame.hpp>

#include <fmt/format.h>

#include <kivra_laufzeit/utf8.hpp>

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
  // Reached only if art holds a value outside the listed cases. Without a default label, compilers
  // that check enum switches can report a new, unhandled kind.
  return "beschädigte Nachricht";
}

std::string debug_text(const FrameFehler& f) {
  using A = FrameFehler::Art;
  switch (f.art) {
    case A::UnbekannteVersion: return fmt::format("UnbekannteVersion({})", f.byte);
    case A::UnbekannterTyp: return fmt::format("UnbekannterTyp({})", f.byte);
    // Doubled braces print as single ones: a length of 10 against a limit of 5 gives "ZuGross {
    // laenge: 10, grenze: 5 }".
    case A::ZuGross: return fmt::format("ZuGross {{ laenge: {}, grenze: {} }}", f.laenge, f.grenze);
    case A::LeererFrame: return "LeererFrame";
    case A::UngueltigerText: return "UngueltigerText";
    case A::UnbekannterCodec: return fmt::format("UnbekannterCodec({})", f.byte);
    case A::UnbekannteSpur: return fmt::format("UnbekannteSpur({})", f.byte);
    case A::Beschaedigt: return "Beschaedigt";
  }
  return "Beschaedigt";
}

bool ist_utf8(std::string_view text) { return kivra_laufzeit::utf8::gueltig(text); }

}  // namespace kivra_core
