/*
 * Buffers numbered packets and hands them out in order, one result per call: a packet, a loss, or
 * a request to wait. Arrivals update a smoothed jitter value, which sets the depth that must be
 * reached before playout starts and to which a backlog is trimmed. Both paths share the next
 * expected number, which decides whether an arrival is late.
 */
#include <kivra_core/jitterpuffer.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kivra_core {

uint32_t Jitterpuffer::zieltiefe() const {
  // Covers three times the jitter in whole packets, plus one. Jitter of half a packet gives 1.5,
  // rounded up to 2, so 3 before clamping.
  const double pakete = std::ceil(jitter_ * 3.0 / double(paket_us));
  const uint32_t t = (pakete > 0.0 ? uint32_t(std::min(pakete, 1e6)) : 0) + 1;
  return std::clamp(t, tiefe_min, tiefe_max);
}

void Jitterpuffer::lege_paket_ab(uint32_t folge, std::span<const uint8_t> paket, uint64_t ankunft_us) {
  if (gestartet_ && folge < naechste_) {
    if (naechste_ - folge <= fenster) {
      ++spaet_;
      return;
    }
    // Far behind: the sender restarted its numbering (or its counter wrapped).
    pakete_.clear();
    // Forgetting the last arrival keeps the jump in numbering out of the jitter estimate.
    letzte_.reset();
    gestartet_ = false;
    jitter_ = 0.0;
    fehlend_in_folge_ = 0;
  }
  if (letzte_ && folge != letzte_->folge) {
    const int64_t abstand = int64_t(folge) - int64_t(letzte_->folge);
    if (std::llabs(abstand) <= fenster) {
      // Deviation from the expected spacing; the signed distance also handles reordered packets.
      // Arriving 3200 µs off moves a jitter of 0 to 200, if the cap allows it.
      const int64_t d = (int64_t(ankunft_us) - int64_t(letzte_->ankunft)) - abstand * int64_t(paket_us);
      const double betrag = double(std::min<uint64_t>(uint64_t(std::llabs(d)), jitter_grenze_us));
      jitter_ += (betrag - jitter_) / 16.0;
    }
  }
  letzte_ = Letzte{folge, ankunft_us};
  if (pakete_.contains(folge)) return;  // a duplicate: the first copy stays
  pakete_.emplace(folge, std::vector<uint8_t>(paket.begin(), paket.end()));
  if (pakete_.size() > pakete_max) {
    // The next pop would trim the oldest anyway; do it now so memory stays bounded.
    pakete_.erase(pakete_.begin());
    ++ueberlauf_;
  }
}

Entnahme Jitterpuffer::entnimm_paket() {
  for (;;) {
    const uint32_t t = zieltiefe();
    if (!gestartet_) {
      if (pakete_.size() < t) return {Entnahme::Art::Warten, {}};
      naechste_ = pakete_.begin()->first;
      gestartet_ = true;
      continue;
    }
    // The margin of 3 avoids trimming on small swings: with t = 2, five packets stay, while six
    // are cut to two.
    if (pakete_.size() > t + 3) {
      while (pakete_.size() > t) {
        pakete_.erase(pakete_.begin());
        ++ueberlauf_;
      }
      naechste_ = pakete_.begin()->first;
      continue;
    }
    if (auto it = pakete_.find(naechste_); it != pakete_.end()) {
      Entnahme e{Entnahme::Art::Paket, std::move(it->second)};
      pakete_.erase(it);
      ++naechste_;
      fehlend_in_folge_ = 0;
      return e;
    }
    if (pakete_.empty()) {
      if (fehlend_in_folge_ < fehlend_grenze) {
        ++fehlend_in_folge_;
        // The number advances although nothing is queued, so the missing packet counts as late if
        // it still arrives.
        ++naechste_;
        return {Entnahme::Art::Verloren, {}};
      }
      // After too many misses in a row, playout stops and the buffer fills to the target depth
      // again.
      gestartet_ = false;
      fehlend_in_folge_ = 0;
      return {Entnahme::Art::Warten, {}};
    }
    const uint32_t c = pakete_.begin()->first;
    // Only a wrapped `naechste` can pass the queue; treat it like a jump.
    if (c < naechste_ || c - naechste_ > fenster) {
      naechste_ = c;
      continue;
    }
    // A later packet is queued, so this number is a gap; each call reports one missing packet
    // until the gap is crossed.
    ++fehlend_in_folge_;
    ++verloren_;
    ++naechste_;
    return {Entnahme::Art::Verloren, {}};
  }
}

}  // namespace kivra_core
