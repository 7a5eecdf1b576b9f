#pragma once
// The worker of the folder service: a sync round every 3 s or when woken. A round scans the
// folder, publishes it as a collection when it changed, reads the members' new collections and
// applies them.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <kivra_laufzeit/stoppsignal.hpp>
#include <kivra_laufzeit/wecker.hpp>
#include <kivra_ordner/dienst.hpp>

namespace kivra_ordner {

inline constexpr size_t MAX_SAMMLUNG = 20000;
inline constexpr std::chrono::seconds rundenpause{3};

// The first hash (when present) followed by the list, 32 bytes each, nothing else.
std::vector<uint8_t> baue_hashfolge(const std::optional<Inhaltshash>& erste, std::span<const Inhaltshash> liste);

// How much a member's collection may make us fetch before we know its content: the root holds
// at most the names blob's hash and one hash per entry; a name is at most 1024 bytes long.
uint64_t hoechste_wurzel();
uint64_t hoechste_namensliste(uint64_t eintraege);

enum class Anlass { Zeit, Geweckt };
kivra_laufzeit::Aufgabe<Anlass> warte_auf_runde(kivra_laufzeit::Stoppsignal wecker,
                                                std::chrono::steady_clock::duration pause = rundenpause);

struct Eingelesen {
  Fundliste neu;
  std::vector<kivra_blobs::Marke> marken;
  bool unveraendert = false;
};

// Hashes what is new or changed since `frueher` (same size and time: the earlier hash stays). A
// file that cannot be opened (or vanished) is left out with a warning: one unreadable file must
// not keep the rest of the folder from being shared. A file whose size or time differs after the
// read from the scan's keeps its earlier entry (or none) until the next round.
Ergebnis<Eingelesen> lies_ein(kivra_blobs::Ablage& ablage, Fundliste liste, const Fundliste& frueher);

// One round; errors carry German context texts.
kivra_laufzeit::Aufgabe<Ergebnis<void>> gleiche_ordner_ab(std::shared_ptr<OrdnerDienst> dienst);

// The worker task; returns when the service is gone or `beendet` is set. Holds the service only
// during a round.
kivra_laufzeit::Aufgabe<void> synchronisiere(std::weak_ptr<OrdnerDienst> dienst,
                                             std::chrono::steady_clock::duration pause = rundenpause);

}  // namespace kivra_ordner
