#pragma once
// Pieces of the guest's side of a meeting that its tests reach on their own.

#include <memory>
#include <mutex>

#include <kivra_core/teilnehmer.hpp>
#include <kivra_laufzeit/wecker.hpp>
#include <kivra_net/verbindung.hpp>

#include "medien.hpp"

namespace kivra {

// The guest's copy of the host's participant table.
struct Spiegel {
  std::mutex sperre;
  kivra_core::Teilnehmerliste liste;
};

// Sound from the host's connection until it ends. Only participants the table lists get a mixer
// channel, the own id never.
kivra_laufzeit::Aufgabe<void> empfange_ton_vom_gastgeber(kivra_net::Verbindung v, std::shared_ptr<Medien> medien,
                                                         std::shared_ptr<Spiegel> spiegel);

}  // namespace kivra
