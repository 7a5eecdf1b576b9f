#include "ordnerspur.hpp"

namespace kivra {

std::shared_ptr<Ordnerspur> starte_ordnerspur(kivra_net::Geraet, std::shared_ptr<std::atomic<uint16_t>>, Rolle rolle,
                                              std::function<void(kivra_core::Nachricht)> sende,
                                              Ereignissenke ereignisse,
                                              kivra_laufzeit::WacheEmpfaenger<kivra_ordner::Ordnerwahl> wahl) {
  auto s = std::make_shared<Ordnerspur>();
  s->wahl = std::move(wahl);
  s->sende = std::move(sende);
  s->ereignisse = std::move(ereignisse);
  s->rolle = rolle;
  return s;
}

void beende_ordnerspur(Ordnerspur& spur) {
  spur.wahl = {};
  spur.sende = nullptr;
}

void merke_angebot(Ordnerspur& spur, uint16_t, const std::string&, const std::array<uint8_t, 32>&,
                   const std::optional<std::array<uint8_t, 32>>&) {
  if (!spur.dienst_gestartet) return;
}

void entferne_mitglied(Ordnerspur& spur, uint16_t) {
  if (!spur.dienst_gestartet) return;
}

}  // namespace kivra
