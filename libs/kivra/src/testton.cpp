/*
 * Feeds a generated sine tone into wirt_ as input and measures which frequencies come back in its
 * output. A thread started by the constructor runs pumpe, which moves one 20 ms block each way per
 * step and keeps the last second of output in a ring. pegel copies that ring under sperre_ and
 * computes the power at the configured frequencies; setze_ton changes the tone while the thread
 * runs.
 */
#include "testton.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>

#include <kivra_laufzeit/faden.hpp>

namespace kivra {

namespace {

constexpr size_t rate_hz = 48'000;
constexpr size_t schritt_werte = 960;  // 20 ms
constexpr auto schritt = std::chrono::milliseconds(20);

// Goertzel over whole seconds: integer frequencies fall exactly on a bin.
double goertzel_leistung(const std::vector<float>& werte, int frequenz_hz) {
  if (werte.empty()) return 0.0;
  const double w = 2.0 * std::numbers::pi * frequenz_hz / static_cast<double>(rate_hz);
  const double k = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float x : werte) {
    double s = x + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double betrag2 = s1 * s1 + s2 * s2 - k * s1 * s2;
  const double n = static_cast<double>(werte.size());
  // Scaled to mean square: a sine of amplitude 0.5 on a bin gives 0.5² / 2 = 0.125, whatever the
  // window's length.
  return 2.0 * betrag2 / (n * n);
}

}  // namespace

Testton::Testton(std::vector<int> messfrequenzen_hz, int ton_hz, float amplitude)
    : frequenzen_(std::move(messfrequenzen_hz)), amplitude_(amplitude), ton_hz_(ton_hz), gehoert_(rate_hz, 0.0f) {
  wirt_.eingabe = kivra_win::Geraeteangaben{};
  wirt_.ausgabe = kivra_win::Geraeteangaben{};
  faden_ = std::thread([this] { pumpe(); });
}

Testton::~Testton() {
  halt_.store(true);
  faden_.join();
}

void Testton::setze_ton(int ton_hz) { ton_hz_.store(ton_hz); }

std::map<int, double> Testton::pegel() const {
  std::vector<float> werte;
  {
    // Only the copy holds the lock, so the analysis does not stall pumpe.
    std::lock_guard l(sperre_);
    werte.reserve(gefuellt_);
    // Oldest first, so the sum runs in playing order.
    for (size_t i = 0; i < gefuellt_; ++i)
      werte.push_back(gehoert_[(schreibstelle_ + gehoert_.size() - gefuellt_ + i) % gehoert_.size()]);
  }
  std::map<int, double> ergebnis;
  for (int f : frequenzen_) ergebnis[f] = goertzel_leistung(werte, f);
  return ergebnis;
}

void Testton::pumpe() {
  kivra_laufzeit::benenne_faden("kivra-testton");
  std::array<float, schritt_werte> ein{};
  std::array<float, schritt_werte> aus{};
  double phase = 0.0;
  auto naechster = std::chrono::steady_clock::now();
  while (!halt_.load()) {
    const int hz = ton_hz_.load();
    const double schrittweite = 2.0 * std::numbers::pi * hz / static_cast<double>(rate_hz);
    for (auto& x : ein) {
      x = hz > 0 ? amplitude_ * static_cast<float>(std::sin(phase)) : 0.0f;
      // The phase carries over between blocks, so the wave has no jump at their borders or when
      // the pitch changes; 1000 Hz advances it by 2π/48 per sample.
      phase = std::fmod(phase + schrittweite, 2.0 * std::numbers::pi);
    }
    eingabe_offen_.store(wirt_.pumpe_eingabe(ein));
    aus.fill(0.0f);
    ausgabe_offen_.store(wirt_.pumpe_ausgabe(aus));
    {
      std::lock_guard l(sperre_);
      for (float x : aus) {
        gehoert_[schreibstelle_] = x;
        schreibstelle_ = (schreibstelle_ + 1) % gehoert_.size();
      }
      gefuellt_ = std::min(gehoert_.size(), gefuellt_ + aus.size());
    }
    schritte_.fetch_add(1);
    // Counted from the previous deadline, not from now, so the time spent working does not add up
    // as drift.
    naechster += schritt;
    const auto jetzt = std::chrono::steady_clock::now();
    // A thread that fell far behind (a loaded machine) starts its clock afresh instead of racing.
    if (naechster < jetzt - 10 * schritt) naechster = jetzt;
    std::this_thread::sleep_until(naechster);
  }
}

}  // namespace kivra
