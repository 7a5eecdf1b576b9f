#include "kivra_ordner/holen.hpp"

#include <kivra_laufzeit/zeitgeber.hpp>

namespace kivra_ordner {

kivra_laufzeit::Aufgabe<Ergebnis<void>> beschaffe_blob(Holauftrag a, std::chrono::steady_clock::duration frist) {
  // the empty blob is never transferred
  if (a.hash == kivra_blobs::blake3({})) co_return Ergebnis<void>{};
  auto bestand = a.dienst->ablage->bestand(a.hash);
  if (!bestand) co_return kivra_laufzeit::fehler(std::move(bestand.error()));
  if (*bestand == kivra_blobs::Bestand::Vollstaendig) co_return Ergebnis<void>{};
  if (!a.dienst->holer)
    co_return kivra_laufzeit::fehler(Fehler("kein Downloader").mit_kontext("Holen fehlgeschlagen"));
  auto format = a.format == 1 ? kivra_blobs::Format::HashSeq : kivra_blobs::Format::Raw;
  auto r = co_await kivra_laufzeit::mit_frist(
      frist, a.dienst->holer->hole(a.hash, format, std::move(a.geraete), a.hoechstens));
  if (!r) co_return kivra_laufzeit::fehler("Holen dauert zu lange");
  if (!*r) co_return kivra_laufzeit::fehler(std::move(r->error()).mit_kontext("Holen fehlgeschlagen"));
  co_return Ergebnis<void>{};
}

}  // namespace kivra_ordner
