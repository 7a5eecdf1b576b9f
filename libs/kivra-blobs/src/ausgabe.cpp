#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "kivra_blobs/anfrage.hpp"
#include "kivra_blobs/uebertragung.hpp"
#include "kivra_laufzeit/fd.hpp"
#include "kivra_laufzeit/protokoll.hpp"
#include "stuecke.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

namespace kivra_blobs {

using kivra_laufzeit::fehler;
using kivra_laufzeit::Fehler;
namespace protokoll = kivra_laufzeit::protokoll;

namespace {
constexpr size_t sendepuffer = 256 * 1024;

// Reads consecutive bytes of the file from `stelle` on into the pieces, in as few calls as the
// kernel allows.
Ergebnis<void> lies_an(int fd, std::vector<iovec>& teile, uint64_t stelle) {
  for (size_t i = 0; i < teile.size();) {
    int k = static_cast<int>(std::min<size_t>(teile.size() - i, IOV_MAX));
    ssize_t r = ::preadv(fd, teile.data() + i, k, static_cast<off_t>(stelle));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fehler(Fehler::aus_errno("Blob nicht lesbar", errno));
    if (r == 0) return fehler("Blob ist kürzer als verzeichnet");
    stelle += static_cast<uint64_t>(r);
    rueck_vor(teile, i, static_cast<size_t>(r));
  }
  return {};
}
}  // namespace

Ausgabe::Ausgabe(std::shared_ptr<Ablage> ablage, Freigabe freigabe, Ausgabegrenzen grenzen)
    : ablage_(std::move(ablage)), freigabe_(std::move(freigabe)), grenzen_(grenzen) {}

asio::awaitable<void> Ausgabe::bediene(std::shared_ptr<Verbindung> verbindung) {
  // A few requests at once, so a fetcher with several small blobs is not held to one round trip
  // each; every request holds at most one body and one send buffer.
  auto offen = std::make_shared<std::atomic<size_t>>(0);
  kivra_laufzeit::Stoppsignal frei;
  auto ex = co_await asio::this_coro::executor;
  uint64_t n = 0;
  for (; n < grenzen_.anfragen_je_verbindung; ++n) {
    while (offen->load() >= grenzen_.gleichzeitig) co_await frei.warte();
    auto strom = co_await verbindung->nimm_strom();
    if (!strom) break;
    ++*offen;
    asio::co_spawn(ex, beantworte_und_melde(*strom, frei, offen), asio::detached);
  }
  // this object must outlive every answer still running
  while (offen->load() > 0) co_await frei.warte();
  if (n == grenzen_.anfragen_je_verbindung) verbindung->schliesse(0, "zu viele Anfragen");
}

asio::awaitable<void> Ausgabe::beantworte_und_melde(std::shared_ptr<Strom> strom, kivra_laufzeit::Stoppsignal frei,
                                                    std::shared_ptr<std::atomic<size_t>> offen) {
  auto r = co_await beantworte(*strom);
  if (!r) protokoll::debug("kivra_blobs", "Anfrage nicht bedient", {{"grund", r.error().voll()}});
  --*offen;
  frei.melde();
}

asio::awaitable<Ergebnis<void>> Ausgabe::beantworte(Strom& strom) {
  uint8_t art = 0;
  if (auto r = co_await lies_genau(strom, {&art, 1}); !r) co_return r;
  if (ist_abgelehnte_art(art)) {
    strom.breche_ab(code_art_abgelehnt);
    co_return fehler(fmt::format("Anfrageart {} abgelehnt", art));
  }
  std::vector<uint8_t> koerper;
  std::vector<uint8_t> puffer(16 * 1024);
  for (;;) {
    auto n = co_await strom.lies(puffer);
    if (!n) co_return fehler(std::move(n.error()));
    if (*n == 0) break;
    if (koerper.size() + *n > hoechste_anfrage_bytes) {
      strom.breche_ab(code_zu_gross);
      co_return fehler("Anfrage zu gross");
    }
    koerper.insert(koerper.end(), puffer.begin(), puffer.begin() + static_cast<ptrdiff_t>(*n));
  }
  auto anfrage = dekodiere_anfrage(art, koerper);
  if (!anfrage) {
    strom.breche_ab(code_ungueltig);
    co_return fehler(std::move(anfrage.error()));
  }
  if (anfrage->hashes.size() > grenzen_.hashes_je_anfrage) {
    strom.breche_ab(code_zu_gross);
    co_return fehler("Zu viele Hashes in einer Anfrage");
  }
  for (size_t i = 0; i < anfrage->hashes.size(); ++i) {
    const Bereichsmenge* menge = anfrage->bereiche.fuer(i);
    if (!menge) continue;
    const Hash& hash = anfrage->hashes[i];
    // a blob that is not released looks exactly like one that is missing
    auto info = freigabe_ && freigabe_(hash) ? ablage_->vollstaendig(hash) : Ergebnis<std::optional<Blobinfo>>{};
    if (!info || !*info) {
      strom.breche_ab(code_nicht_da);
      co_return fehler(fmt::format("Blob {} nicht verfügbar", als_hex(hash)));
    }
    if (auto r = co_await sende_blob(strom, hash, (*info)->groesse, als_gruppen(*menge)); !r) {
      strom.breche_ab(code_nicht_da);
      co_return r;
    }
  }
  co_return co_await strom.beende();
}

asio::awaitable<Ergebnis<void>> Ausgabe::sende_blob(Strom& strom, const Hash& hash, uint64_t groesse,
                                                    const Gruppenwahl& wahl) {
  auto gruppen = ablage_->gruppenwerte(hash, groesse);
  if (!gruppen) co_return fehler(std::move(gruppen.error()));
  auto eltern = elternknoten(*gruppen);
  kivra_laufzeit::Fd datei(::open(ablage_->datenpfad(hash).c_str(), O_RDONLY | O_CLOEXEC));
  if (datei.fd < 0) co_return fehler(Fehler::aus_errno("Blob nicht lesbar", errno));

  // filled up to `n`; sized once, so no group is zeroed before it is read. A small blob gets no
  // more than its answer needs: a full-size buffer per blob (mapped, zeroed, unmapped) cost more
  // than serving it.
  std::vector<uint8_t> aus(
      std::min<uint64_t>(sendepuffer + gruppe_bytes + 64, 8 + groesse + 64 * gruppen_anzahl(groesse)));
  size_t n = 0;
  for (int i = 0; i < 8; ++i) aus[n++] = static_cast<uint8_t>(groesse >> (8 * i));
  // The groups of a buffer lie back to back in the file, between the pairs on the wire: one read
  // places them all, not one read per group.
  std::vector<iovec> offen;
  uint64_t offen_ab = 0, offen_bis = 0;
  auto lies_offene = [&]() -> Ergebnis<void> {
    if (offen.empty()) return {};
    auto r = lies_an(datei.fd, offen, offen_ab);
    offen.clear();
    return r;
  };
  Sendeplan plan(groesse, wahl);
  for (;;) {
    Schritt s = plan.naechster();
    if (s.art == Schritt::Art::Ende) break;
    if (s.art == Schritt::Art::Paar) {
      auto& p = eltern.at(s.eltern_index);
      std::memcpy(aus.data() + n, p.links.data(), 32);
      std::memcpy(aus.data() + n + 32, p.rechts.data(), 32);
      n += 64;
    } else if (s.laenge > 0) {
      uint64_t stelle = s.gruppe * gruppe_bytes;
      if (!offen.empty() && stelle != offen_bis)
        if (auto r = lies_offene(); !r) co_return r;
      if (offen.empty()) offen_ab = stelle;
      offen.push_back({aus.data() + n, s.laenge});
      offen_bis = stelle + s.laenge;
      n += s.laenge;
    }
    if (n >= sendepuffer) {
      if (auto r = lies_offene(); !r) co_return r;
      if (auto r = co_await strom.schreibe(std::span(aus).first(n)); !r) co_return r;
      n = 0;
    }
  }
  if (auto r = lies_offene(); !r) co_return r;
  if (n > 0)
    if (auto r = co_await strom.schreibe(std::span(aus).first(n)); !r) co_return r;
  co_return Ergebnis<void>{};
}

}  // namespace kivra_blobs
