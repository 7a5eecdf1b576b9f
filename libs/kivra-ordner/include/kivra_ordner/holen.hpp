#pragma once
// Bringing one piece of content into the own blob store from other members, with a time limit.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <kivra_laufzeit/wecker.hpp>
#include <kivra_ordner/dienst.hpp>

namespace kivra_ordner {

struct Holauftrag {
  std::vector<GeraeteId> geraete;  // devices that may provide it
  std::shared_ptr<OrdnerDienst> dienst;
  uint8_t format = 0;  // 0 single blob, 1 hash sequence with its blobs
  kivra_blobs::Hash hash{};
  // A member decides what it offers, not how much we store: nothing above the scan's own limit.
  uint64_t hoechstens = MAX_GROESSE;
};

inline constexpr std::chrono::seconds holfrist{600};

kivra_laufzeit::Aufgabe<Ergebnis<void>> beschaffe_blob(Holauftrag auftrag,
                                                       std::chrono::steady_clock::duration frist = holfrist);

// beschaffe_blob, but given up as soon as none of the devices belongs to a member any more: a
// member that left must not keep the worker waiting for the whole time limit.
// Error then: "Mitglied ist nicht mehr da".
kivra_laufzeit::Aufgabe<Ergebnis<void>> beschaffe_von_mitgliedern(Holauftrag auftrag,
                                                                  std::chrono::steady_clock::duration frist = holfrist);

// Brings in at once what it can of many contents, asking per content the device it is listed
// under, in GetMany requests (up to `gleichzeitig` at once); the fetches that follow find these in
// the store, and what did not come this way is left to them. Reports nothing; gives up on a device
// whose member left, and after `frist`.
kivra_laufzeit::Aufgabe<void> hole_vorab(std::shared_ptr<OrdnerDienst> dienst,
                                         std::map<GeraeteId, std::vector<Inhaltshash>> je_geraet, size_t gleichzeitig,
                                         std::chrono::steady_clock::duration frist = holfrist);

}  // namespace kivra_ordner
