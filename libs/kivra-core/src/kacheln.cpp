#include <kivra_core/kacheln.hpp>

#include <cmath>

namespace kivra_core {

// std::fmax/std::fmin, not std::max/std::min: they return the other operand for a NaN, so a NaN
// aspect ratio counts as 0.1 and a NaN position clamps to the lower bound.
namespace {

double begrenze(double v, double lo, double hi) { return std::fmin(std::fmax(v, lo), hi); }

void hoehen_fuer(Spaltenmass& m, std::span<const double> a) {
  m.hoehen.clear();
  for (double s : a) m.hoehen.push_back(m.breite / std::fmax(s, 0.1));
}

// The sum starts from −0.0, the neutral element of IEEE addition (0.0 would turn a sum of
// −0.0 values into +0.0).
double summe(const std::vector<double>& v) {
  double s = -0.0;
  for (double x : v) s += x;
  return s;
}

std::pair<double, double> grenzen(double w, double h, const Spaltenmass& m) {
  return {std::fmax(w - kachelrand - m.breite, kachelrand), std::fmax(h - kachelrand - m.gesamthoehe, kachelrand)};
}

}  // namespace

Spaltenmass miss_kachelspalte(double w, double h, std::span<const double> a) {
  Spaltenmass m;
  m.breite = std::fmin(std::fmax(w / 5, 120), 320);
  m.breite = std::fmin(m.breite, std::fmax(w - 2 * kachelrand, 48));
  if (a.empty()) return m;
  m.hoehen.reserve(a.size());
  double luecken = kachelabstand * static_cast<double>(a.size() - 1);
  hoehen_fuer(m, a);
  double s = summe(m.hoehen);
  if (s > 0 && luecken + s > h - 2 * kachelrand) {
    // The floor of 48 lets a very long column still overflow the area.
    m.breite = std::fmax(m.breite * std::fmax(h - 2 * kachelrand - luecken, 0) / s, 48);
    hoehen_fuer(m, a);
  }
  m.gesamthoehe = luecken + summe(m.hoehen);
  return m;
}

std::vector<Kachelrechteck> ordne_kacheln_an(double w, double h, std::span<const double> a, double rechts,
                                             double unten) {
  std::vector<Kachelrechteck> r;
  if (a.empty()) return r;
  Spaltenmass m = miss_kachelspalte(w, h, a);
  auto [rechts_max, oben_max] = grenzen(w, h, m);
  double x = w - begrenze(rechts, kachelrand, rechts_max) - m.breite;
  double y = begrenze(unten, kachelrand, oben_max);
  r.reserve(a.size());
  for (double hoehe : m.hoehen) {
    r.push_back({x, y, m.breite, hoehe});
    y += hoehe + kachelabstand;
  }
  return r;
}

std::pair<double, double> ziehe_kachelspalte(double rechts, double unten, double dx, double dy, double w, double h,
                                             std::span<const double> a) {
  Spaltenmass m = miss_kachelspalte(w, h, a);
  auto [rechts_max, oben_max] = grenzen(w, h, m);
  return {begrenze(rechts - dx, kachelrand, rechts_max), begrenze(unten + dy, kachelrand, oben_max)};
}

}  // namespace kivra_core
