/*
 * Keeps the participants by id. Changes made through the methods return the message that announces
 * them, and wende_nachricht_an applies such messages to a list, so another copy can follow along.
 */
#include <kivra_core/teilnehmer.hpp>

namespace kivra_core {

namespace {
// The last id handed out; naechste_id then rests at 65,535 and admits no one.
constexpr uint16_t letzte_id = 0xFFFE;
}  // namespace

Teilnehmerliste neue_teilnehmerliste(std::string_view name) {
  Teilnehmerliste t;
  // Id 0 belongs to the name given here; newcomers are numbered from 1.
  t.eintraege_.emplace(0, Teilnehmereintrag{std::string(name), false, false});
  t.naechste_id_ = 1;
  return t;
}

std::optional<uint16_t> Teilnehmerliste::nimm_teilnehmer_auf(std::string_view name) {
  // After 65,534 the counter stops at 65,535 instead of wrapping. It does not go back when someone
  // leaves, so the ids it hands out do not repeat.
  if (naechste_id_ < 1 || naechste_id_ > letzte_id) return std::nullopt;
  uint16_t id = naechste_id_++;
  eintraege_.insert_or_assign(id, Teilnehmereintrag{std::string(name), false, false});
  return id;
}

std::optional<Nachricht> Teilnehmerliste::entferne_teilnehmer(uint16_t id) {
  if (eintraege_.erase(id) == 0) return std::nullopt;
  return Gegangen{id};
}

std::optional<Nachricht> Teilnehmerliste::setze_schalter(uint16_t id, bool kamera, bool mikro) {
  auto it = eintraege_.find(id);
  if (it == eintraege_.end()) return std::nullopt;
  auto& e = it->second;
  // No message for an unchanged state, so an empty result means either this or an unknown id.
  if (e.kamera == kamera && e.mikro == mikro) return std::nullopt;
  e.kamera = kamera;
  e.mikro = mikro;
  return Teilnehmer{id, kamera, mikro, e.name};
}

const Teilnehmereintrag* Teilnehmerliste::finde_teilnehmer(uint16_t id) const {
  auto it = eintraege_.find(id);
  return it == eintraege_.end() ? nullptr : &it->second;
}

std::vector<Nachricht> Teilnehmerliste::durchlaufe_teilnehmer() const {
  std::vector<Nachricht> liste;
  liste.reserve(eintraege_.size());
  for (const auto& [id, e] : eintraege_) liste.emplace_back(Teilnehmer{id, e.kamera, e.mikro, e.name});
  return liste;
}

// The result tells whether the message was of a kind handled here, not whether the list changed:
// Gegangen for an unknown id also gives true.
bool Teilnehmerliste::wende_nachricht_an(const Nachricht& nachricht) {
  if (auto* t = std::get_if<Teilnehmer>(&nachricht)) {
    eintraege_.insert_or_assign(t->id, Teilnehmereintrag{t->name, t->kamera, t->mikro});
    return true;
  }
  if (auto* g = std::get_if<Gegangen>(&nachricht)) {
    eintraege_.erase(g->id);
    return true;
  }
  return false;
}

}  // namespace kivra_core
