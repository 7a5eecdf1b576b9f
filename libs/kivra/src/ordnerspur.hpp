#pragma once
// The folder track of one meeting: waits for the user's folder choices, starts the folder
// service on the first one (store, worker, the blob protocol on the device), hands it every
// further choice, and turns the service's status and offers into window events and messages.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <kivra/sitzung.hpp>
#include <kivra_core/nachricht.hpp>
#include <kivra_net/geraet.hpp>
#include <kivra_ordner/dienst.hpp>

namespace kivra {

enum class Rolle : uint8_t { Gastgeber, Gast };

// An offer that came before the own service ran; handed to it when it starts.
struct Vorgemerkt {
  std::string name;
  std::array<uint8_t, 32> geraet{};
  std::array<uint8_t, 32> hash{};
};

struct Ordnerspur {
  // Moved into the track task at the start; empty afterwards.
  kivra_laufzeit::WacheEmpfaenger<kivra_ordner::Ordnerwahl> wahl;
  std::function<void(kivra_core::Nachricht)> sende;  // to the other participants; any thread
  Ereignissenke ereignisse;
  Rolle rolle = Rolle::Gast;
  // Whether the sessions hand offers and departures to the track. Always so: the track keeps what
  // comes before its service runs, since a member's offer is sent only once.
  std::atomic<bool> dienst_gestartet{true};

  std::shared_ptr<std::atomic<uint16_t>> eigene_id;
  kivra_net::Geraet geraet;
  std::mutex sperre;                                   // around dienst and vorgemerkt; short sections only
  std::shared_ptr<kivra_ordner::OrdnerDienst> dienst;  // set once, by the first successful start
  std::map<uint16_t, Vorgemerkt> vorgemerkt;

  std::shared_ptr<kivra_ordner::OrdnerDienst> hole_dienst() {
    std::lock_guard l(sperre);
    return dienst;
  }
};

// Must be called on a worker of the meeting's runtime; returns at once.
std::shared_ptr<Ordnerspur> starte_ordnerspur(kivra_net::Geraet geraet,
                                              std::shared_ptr<std::atomic<uint16_t>> eigene_id, Rolle rolle,
                                              std::function<void(kivra_core::Nachricht)> sende,
                                              Ereignissenke ereignisse,
                                              kivra_laufzeit::WacheEmpfaenger<kivra_ordner::Ordnerwahl> wahl);
// Stops the worker at its next check and shuts the store down; at once without a service.
// Leaves the blob protocol registered; the session closes the device afterwards.
void beende_ordnerspur(Ordnerspur& spur);
void merke_angebot(Ordnerspur& spur, uint16_t id, const std::string& name, const std::array<uint8_t, 32>& geraet,
                   const std::optional<std::array<uint8_t, 32>>& hash);
void entferne_mitglied(Ordnerspur& spur, uint16_t id);

}  // namespace kivra
