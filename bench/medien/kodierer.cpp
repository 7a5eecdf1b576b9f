// Encode time per picture at 1920 × 1080, 30/s, 6,000,000 bit/s, beside the x264 command with
// the same settings on the same pictures (its time includes start-up and reading the file).
#include <cstdio>
#include <fstream>

#include <kivra_win/kodierer.hpp>

#include "gemeinsam.hpp"

using namespace kivra_win;

int main() {
  constexpr uint32_t b = 1920, h = 1080;
  constexpr int anzahl = 150;
  std::vector<kivra_core::Nv12Bild> bilder;
  for (int i = 0; i < anzahl; ++i) bilder.push_back(bank::bild(b, h, i));

  auto [tx, rx] = kivra_laufzeit::schlange<Kodierergebnis>();
  auto k = erzeuge_kodierer({2.0, b, h, 30, 6'000'000}, std::move(tx));
  if (!k) {
    std::printf("Kodierer: %s\n", k.error().voll().c_str());
    return 1;
  }
  std::vector<double> zeiten;
  size_t bytes = 0;
  auto gesamt = bank::Uhr::now();
  for (int i = 0; i < anzahl; ++i) {
    auto t = bank::Uhr::now();
    (void)kodiere_bild(**k, bilder[i], static_cast<uint64_t>(i) * 33'333);
    zeiten.push_back(bank::ms_seit(t));
    while (auto e = rx.nimm()) {
      if (!*e || !**e) break;
      for (auto& n : (**e)->nalus) bytes += n.size() + 4;
    }
  }
  double unser_ms = bank::ms_seit(gesamt);

  {
    std::ofstream roh("/tmp/kivra-bank.nv12", std::ios::binary);
    for (auto& bild : bilder) {
      roh.write(reinterpret_cast<const char*>(bild.y.data()), static_cast<long>(bild.y.size()));
      roh.write(reinterpret_cast<const char*>(bild.uv.data()), static_cast<long>(bild.uv.size()));
    }
  }
  double x264_ms = bank::zeit_befehl(
      "x264 --quiet --preset veryfast --tune zerolatency --profile main --bframes 0 --keyint 60 --min-keyint 60 "
      "--no-scenecut --bitrate 6000 --vbv-maxrate 6000 --vbv-bufsize 3000 --input-csp nv12 --input-res 1920x1080 "
      "--fps 30 --demuxer raw -o /tmp/kivra-bank-x264.264 /tmp/kivra-bank.nv12 2>/dev/null");

  std::printf("Kodieren 1920x1080 @ 6 Mbit/s, %d Bilder\n", anzahl);
  std::printf("  Kodierer: Median %.2f ms, p95 %.2f ms, gesamt %.1f ms (%.2f ms/Bild), %.2f Mbit/s\n", bank::median(zeiten),
              bank::p95(zeiten), unser_ms, unser_ms / anzahl, bytes * 8.0 / (anzahl / 30.0) / 1e6);
  if (x264_ms > 0)
    std::printf("  x264-Befehl: gesamt %.1f ms (%.2f ms/Bild); Verhältnis Kodierer/x264 %.2f\n", x264_ms,
                x264_ms / anzahl, unser_ms / x264_ms);
  else
    std::printf("  x264-Befehl fehlt oder scheiterte\n");
  std::remove("/tmp/kivra-bank.nv12");
  std::remove("/tmp/kivra-bank-x264.264");
  return 0;
}
