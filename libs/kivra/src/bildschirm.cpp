#include "bildschirm.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include <kivra_laufzeit/faden.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/zeit.hpp>

namespace kivra {

using kivra_laufzeit::Ergebnis;
namespace p = kivra_laufzeit::protokoll;

namespace {
constexpr std::string_view bildschirm_ziel = "kivra::teilen";
// Short enough that a keyframe request on a still screen is served at once.
constexpr auto leerlauf = std::chrono::milliseconds(50);
}  // namespace

void Bildschirmtakt::neues_bild(uint64_t jetzt_us) {
  bewegt_ = neu_us_ && jetzt_us < *neu_us_ + takt_.ruhe_us;
  neu_us_ = jetzt_us;
  zuletzt_us_ = jetzt_us;
}

void Bildschirmtakt::schluesselbild(uint64_t jetzt_us) {
  if (!neu_us_) neu_us_ = jetzt_us;
  schluessel_us_ = jetzt_us;
  zuletzt_us_ = jetzt_us;
}

uint64_t Bildschirmtakt::schaerfen_ab_us() const {
  return std::max(bewegt_ ? *neu_us_ + takt_.ruhe_us : *neu_us_, schluessel_us_);
}

uint64_t Bildschirmtakt::schaerfen_bis_us() const {
  return takt_.nachschaerfen_us == 0 ? 0 : schaerfen_ab_us() + takt_.nachschaerfen_us;
}

void Bildschirmtakt::wiederholt(uint64_t jetzt_us) { zuletzt_us_ = jetzt_us; }

std::optional<uint64_t> Bildschirmtakt::naechste_us() const {
  if (!neu_us_) return std::nullopt;
  if (zuletzt_us_ < schaerfen_bis_us()) return std::max(zuletzt_us_ + takt_.nachschaerf_abstand_us, schaerfen_ab_us());
  return zuletzt_us_ + takt_.wiederholung_us;
}

void Bildschirmtakt::gezaehlt(bool schluesselbild) { seit_schluessel_ = schluesselbild ? 1 : seit_schluessel_ + 1; }

bool Bildschirmtakt::schluesselbild_vorziehen(uint64_t jetzt_us, uint32_t gop) const {
  if (gop == 0 || takt_.nachschaerfen_us == 0 || seit_schluessel_ == 0 || !neu_us_) return false;
  if (jetzt_us < schaerfen_bis_us()) return false;  // still sharpening the last change
  const uint64_t schaerfen = takt_.nachschaerfen_us / std::max<uint64_t>(takt_.nachschaerf_abstand_us, 1) + 1;
  return seit_schluessel_ + schaerfen >= gop;
}

bool Bildschirmtakt::wiederholung_als_schluesselbild(uint32_t gop) const {
  if (gop == 0 || takt_.nachschaerfen_us == 0 || !bewegt_ || seit_schluessel_ == 0 || zuletzt_us_ != *neu_us_ ||
      schluessel_us_ >= *neu_us_)
    return false;
  const uint64_t schaerfen = takt_.nachschaerfen_us / std::max<uint64_t>(takt_.nachschaerf_abstand_us, 1) + 1;
  return seit_schluessel_ + schaerfen >= gop;
}

void kodiere_bildschirm(kivra_laufzeit::SchlangeEmpfaenger<kivra_win::Rohbild> bilder,
                        std::shared_ptr<kivra_win::Kodierer> kodierer, Wiederholtakt takt) {
  kivra_laufzeit::benenne_faden("kivra-bildkod");
  using kivra_laufzeit::jetzt_us;
  std::optional<kivra_win::Rohbild> letztes;
  Bildschirmtakt plan(takt);
  auto kodiere = [&](const kivra_core::Nv12Bild& bild, uint64_t zeit_us) {
    const uint64_t begonnen = jetzt_us();
    auto r = kivra_win::kodiere_bild(*kodierer, bild, zeit_us);
    if (!r) {
      p::warn(bildschirm_ziel, fmt::format("{:#}", r.error()));
      return;
    }
    plan.gezaehlt(*r);
    // A keyframe of a still screen is coarse at a low rate, as a change is.
    if (*r) plan.schluesselbild(begonnen);
  };
  const uint32_t gop = kivra_win::gop_groesse(kodierer->einstellung().fps, kodierer->einstellung().keyframe_abstand_s);
  for (;;) {
    auto warten = leerlauf;
    if (auto faellig = plan.naechste_us()) {
      const uint64_t jetzt = jetzt_us();
      warten = std::min(warten, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::microseconds(*faellig > jetzt ? *faellig - jetzt + 999 : 0)));
    }
    auto neu = bilder.empfange_hoechstens(warten);
    if (!neu.leer()) {
      if (neu.geschlossen()) break;  // capture ended
      // An encoder slower than the capture encodes the newest picture only: the queue is
      // unbounded and a raw picture is 3 MB at 1920 x 1080, so older ones would pile up for good.
      bool zu = false;
      for (auto weiter = bilder.nimm(); !weiter.leer(); weiter = bilder.nimm()) {
        if (weiter.geschlossen()) {
          zu = true;
          break;
        }
        neu = std::move(weiter);
      }
      // The capture's full copy of a still screen is no change: it must not start sharpening anew,
      // or a still screen would be encoded 30 times a second for good.
      const bool gleich = letztes && letztes->bild && neu->bild && neu->bild->y == letztes->bild->y &&
                          neu->bild->uv == letztes->bild->uv;
      letztes = std::move(*neu);
      if (letztes->bild) {
        if (gleich) plan.wiederholt(jetzt_us());
        else {
          if (plan.schluesselbild_vorziehen(jetzt_us(), gop)) kivra_win::fordere_schluesselbild_an(*kodierer);
          plan.neues_bild(jetzt_us());
        }
        kodiere(*letztes->bild, letztes->zeit_us);
      }
      if (zu) break;
      continue;
    }
    if (!letztes || !letztes->bild) continue;
    const uint64_t jetzt = jetzt_us();
    // A repeat carries the time of now, so it is later than every unit before it.
    if (kivra_win::schluesselbild_faellig(*kodierer) || jetzt >= plan.naechste_us().value_or(UINT64_MAX)) {
      if (plan.wiederholung_als_schluesselbild(gop)) kivra_win::fordere_schluesselbild_an(*kodierer);
      plan.wiederholt(jetzt);
      kodiere(*letztes->bild, jetzt);
    }
  }
}

