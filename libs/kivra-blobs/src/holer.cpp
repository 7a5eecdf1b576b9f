#include "kivra_blobs/anfrage.hpp"
#include "kivra_blobs/uebertragung.hpp"

namespace kivra_blobs {

using kivra_laufzeit::fehler;
using kivra_laufzeit::Fehler;

namespace {
// A verified prefix is made durable every 64 MiB, so a crash loses at most that much.
constexpr uint64_t sichern_alle_gruppen = 4096;

std::string kurz(std::span<const uint8_t> bytes) {
  Hash h{};
  std::copy_n(bytes.begin(), std::min<size_t>(32, bytes.size()), h.begin());
  return als_hex(h).substr(0, 12);
}
}  // namespace

Holer::Holer(std::shared_ptr<Ablage> ablage, Verbinder verbinder)
    : ablage_(std::move(ablage)), verbinder_(std::move(verbinder)) {}

asio::awaitable<Ergebnis<void>> Holer::hole(Hash hash, Format format, std::vector<GeraeteId> geraete,
                                            uint64_t hoechste_groesse) {
  if (hash == blake3({})) {
    // the empty blob is never transferred
    auto r = ablage_->speichere({}, Format::Raw);
    if (!r) co_return fehler(std::move(r.error()));
    co_return Ergebnis<void>{};
  }
  if (format == Format::Raw) {
    // already here: no device needs to be asked
    auto da = ablage_->vollstaendig(hash);
    if (!da) co_return fehler(std::move(da.error()));
    if (*da) co_return Ergebnis<void>{};
  }
  std::optional<Fehler> letzter;
  for (auto& id : geraete) {
    auto verbindung = co_await verbinder_(id);
    if (!verbindung) {
      letzter = std::move(verbindung.error()).mit_kontext(fmt::format("Gerät {} nicht erreichbar", kurz(id)));
      continue;
    }
    auto r = co_await hole_blob(**verbindung, hash, format, hoechste_groesse);
    (*verbindung)->schliesse(0, "");
    if (r) co_return r;
    letzter = std::move(r.error()).mit_kontext(fmt::format("Gerät {}", kurz(id)));
  }
  Fehler f = letzter ? std::move(*letzter) : Fehler("kein Gerät angegeben");
  co_return fehler(std::move(f).mit_kontext(fmt::format("Kein Gerät konnte den Blob {} liefern", kurz(hash))));
}

asio::awaitable<Ergebnis<void>> Holer::hole_blob(Verbindung& v, const Hash& hash, Format format,
                                                 uint64_t hoechste_groesse) {
  auto info = ablage_->vollstaendig(hash);
  if (!info) co_return fehler(std::move(info.error()));
  if (!*info)
    if (auto r = co_await hole_von(v, hash, format, hoechste_groesse); !r) co_return r;
  if (format == Format::Raw) co_return Ergebnis<void>{};
  auto bytes = ablage_->lies(hash, hoechste_groesse);
  if (!bytes) co_return fehler(std::move(bytes.error()));
  auto folge = lies_hashfolge(*bytes);
  if (!folge) co_return fehler(std::move(folge.error()));
  for (auto& kind : *folge) {
    if (kind == blake3({})) continue;
    auto da = ablage_->vollstaendig(kind);
    if (!da) co_return fehler(std::move(da.error()));
    if (*da) continue;
    if (auto r = co_await hole_von(v, kind, Format::Raw, hoechste_groesse); !r) co_return r;
  }
  co_return Ergebnis<void>{};
}

asio::awaitable<Ergebnis<void>> Holer::hole_von(Verbindung& v, const Hash& hash, Format format,
                                                uint64_t hoechste_groesse) {
  // A second pass only when a partial of another size had to be dropped.
  for (int versuch = 0; versuch < 2; ++versuch) {
    auto stand = ablage_->teilstand(hash);
    if (!stand) co_return fehler(std::move(stand.error()));
    uint64_t ab = *stand ? (*stand)->gesicherte_gruppen : 0;

    auto strom = co_await v.oeffne_strom();
    if (!strom) co_return fehler(std::move(strom.error()));
    Anfrage anfrage{Anfrageart::Get, {hash}, {{{0, ab_chunk(ab * gruppe_chunks)}}}};
    if (auto r = co_await (*strom)->schreibe(kodiere_anfrage(anfrage)); !r) co_return r;
    if (auto r = co_await (*strom)->beende(); !r) co_return r;

    uint8_t kopf[8];
    if (auto r = co_await lies_genau(**strom, kopf); !r) co_return mit_kontext(std::move(r), "Keine Antwort");
    uint64_t groesse = 0;
    for (int i = 0; i < 8; ++i) groesse |= uint64_t{kopf[i]} << (8 * i);
    if (groesse > hoechste_groesse) {
      (*strom)->breche_ab(0);
      co_return fehler(fmt::format("Blob ist mit {} Bytes grösser als erlaubt ({} Bytes)", groesse, hoechste_groesse));
    }
    auto teil = ablage_->oeffne_teil(hash, groesse, format);
    if (!teil) {
      (*strom)->breche_ab(0);
      co_return fehler(std::move(teil.error()));
    }
    if ((*teil)->gesicherte_gruppen() != ab) {
      // the partial was for another size and is gone: ask again from the start
      (*strom)->breche_ab(0);
      continue;
    }

    Pruefer pruefer(hash, groesse, Gruppenwahl::ab(ab));
    std::vector<uint8_t> puffer(gruppe_bytes);
    uint64_t geprueft = ab;
    auto abbruch = [&](Fehler f) -> Ergebnis<void> {
      (*strom)->breche_ab(0);
      (void)(*teil)->sichere(geprueft);  // keep the verified prefix for the next attempt
      return fehler(std::move(f));
    };
    for (;;) {
      Schritt s = pruefer.naechster();
      if (s.art == Schritt::Art::Ende) break;
      if (s.art == Schritt::Art::Paar) {
        uint8_t paar[64];
        if (auto r = co_await lies_genau(**strom, paar); !r) co_return abbruch(std::move(r.error()));
        if (auto r = pruefer.paar(paar); !r) co_return abbruch(std::move(r.error()));
        continue;
      }
      auto stueck = std::span(puffer).first(s.laenge);
      if (auto r = co_await lies_genau(**strom, stueck); !r) co_return abbruch(std::move(r.error()));
      auto cv = pruefer.gruppe(stueck);
      if (!cv) co_return abbruch(std::move(cv.error()));
      if (auto r = (*teil)->schreibe_gruppe(s.gruppe, stueck, *cv); !r) co_return abbruch(std::move(r.error()));
      geprueft = s.gruppe + 1;
      if (geprueft % sichern_alle_gruppen == 0)
        if (auto r = (*teil)->sichere(geprueft); !r) co_return abbruch(std::move(r.error()));
    }
    co_return (*teil)->vollende();
  }
  co_return fehler("Teilstand wechselt ständig");
}

}  // namespace kivra_blobs
