#include <kivra_ton/rahmenpuffer.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace kivra_ton {

namespace {
// Real devices run at 8 to 768 kHz. Far below, one input block would yield an endless run of
// output samples; the bounds keep the work per block finite.
constexpr double kKleinsteRate = 1'000.0;
constexpr double kGroessteRate = 1'000'000.0;
}  // namespace

Rahmenpuffer::Rahmenpuffer(double eingangsrate) : eingangsrate_(eingangsrate) { werte_.reserve(2 * rahmen_werte); }

kivra_laufzeit::Ergebnis<Rahmenpuffer> erzeuge_rahmenpuffer(double eingangsrate) {
  if (!std::isfinite(eingangsrate) || eingangsrate < kKleinsteRate || eingangsrate > kGroessteRate)
    return kivra_laufzeit::fehler(
        fmt::format("Eingangsrate {} Hz wird nicht unterstützt (erlaubt sind 1000 bis 1000000 Hz)", eingangsrate));
  return Rahmenpuffer(eingangsrate);
}

std::vector<Tonrahmen> fuelle_rahmenpuffer(Rahmenpuffer& p, std::span<const float> x) {
  const size_t n = x.size();
  if (n > 0) {
    if (p.eingangsrate_ == ausgaberate) {
      p.werte_.insert(p.werte_.end(), x.begin(), x.end());
    } else {
      const double schritt = p.eingangsrate_ / ausgaberate;
      double b = p.position_;
      for (;;) {
        float wert;
        if (b < 0) {
          // Between the previous block's last sample and this block's first.
          wert = float(b + 1) * (x[0] - p.letzter_wert_) + p.letzter_wert_;
        } else {
          const double ganz = std::floor(b);
          if (ganz >= double(n)) break;
          const size_t i = size_t(ganz);
          const float f = float(b - ganz);
          if (i + 1 < n) wert = x[i] + (x[i + 1] - x[i]) * f;
          else if (f == 0.0f) wert = x[n - 1];
          else break;
        }
        p.werte_.push_back(wert);
        b += schritt;
      }
      p.position_ = b - double(n);
    }
    p.letzter_wert_ = x[n - 1];
  }
  std::vector<Tonrahmen> rahmen(p.werte_.size() / rahmen_werte);
  for (size_t r = 0; r < rahmen.size(); ++r)
    std::copy_n(p.werte_.begin() + r * rahmen_werte, rahmen_werte, rahmen[r].begin());
  p.werte_.erase(p.werte_.begin(), p.werte_.begin() + rahmen.size() * rahmen_werte);
  return rahmen;
}

}  // namespace kivra_ton
