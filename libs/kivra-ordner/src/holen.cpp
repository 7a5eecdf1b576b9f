/*
 * Brings blobs from members' devices into the local store. A single fetch runs under a deadline
 * and races against the service's departure signal, which cancels it once none of its devices
 * belongs to a member. The advance fetch splits long hash lists into runs, works on several at
 * once and reports no outcome, so its callers cannot conclude that a blob has arrived.
 */
#include "kivra_ordner/holen.hpp"

#include <algorithm>
#include <deque>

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
  // Only a complete blob ends the work here; a partial one still goes to the downloader.
  auto bestand = a.dienst->ablage->bestand(a.hash);
  if (!bestand) co_return kivra_laufzeit::fehler(std::move(bestand.error()));
  if (*bestand == kivra_blobs::Bestand::Vollstaendig) co_return Ergebnis<void>{};
  if (!a.dienst->holer) co_return kivra_laufzeit::fehler(Fehler("kein Downloader").mit_kontext("Holen fehlgeschlagen"));
  auto format = a.format == 1 ? kivra_blobs::Format::HashSeq : kivra_blobs::Format::Raw;
  auto r = co_await kivra_laufzeit::mit_frist(
      frist, a.dienst->holer->hole(a.hash, format, std::move(a.geraete), a.hoechstens));
  // Two layers: an empty r means the deadline passed, an error inside it means the download itself
  // failed.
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
    // A failed store query also counts as local, so that beschaffe_blob meets the error and
    // returns it instead of a message about a missing member.
    auto bestand = d->ablage->bestand(a.hash);
    hier = !bestand || *bestand == kivra_blobs::Bestand::Vollstaendig;
  }
  if (hier) co_return co_await beschaffe_blob(std::move(a), frist);
  // Copied because a is moved into the fetch below, while the loop still needs the devices.
  auto geraete = a.geraete;
  // subscribed before the check, so a leave between the two is not missed
  auto abschied = d->abschied.abonniere();
  if (!d->ist_mitglied(geraete)) co_return kivra_laufzeit::fehler("Mitglied ist nicht mehr da");
  auto ex = co_await asio::this_coro::executor;
  kivra_laufzeit::Vorhaben<Ergebnis<void>> holen(ex, beschaffe_blob(std::move(a), frist));
  // The signal does not say who left, so each departure wakes every waiting fetch to check its own
  // devices. With devices A and B, the loss of A alone lets the same fetch run on, since B still
  // matches.
  for (;;) {
    auto r = co_await kivra_laufzeit::waehle(holen, abschied);
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    // false: the signal is closed, which only a service being torn down does; give up then too
    if (std::get<1>(r) && d->ist_mitglied(geraete)) continue;
    // Cancelling only requests the end; waiting for it keeps the fetch from running on after this
    // returns.
    holen.abbrechen();
    co_await holen.ende();
    co_return kivra_laufzeit::fehler("Mitglied ist nicht mehr da");
  }
}

namespace {

// One GetMany run from one device, given up like a single fetch when the device's member leaves.
kivra_laufzeit::Aufgabe<void> hole_vorab_von(std::shared_ptr<OrdnerDienst> d, GeraeteId geraet,
                                             std::vector<Inhaltshash> hashes,
                                             std::chrono::steady_clock::duration frist) {
  std::vector<GeraeteId> geraete{geraet};
  auto abschied = d->abschied.abonniere();
  if (!d->holer || !d->ist_mitglied(geraete)) co_return;
  auto ex = co_await asio::this_coro::executor;
  kivra_laufzeit::Vorhaben<std::optional<std::vector<bool>>> holen(
      ex, kivra_laufzeit::mit_frist(frist, d->holer->hole_viele(std::move(hashes), geraet, MAX_GROESSE)));
  for (;;) {
    auto r = co_await kivra_laufzeit::waehle(holen, abschied);
    // Finished, failed or timed out, the run ends here and its result is dropped.
    if (r.index() == 0) co_return;
    if (std::get<1>(r) && d->ist_mitglied(geraete)) continue;
    holen.abbrechen();
    co_await holen.ende();
    co_return;
  }
}

}  // namespace

kivra_laufzeit::Aufgabe<void> hole_vorab(std::shared_ptr<OrdnerDienst> d,
                                         std::map<GeraeteId, std::vector<Inhaltshash>> je_geraet, size_t gleichzeitig,
                                         std::chrono::steady_clock::duration frist) {
  std::vector<std::pair<GeraeteId, std::vector<Inhaltshash>>> laeufe;
  for (auto& [geraet, hashes] : je_geraet)
    for (size_t i = 0; i < hashes.size(); i += kivra_blobs::viele_je_anfrage) {
      // The last run takes what is left: with a limit of n, 2n + 1 hashes become runs of n, n and
      // 1.
      auto bis = hashes.begin() + static_cast<ptrdiff_t>(std::min(hashes.size(), i + kivra_blobs::viele_je_anfrage));
      laeufe.emplace_back(geraet, std::vector<Inhaltshash>(hashes.begin() + static_cast<ptrdiff_t>(i), bis));
    }
  auto ex = co_await asio::this_coro::executor;
  std::deque<kivra_laufzeit::Vorhaben<void>> laufend;
  for (auto& [geraet, hashes] : laeufe) {
    // Waits for the oldest run, not the first to finish: with gleichzeitig = 2, the third starts
    // once the first has ended, even if the second was quicker. gleichzeitig must be at least 1,
    // because front() needs an entry.
    if (laufend.size() >= gleichzeitig) {
      co_await laufend.front().ende();
      laufend.pop_front();
    }
    laufend.emplace_back(ex, hole_vorab_von(d, geraet, std::move(hashes), frist));
  }
  // No run outlives a normal return from this function.
  for (auto& v : laufend) co_await v.ende();
}

}  // namespace kivra_ordner