void reiche_bildschirm_weiter(kivra_laufzeit::SchlangeEmpfaenger<kivra_win::Kodierergebnis> einheiten,
                              kivra_laufzeit::Rundruf<Einheitszeiger> rundruf) {
  kivra_laufzeit::benenne_faden("kivra-bildweit");
  uint64_t schluesselbilder = 0;
  for (;;) {
    auto r = einheiten.empfange_blockierend();
    if (!r) break;
    if (!*r) {
      p::warn(bildschirm_ziel, fmt::format("{:#}", r->error()));
      continue;
    }
    // Every keyframe costs every guest a picture's worth: the log shows how often they come.
    if ((*r)->keyframe) p::debug(bildschirm_ziel, "Schlüsselbild", {{"nr", ++schluesselbilder}});
    rundruf.sende(std::make_shared<const kivra_core::Einheit>(std::move(**r)));
  }
}

void Bildschirmweg::stoppe_aufnahme() {
  if (aufnahme_) kivra_win::stoppe_bildschirmaufnahme(*aufnahme_);
}

Bildschirmweg::~Bildschirmweg() {
  stoppe_aufnahme();
  if (kodierfaden_.joinable()) kodierfaden_.join();
  aufnahme_.reset();
  // The encoding thread held the only other reference: the encoder ends here and its end closes
  // the unit channel.
  kodierer_.reset();
  if (weiterfaden_.joinable()) weiterfaden_.join();
}

Ergebnis<std::unique_ptr<Bildschirmweg>> starte_bildschirmweg(const kivra_win::Aufnahmevorgabe& vorgabe,
                                                              const kivra_win::Kodiereinstellung& einstellung) {
  auto [bildsender, bildempfaenger] = kivra_laufzeit::schlange<kivra_win::Rohbild>();
  auto aufnahme = kivra_win::starte_bildschirmaufnahme(vorgabe, std::move(bildsender));
  if (!aufnahme) return std::unexpected(aufnahme.error());

  auto weg = std::make_unique<Bildschirmweg>();
  weg->aufnahme_ = std::move(*aufnahme);
  weg->breite_ = weg->aufnahme_->breite();
  weg->hoehe_ = weg->aufnahme_->hoehe();
  weg->rundruf_ = kivra_laufzeit::Rundruf<Einheitszeiger>(bildschirm_rundruf_groesse);

  auto [einheitsender, einheitempfaenger] = kivra_laufzeit::schlange<kivra_win::Kodierergebnis>();
  auto e = einstellung;
  e.breite = weg->breite_;
  e.hoehe = weg->hoehe_;
  auto kodierer = kivra_win::erzeuge_kodierer(e, std::move(einheitsender));
  if (!kodierer) return std::unexpected(kodierer.error());  // weg stops the capture
  weg->kodierer_ = std::move(*kodierer);

  weg->kodierfaden_ = std::thread(kodiere_bildschirm, std::move(bildempfaenger), weg->kodierer_, Wiederholtakt{});
  weg->weiterfaden_ = std::thread(reiche_bildschirm_weiter, std::move(einheitempfaenger), weg->rundruf_);
  return weg;
}

}  // namespace kivra
