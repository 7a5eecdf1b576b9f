#include "kivra_ordner/holen.hpp"

#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>

namespace kivra_ordner {

kivra_laufzeit::Aufgabe<Ergebnis<void>> beschaffe_blob(Holauftrag a, std::chrono::steady_clock::duration frist) {
  // The empty blob is never transferred; it is stored here so that an empty file can be
  // exported like any other.
  if (a.hash == kivra_blobs::blake3({})) {
    (void)a.dienst->ablage->speichere({}, kivra_blobs::Format::Raw);
    co_return Ergebnis<void>{};
  }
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

kivra_laufzeit::Aufgabe<Ergebnis<void>> beschaffe_von_mitgliedern(Holauftrag a,
                                                                  std::chrono::steady_clock::duration frist) {
  auto d = a.dienst;
  // Nothing to fetch over the network: no member needs to be there.
  bool hier = a.hash == kivra_blobs::blake3({});
  if (!hier) {
    auto bestand = d->ablage->bestand(a.hash);
    hier = !bestand || *bestand == kivra_blobs::Bestand::Vollstaendig;
  }
  if (hier) co_return co_await beschaffe_blob(std::move(a), frist);
  auto geraete = a.geraete;
  if (!d->ist_mitglied(geraete)) co_return kivra_laufzeit::fehler("Mitglied ist nicht mehr da");
  auto abschied = d->abschied;
  auto ex = co_await asio::this_coro::executor;
  kivra_laufzeit::Vorhaben<Ergebnis<void>> holen(ex, beschaffe_blob(std::move(a), frist));
  for (;;) {
    auto r = co_await kivra_laufzeit::waehle(holen, abschied);
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    if (d->ist_mitglied(geraete)) continue;
    holen.abbrechen();
    co_await holen.ende();
    co_return kivra_laufzeit::fehler("Mitglied ist nicht mehr da");
  }
}

}  // namespace kivra_ordner
