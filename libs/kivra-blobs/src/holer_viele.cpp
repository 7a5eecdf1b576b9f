// Many small blobs from one device, a GetMany request for a run of them: a folder of small files
// then costs a round trip per request instead of one per file.

#include "kivra_blobs/anfrage.hpp"
#include "kivra_blobs/uebertragung.hpp"

#include "pruefe_lauf.hpp"

#include <algorithm>

#include <kivra_laufzeit/laufzeit.hpp>

namespace kivra_blobs {

using kivra_laufzeit::fehler;
using kivra_laufzeit::Fehler;

namespace {

// Up to this size a blob of a GetMany answer is read whole, checked and stored; a larger one is
// broken off and left to a fetch of its own, which streams it.
constexpr uint64_t viele_bytes = 4u << 20;
// Blobs read are checked and stored together once this much has arrived (and at the end).
constexpr uint64_t ablegen_ab_bytes = 1u << 20;

uint64_t walk_bytes(uint64_t groesse) {
  Sendeplan plan(groesse, Gruppenwahl::alle());
  uint64_t n = 0;
  for (Schritt s = plan.naechster(); s.art != Schritt::Art::Ende; s = plan.naechster())
    n += s.art == Schritt::Art::Paar ? 64 : s.laenge;
  return n;
}

struct Angekommen {
  Hash hash;
  uint64_t groesse;
  std::vector<uint8_t> walk;
};

// Checks the walk against the hash and gives the blob's bytes (the walk without the inner nodes).
Ergebnis<std::vector<uint8_t>> pruefe(const Angekommen& a) {
  Pruefer pruefer(a.hash, a.groesse, Gruppenwahl::alle());
  std::vector<uint8_t> daten;
  daten.reserve(a.groesse);
  auto lauf = pruefe_lauf(pruefer, a.walk, true,
                          [&](const Schritt&, std::span<const uint8_t> stueck, const Hash&) -> Ergebnis<void> {
                            daten.insert(daten.end(), stueck.begin(), stueck.end());
                            return {};
                          });
  if (!lauf) return fehler(std::move(lauf.error()));
  return daten;
}

// Every blob checked before it is stored; how many from the front are in the store now.
size_t lege_ab(Ablage& ablage, const std::vector<Angekommen>& stapel) {
  for (size_t i = 0; i < stapel.size(); ++i) {
    auto daten = pruefe(stapel[i]);
    if (!daten) return i;
    auto g = ablage.speichere(*daten, Format::Raw);
    if (!g || g->hash != stapel[i].hash) return i;
  }
  return stapel.size();
}

}  // namespace

// How many of `hashes` (from the front) arrived complete; the one after them (if any) did not
// come this way, the rest were not looked at.
asio::awaitable<size_t> Holer::hole_viele_von(Verbindung& v, std::span<const Hash> hashes, uint64_t hoechste_groesse) {
  auto strom = co_await v.oeffne_strom();
  if (!strom) co_return 0;
  Anfrage anfrage{Anfrageart::GetMany, std::vector<Hash>(hashes.begin(), hashes.end()), {}};
  for (size_t i = 0; i < hashes.size(); ++i) anfrage.bereiche.eintraege.emplace_back(i == 0 ? 0 : 1, ab_chunk(0));
  if (auto r = co_await (*strom)->schreibe(kodiere_anfrage(anfrage)); !r) co_return 0;
  if (auto r = co_await (*strom)->beende(); !r) co_return 0;

  // Files are made on blocking threads, a run at a time, while the other requests go on reading.
  size_t fertig = 0;
  auto stapel = std::make_shared<std::vector<Angekommen>>();
  uint64_t im_stapel = 0;
  auto ablage = ablage_;
  auto lege_stapel_ab = [&]() -> asio::awaitable<bool> {
    if (stapel->empty()) co_return true;
    auto job = [ablage, stapel] { return lege_ab(*ablage, *stapel); };
    size_t n = co_await kivra_laufzeit::blockierend(std::move(job));
    bool alle = n == stapel->size();
    fertig += n;
    stapel = std::make_shared<std::vector<Angekommen>>();
    im_stapel = 0;
    co_return alle;
  };
  bool gut = true;
  for (size_t i = 0; i < hashes.size() && gut; ++i) {
    uint8_t kopf[8];
    if (auto r = co_await lies_genau(**strom, kopf); !r) break;
    uint64_t groesse = 0;
    for (int k = 0; k < 8; ++k) groesse |= uint64_t{kopf[k]} << (8 * k);
    if (groesse > hoechste_groesse || groesse > viele_bytes) {
      (*strom)->breche_ab(0);
      break;
    }
    Angekommen a{hashes[i], groesse, std::vector<uint8_t>(walk_bytes(groesse))};
    if (auto r = co_await lies_genau(**strom, a.walk); !r) break;
    im_stapel += a.walk.size();
    stapel->push_back(std::move(a));
    if (im_stapel >= ablegen_ab_bytes) gut = co_await lege_stapel_ab();
  }
  if (gut) gut = co_await lege_stapel_ab();
  if (!gut) (*strom)->breche_ab(0);
  co_return fertig;
}

asio::awaitable<std::vector<bool>> Holer::hole_viele(std::vector<Hash> hashes, GeraeteId geraet,
                                                     uint64_t hoechste_groesse) {
  std::vector<bool> geholt(hashes.size(), false);
  std::vector<size_t> offen;
  for (size_t i = 0; i < hashes.size(); ++i) {
    // the empty blob and what is here already are left to `hole`, which needs no device for them
    auto da = ablage_->vollstaendig(hashes[i]);
    if (hashes[i] != blake3({}) && da && !*da) offen.push_back(i);
  }
  if (offen.empty()) co_return geholt;
  auto verbindung = co_await verbinder_(geraet);
  if (!verbindung) co_return geholt;
  std::vector<Hash> folge;
  size_t pos = 0;
  while (pos < offen.size()) {
    size_t n = std::min(viele_je_anfrage, offen.size() - pos);
    folge.clear();
    for (size_t k = 0; k < n; ++k) folge.push_back(hashes[offen[pos + k]]);
    size_t da = co_await hole_viele_von(**verbindung, folge, hoechste_groesse);
    for (size_t k = 0; k < da; ++k) geholt[offen[pos + k]] = true;
    // the one that did not come is left out; the request goes on after it
    pos += std::min(n, da + 1);
  }
  (*verbindung)->schliesse(0, "");
  co_return geholt;
}

}  // namespace kivra_blobs
