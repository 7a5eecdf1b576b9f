#include "ratenregler.hpp"

#include <algorithm>

namespace kivra {

uint32_t Ratenregler::schritt(const std::vector<Gastpfad>& gaeste, Uhr::time_point jetzt) {
  // One round trip's worth is in flight on any working path; what is held beyond it waits.
  double laengste_s = 0;
  for (const auto& g : gaeste)
    laengste_s = std::max(laengste_s, double(g.gepuffert_bytes) * 8 / double(rate_) - double(g.rtt_us) / 1e6);
  const uint32_t boden = std::min(boden_bit_s, decke_);
  if (laengste_s > stau_s) {
    rate_ = std::max(boden, uint32_t(double(rate_) * 0.75));
    letzte_senkung_ = jetzt;
    return rate_;
  }
  const bool ruhig = laengste_s < frei_s;
  const bool erholt = !letzte_senkung_ || jetzt - *letzte_senkung_ >= erholung;
  const bool abstand = !letzter_anstieg_ || jetzt - *letzter_anstieg_ >= anstieg_abstand;
  if (ruhig && erholt && abstand && rate_ < decke_) {
    rate_ = uint32_t(std::min<double>(decke_, double(rate_) * 1.15 + 50'000));
    letzter_anstieg_ = jetzt;
  }
  return rate_;
}

}  // namespace kivra
