// Encode time per picture at 1920 × 1080, 30/s, 6,000,000 bit/s, beside the x264 command with
// the same settings on the same pictures. Like with like: our time leaves out the encoder's
// set-up and its first picture; the command reads the pictures from tmpfs, and its time per
// picture is its run over all pictures less its run over the first one alone (start-up, library
// loading, opening and the first picture), spread over the rest. x264's own frame rate report
// (its encode loop, reading included) is printed beside it.
#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include <kivra_win/kodierer.hpp>

#include "gemeinsam.hpp"

using namespace kivra_win;

int main() {
  constexpr uint32_t b = 1920, h = 1080;
  constexpr int anzahl = 150;
  std::vector<kivra_core::Nv12Bild> bilder;
  for (int i = 0; i < anzahl; ++i) bilder.push_back(bank::bild(b, h, i));

  // Three passes with a fresh encoder each, as the anchor's best of three; the best pass counts.
  std::vector<double> zeiten;
  size_t bytes = 0;
  double unser_ms = -1;
  for (int lauf = 0; lauf < 3; ++lauf) {
    auto [tx, rx] = kivra_laufzeit::schlange<Kodierergebnis>();
    auto k = erzeuge_kodierer({2.0, b, h, 30, 6'000'000}, std::move(tx));
    if (!k) {
      std::printf("Kodierer: %s\n", k.error().voll().c_str());
      return 1;
    }
    std::vector<double> z;
    size_t by = 0;
    auto gesamt = bank::Uhr::now();
    for (int i = 0; i < anzahl; ++i) {
      auto t = bank::Uhr::now();
      (void)kodiere_bild(**k, bilder[i], static_cast<uint64_t>(i) * 33'333);
      z.push_back(bank::ms_seit(t));
      for (auto e = rx.nimm(); e.hat_wert() && *e; e = rx.nimm())
        for (auto& n : (*e)->nalus) by += n.size() + 4;
    }
    const double ms = bank::ms_seit(gesamt) - z.front();
    if (unser_ms < 0 || ms < unser_ms) {
      unser_ms = ms;
      zeiten = z;
      bytes = by;
    }
  }

  const std::string roh_pfad = "/dev/shm/kivra-bank-" + std::to_string(getpid()) + ".nv12";
  const std::string aus_pfad = "/dev/shm/kivra-bank-" + std::to_string(getpid()) + ".264";
  {
    std::ofstream roh(roh_pfad, std::ios::binary);
    for (auto& bild : bilder) {
      roh.write(reinterpret_cast<const char*>(bild.y.data()), static_cast<long>(bild.y.size()));
      roh.write(reinterpret_cast<const char*>(bild.uv.data()), static_cast<long>(bild.uv.size()));
    }
  }
  const std::string x264 =
      "x264 --preset veryfast --tune zerolatency --profile main --bframes 0 --keyint 60 --min-keyint 60 "
      "--no-scenecut --bitrate 6000 --vbv-maxrate 6000 --vbv-bufsize 3000 --input-csp nv12 --input-res 1920x1080 "
      "--fps 30 --demuxer raw -o " +
      aus_pfad + " " + roh_pfad;
  const double x264_je_bild =
      bank::ms_je_bild_ohne_start(x264 + " --quiet 2>/dev/null", x264 + " --quiet --frames 1 2>/dev/null", anzahl);
  std::string bericht;
  double x264_fps = 0;
  if (bank::zeit_befehl(x264 + " 2>&1", bericht) > 0)
    if (auto p = bericht.find("encoded "); p != std::string::npos)
      std::sscanf(bericht.c_str() + p, "encoded %*d frames, %lf fps", &x264_fps);

  // Ours without the first picture, as the anchor is.
  const double unser_je_bild = unser_ms / (anzahl - 1);
  std::printf("Kodieren 1920x1080 @ 6 Mbit/s, %d Bilder (veryfast, zerolatency, Threads wie x264 selbst wählt)\n",
              anzahl);
  std::printf(
      "  Kodierer (bester von 3 Läufen): Median %.2f ms, p95 %.2f ms, ohne das erste Bild %.2f ms/Bild, %.2f Mbit/s\n",
      bank::median(zeiten), bank::p95(zeiten), unser_je_bild, bytes * 8.0 / (anzahl / 30.0) / 1e6);
  if (x264_je_bild > 0)
    std::printf(
        "  x264-Befehl ohne Start (Lauf über %d Bilder − Lauf über 1, Eingabe auf tmpfs): %.2f ms/Bild; "
        "Verhältnis x264/Kodierer %.2f\n",
        anzahl, x264_je_bild, x264_je_bild / unser_je_bild);
  else std::printf("  x264-Befehl fehlt oder scheiterte\n");
  if (x264_fps > 0)
    std::printf("  x264s eigene Angabe: %.1f Bilder/s = %.2f ms/Bild; Verhältnis %.2f\n", x264_fps, 1000.0 / x264_fps,
                1000.0 / x264_fps / unser_je_bild);
  std::remove(roh_pfad.c_str());
  std::remove(aus_pfad.c_str());
  return 0;
}
