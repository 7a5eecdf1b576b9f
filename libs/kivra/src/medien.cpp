#include "medien.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "ausgabe.hpp"

namespace kivra {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::fehler;

Ergebnis<std::shared_ptr<Medien>> starte_medien(std::shared_ptr<kivra_win::Buehne> buehne, bool kamera, bool mikro) {
  auto m = std::make_shared<Medien>();
  m->buehne = std::move(buehne);
  if (std::getenv("KIVRA_OHNE_TON") != nullptr) {
    drucke("Ton aus (KIVRA_OHNE_TON)\n");
    m->ton_aus = true;
    m->echo_unterdrueckt = true;
  }
  m->mikro = mikro;
  if (kamera) schalte_kamera(*m, true);
  return m;
}

void setze_eigene_id(Medien& m, uint16_t id) { m.eigene_id = id; }

void schalte_kamera(Medien& m, bool an) {
  if (!an) {
    m.kamera_an = false;
    if (m.buehne) kivra_win::entferne_kachel(*m.buehne, m.eigene_id);
    return;
  }
  // No camera thread in this build: the switch stays off, as for a camera that fails to start.
  auto f = kivra_laufzeit::Fehler("keine Kamera verfügbar").mit_kontext("Kamera startet nicht");
  drucke(fmt::format("Kamera geht nicht: {}\n", f.voll()));
  m.kamera_an = false;
}

void setze_mikro(Medien& m, bool an) { m.mikro = an; }
bool kamera_eingeschaltet(const Medien& m) { return m.kamera_an; }
bool mikro_eingeschaltet(const Medien& m) { return m.mikro; }

void stoppe_medien(Medien& m) {
  m.mikro = false;
  m.kamera_an = false;
  m.halt = true;
}

void teilnehmer_gegangen(Medien& m, uint16_t id) {
  if (m.buehne) kivra_win::entferne_kachel(*m.buehne, id);
}

}  // namespace kivra
