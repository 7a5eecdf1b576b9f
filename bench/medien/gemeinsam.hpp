#pragma once
// Shared by the media benchmarks: screen-like test pictures, timing, running a command.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <kivra_core/bild.hpp>

namespace bank {

using Uhr = std::chrono::steady_clock;

// A desktop-like picture: flat panels, text-like stripes, and a window that moves each picture.
inline kivra_core::Nv12Bild bild(uint32_t b, uint32_t h, int n) {
  std::vector<uint8_t> bgra(static_cast<size_t>(b) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < b; ++x) {
      uint8_t* p = &bgra[(static_cast<size_t>(y) * b + x) * 4];
      bool fenster = x >= static_cast<uint32_t>(200 + n * 6) % b && x < static_cast<uint32_t>(200 + n * 6) % b + 700 &&
                     y > 150 && y < 750;
      bool schrift = (y % 18) < 9 && ((x * 7 + y * 3) % 23) < 11;
      uint8_t g = fenster ? (schrift ? 30 : 245) : static_cast<uint8_t>(60 + (y * 80) / h);
      p[0] = fenster ? g : static_cast<uint8_t>(g + 40);
      p[1] = g;
      p[2] = fenster ? g : static_cast<uint8_t>(g / 2);
      p[3] = 255;
    }
  auto nv12 = kivra_core::erzeuge_nv12_bild(b, h);
  (void)kivra_core::bgra_zu_nv12(bgra, nv12);
  return nv12;
}

inline double ms_seit(Uhr::time_point t) { return std::chrono::duration<double, std::milli>(Uhr::now() - t).count(); }

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
inline double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

// Runs a shell command and returns its wall time in ms, or a negative value on failure.
inline double zeit_befehl(const std::string& befehl) {
  auto t = Uhr::now();
  int r = std::system(befehl.c_str());
  double ms = ms_seit(t);
  return r == 0 ? ms : -1;
}

// Runs a shell command, returns its wall time in ms (negative on failure) and what it printed.
inline double zeit_befehl(const std::string& befehl, std::string& ausgabe) {
  auto t = Uhr::now();
  FILE* f = popen(befehl.c_str(), "r");
  if (!f) return -1;
  char puffer[4096];
  size_t n;
  while ((n = std::fread(puffer, 1, sizeof puffer, f)) > 0) ausgabe.append(puffer, n);
  int r = pclose(f);
  double ms = ms_seit(t);
  return r == 0 ? ms : -1;
}

// The best of a few runs of a command (the machine is shared); negative when one fails.
inline double beste_zeit_befehl(const std::string& befehl, int laeufe = 3) {
  double best = -1;
  for (int i = 0; i < laeufe; ++i) {
    double t = zeit_befehl(befehl);
    if (t < 0) return -1;
    if (best < 0 || t < best) best = t;
  }
  return best;
}

// A command's time per picture without its start-up: the run over all n pictures less a run
// over the first picture alone, spread over the other n − 1 (best of three each). The input
// lies on tmpfs, so reading it costs what reading memory costs.
inline double ms_je_bild_ohne_start(const std::string& ganz, const std::string& eins, int n) {
  double t_n = beste_zeit_befehl(ganz), t_1 = beste_zeit_befehl(eins);
  if (t_n < 0 || t_1 < 0 || n < 2) return -1;
  return (t_n - t_1) / (n - 1);
}

}  // namespace bank
