// Path check: no crash; an accepted path is its components joined by '/', each one a name
// Windows can store; a rejection's debug form is valid UTF-8 whatever the input held.
#include <kivra_core/frame.hpp>
#include <kivra_core/pfade.hpp>
#include <kivra_laufzeit/utf8.hpp>

#include <string>

#include "pruefe.hpp"

using namespace kivra_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  std::string pfad(reinterpret_cast<const char*>(daten), laenge);

  // The strict check and the character walker agree on what UTF-8 is.
  bool gueltig = true;
  for (size_t pos = 0; pos < pfad.size();)
    if (!kivra_laufzeit::utf8::naechstes(pfad, pos)) gueltig = false;
  PRUEFE(gueltig == ist_utf8(pfad));

  auto r = pruefe_pfad(pfad);
  if (r) {
    PRUEFE(gueltig && !pfad.empty() && pfad.size() <= 1024);
    std::string zusammen;
    for (auto teil : *r) {
      PRUEFE(teil.data() >= pfad.data() && teil.data() + teil.size() <= pfad.data() + pfad.size());
      PRUEFE(!teil.empty() && teil.size() <= 255 && teil != "." && teil != "..");
      PRUEFE(teil.find_first_of("\\/:*?\"<>|") == std::string_view::npos);
      PRUEFE(teil.back() != ' ' && teil.back() != '.');
      PRUEFE(!ist_ignoriert(teil));
      if (!zusammen.empty()) zusammen += '/';
      zusammen += teil;
    }
    PRUEFE(zusammen == pfad);
  } else {
    PRUEFE(ist_utf8(debug_text(r.error())));
    if (r.error().art == Pfadfehler::Art::Verboten) PRUEFE(pfad.find(r.error().teil) != std::string::npos);
  }

  std::string name = bilde_konfliktname(pfad, pfad, "2026-12-16");
  if (gueltig) PRUEFE(ist_utf8(name));
  return 0;
}
