#pragma once
// The folder track of one meeting. This build keeps the folder-choice receiver for the meeting's
// length and forwards nothing: offers of others are dropped as for a track whose folder service
// was never started.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <kivra/sitzung.hpp>
#include <kivra_core/nachricht.hpp>

namespace kivra {

enum class Rolle : uint8_t { Gastgeber, Gast };

struct Ordnerspur {
  kivra_laufzeit::WacheEmpfaenger<kivra_ordner::Ordnerwahl> wahl;
  std::function<void(kivra_core::Nachricht)> sende;
  Ereignissenke ereignisse;
  Rolle rolle = Rolle::Gast;
  bool dienst_gestartet = false;
};

std::shared_ptr<Ordnerspur> starte_ordnerspur(kivra_net::Geraet geraet, std::shared_ptr<std::atomic<uint16_t>> eigene_id,
                                              Rolle rolle, std::function<void(kivra_core::Nachricht)> sende,
                                              Ereignissenke ereignisse,
                                              kivra_laufzeit::WacheEmpfaenger<kivra_ordner::Ordnerwahl> wahl);
void beende_ordnerspur(Ordnerspur& spur);
void merke_angebot(Ordnerspur& spur, uint16_t id, const std::string& name, const std::array<uint8_t, 32>& geraet,
                   const std::optional<std::array<uint8_t, 32>>& hash);
void entferne_mitglied(Ordnerspur& spur, uint16_t id);

}  // namespace kivra
