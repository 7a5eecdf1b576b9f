#pragma once
// The participants of a meeting by u16 id (0 is the host). The host's table hands out ids from 1
// to 65,534 and never twice; a guest's mirror changes only by applying the host's messages.
// No lock of its own: the sessions hold it behind theirs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kivra_core/nachricht.hpp>

namespace kivra_core {

struct Teilnehmereintrag {
  std::string name;
  bool kamera = false;
  bool mikro = false;
  bool operator==(const Teilnehmereintrag&) const = default;
};

class Teilnehmerliste {
 public:
  // A guest's mirror: no entries, naechste_id 0, so it never hands out ids.
  Teilnehmerliste() = default;

  // Nothing when the ids are used up (the host then refuses with "Raum ist voll").
  std::optional<uint16_t> nimm_teilnehmer_auf(std::string_view name);
  // Gegangen {id} when the id was present.
  std::optional<Nachricht> entferne_teilnehmer(uint16_t id);
  // Teilnehmer {id, kamera, mikro, name} when the id is present and a switch changed.
  std::optional<Nachricht> setze_schalter(uint16_t id, bool kamera, bool mikro);
  // Valid until the table next changes.
  const Teilnehmereintrag* finde_teilnehmer(uint16_t id) const;
  // One Teilnehmer per entry, in ascending id order.
  std::vector<Nachricht> durchlaufe_teilnehmer() const;
  // For the mirror: Teilnehmer inserts or replaces, Gegangen removes (true for both, also for
  // an absent id); every other message returns false and changes nothing.
  bool wende_nachricht_an(const Nachricht& nachricht);

  uint16_t naechste_id() const { return naechste_id_; }
  size_t anzahl() const { return eintraege_.size(); }

 private:
  friend Teilnehmerliste neue_teilnehmerliste(std::string_view name);

  std::map<uint16_t, Teilnehmereintrag> eintraege_;
  uint16_t naechste_id_ = 0;
};

// The host's table: id 0 = the host with both switches off, naechste_id 1.
Teilnehmerliste neue_teilnehmerliste(std::string_view name);

}  // namespace kivra_core
