#pragma once
// Applying the members' collections to the folder: fetch what is new, keep both versions of a
// file changed on both sides, never overwrite a local change, never delete.

#include <filesystem>
#include <memory>
#include <string>

#include <kivra_laufzeit/wecker.hpp>
#include <kivra_ordner/dienst.hpp>

namespace kivra_ordner {

// "Pfad abgelehnt: Verboten(\"CON\")"
Fehler pfad_abgelehnt(const kivra_core::Pfadfehler& f);

// kivra_core::temp_praefix + the first temp_hexstellen hex digits of the hash, beside the target.
std::string temporaerer_name(const Inhaltshash& hash);

struct Aufgabe {
  std::string pfad;
  Inhaltshash hash{};
  kivra_core::Abgleich art = kivra_core::Abgleich::Nichts;
  uint16_t mitglied = 0;
  std::string mitgliedsname;
};

// Reports its own problems (log, stoerung, melde_stand) and never fails the round.
kivra_laufzeit::Aufgabe<void> uebernimm_sammlung(std::shared_ptr<OrdnerDienst> dienst, std::filesystem::path ordner);

}  // namespace kivra_ordner
