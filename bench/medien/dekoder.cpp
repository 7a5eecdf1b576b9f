// Decode time per picture (into display pixels) beside `ffmpeg -f null` on the same stream,
// both with one decoder thread, on a stream of our encoder at the screen's settings.
#include <cstdio>
#include <fstream>
#include <iterator>

#include <kivra_core/h264.hpp>
#include <kivra_win/dekoder.hpp>
#include <kivra_win/kodierer.hpp>

#include "gemeinsam.hpp"

using namespace kivra_win;

int main() {
  // The stream of the encoder at the screen's settings, unit by unit, and as a file for ffmpeg.
  constexpr int anzahl = 150;
  auto [tx, rx] = kivra_laufzeit::schlange<Kodierergebnis>();
  auto k = erzeuge_kodierer({2.0, 1920, 1080, 30, 6'000'000}, std::move(tx));
  if (!k) return 1;
  std::vector<kivra_core::Einheit> einheiten;
  for (int i = 0; i < anzahl; ++i) {
    (void)kodiere_bild(**k, bank::bild(1920, 1080, i), static_cast<uint64_t>(i) * 33'333);
    while (auto e = rx.nimm()) {
      if (!*e || !**e) break;
      einheiten.push_back(std::move(***e));
    }
  }
  {
    std::ofstream strom("/tmp/kivra-bank-dek.264", std::ios::binary);
    for (auto& e : einheiten) {
      auto b = kivra_core::verbinde_annexb(e.nalus);
      strom.write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
    }
  }
  Dekoder d;
  std::vector<double> zeiten;
  auto gesamt = bank::Uhr::now();
  for (auto& e : einheiten) {
    std::shared_ptr<const BgraBild> bild;
    auto t = bank::Uhr::now();
    auto r = d.dekodiere(e, bild);
    zeiten.push_back(bank::ms_seit(t));
    if (!r || !bild) {
      std::printf("Einheit ohne Bild\n");
      return 1;
    }
  }
  double unser_ms = bank::ms_seit(gesamt);
  double ffmpeg_ms = bank::zeit_befehl(
      "ffmpeg -nostdin -loglevel error -threads 1 -f h264 -i /tmp/kivra-bank-dek.264 -f null - 2>/dev/null");
  size_t n = einheiten.size();
  std::printf("Dekodieren 1920x1080, %zu Bilder\n", n);
  std::printf("  Dekoder (mit NV12→RGBA): Median %.2f ms, p95 %.2f ms, gesamt %.1f ms (%.2f ms/Bild)\n",
              bank::median(zeiten), bank::p95(zeiten), unser_ms, unser_ms / n);
  if (ffmpeg_ms > 0)
    std::printf("  ffmpeg -f null -threads 1: gesamt %.1f ms (%.2f ms/Bild); Verhältnis Dekoder/ffmpeg %.2f\n", ffmpeg_ms,
                ffmpeg_ms / n, unser_ms / ffmpeg_ms);
  std::remove("/tmp/kivra-bank-dek.264");
  return 0;
}
