#include "bildschirm.hpp"

#include <optional>

#include <fmt/format.h>

#include <kivra_laufzeit/faden.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/zeit.hpp>

namespace kivra {

using kivra_laufzeit::Ergebnis;
namespace p = kivra_laufzeit::protokoll;

namespace {
constexpr std::string_view ziel = "kivra::teilen";
// Short enough that a keyframe request on a still screen is served at once.
constexpr auto leerlauf = std::chrono::milliseconds(50);
}  // namespace

void kodiere_bildschirm(kivra_laufzeit::SchlangeEmpfaenger<kivra_win::Rohbild> bilder,
                        std::shared_ptr<kivra_win::Kodierer> kodierer, std::chrono::milliseconds wiederholung) {
  kivra_laufzeit::benenne_faden("kivra-bildkod");
  using Uhr = std::chrono::steady_clock;
  std::optional<kivra_win::Rohbild> letztes;
  auto zuletzt_kodiert = Uhr::now();
  auto kodiere = [&](const kivra_core::Nv12Bild& bild, uint64_t zeit_us) {
    zuletzt_kodiert = Uhr::now();
    auto r = kivra_win::kodiere_bild(*kodierer, bild, zeit_us);
    if (!r) p::warn(ziel, fmt::format("{:#}", r.error()));
  };
  for (;;) {
    auto neu = bilder.empfange_hoechstens(leerlauf);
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
      letztes = std::move(*neu);
      if (letztes->bild) kodiere(*letztes->bild, letztes->zeit_us);
      if (zu) break;
      continue;
    }
    if (!letztes || !letztes->bild) continue;
    // A repeat carries the time of now, so it is later than every unit before it.
    if (kivra_win::schluesselbild_faellig(*kodierer) || Uhr::now() - zuletzt_kodiert >= wiederholung)
      kodiere(*letztes->bild, kivra_laufzeit::jetzt_us());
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
      p::warn(ziel, fmt::format("{:#}", r->error()));
      continue;
    }
    // Every keyframe costs every guest a picture's worth: the log shows how often they come.
    if ((*r)->keyframe) p::debug(ziel, "Schlüsselbild", {{"nr", ++schluesselbilder}});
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

  weg->kodierfaden_ =
      std::thread(kodiere_bildschirm, std::move(bildempfaenger), weg->kodierer_, std::chrono::seconds(1));
  weg->weiterfaden_ = std::thread(reiche_bildschirm_weiter, std::move(einheitempfaenger), weg->rundruf_);
  return weg;
}

}  // namespace kivra
