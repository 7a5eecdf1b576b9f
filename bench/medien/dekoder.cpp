// Decode time per picture into display pixels beside ffmpeg doing the same (decode with one
// thread, then convert to RGBA) on the same stream of our encoder at the screen's settings.
// Like with like: our time leaves out the first unit (the decoder's set-up); ffmpeg reads the
// stream from tmpfs, and its time per picture is its run over all pictures less its run over the
// first alone, spread over the rest. Its own `-benchmark` real time is printed beside it.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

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
    for (auto e = rx.nimm(); e.hat_wert() && *e; e = rx.nimm()) einheiten.push_back(std::move(**e));
  }
  const std::string strom_pfad = "/dev/shm/kivra-bank-dek-" + std::to_string(getpid()) + ".264";
  {
    std::ofstream strom(strom_pfad, std::ios::binary);
    for (auto& e : einheiten) {
      auto b = kivra_core::verbinde_annexb(e.nalus);
      strom.write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
    }
  }
  // Three passes with a fresh decoder each, as the anchor's best of three; the best pass counts.
  std::vector<double> zeiten;
  double unser_ms = -1;
  for (int lauf = 0; lauf < 3; ++lauf) {
    Dekoder d;
    std::vector<double> z;
    auto gesamt = bank::Uhr::now();
    for (auto& e : einheiten) {
      std::shared_ptr<const BgraBild> bild;
      auto t = bank::Uhr::now();
      auto r = d.dekodiere(e, bild);
      z.push_back(bank::ms_seit(t));
      if (!r || !bild) {
        std::printf("Einheit ohne Bild\n");
        return 1;
      }
    }
    const double ms = bank::ms_seit(gesamt) - z.front();
    if (unser_ms < 0 || ms < unser_ms) {
      unser_ms = ms;
      zeiten = z;
    }
  }
  const std::string ffmpeg = "ffmpeg -nostdin -loglevel error -threads 1 -f h264 -i " + strom_pfad;
  size_t n = einheiten.size();
  const double ffmpeg_je_bild =
      bank::ms_je_bild_ohne_start(ffmpeg + " -pix_fmt rgba -f null - 2>/dev/null",
                                  ffmpeg + " -frames:v 1 -pix_fmt rgba -f null - 2>/dev/null", static_cast<int>(n));
  std::string bericht;
  double rtime = 0;
  std::string mit_bericht = ffmpeg;
  mit_bericht.replace(mit_bericht.find("-loglevel error"), 15, "-loglevel info");
  if (bank::zeit_befehl(mit_bericht + " -benchmark -pix_fmt rgba -f null - 2>&1", bericht) > 0)
    if (auto p = bericht.find("rtime="); p != std::string::npos) rtime = std::atof(bericht.c_str() + p + 6) * 1000.0;
  const double nur_dekoder =
      ffmpeg_je_bild > 0
          ? bank::ms_je_bild_ohne_start(ffmpeg + " -f null - 2>/dev/null",
                                        ffmpeg + " -frames:v 1 -f null - 2>/dev/null", static_cast<int>(n))
          : -1;
  const double unser_je_bild = unser_ms / static_cast<double>(n - 1);
  std::printf("Dekodieren 1920x1080, %zu Bilder\n", n);
  std::printf(
      "  Dekoder mit NV12→RGBA (bester von 3 Läufen): Median %.2f ms, p95 %.2f ms, ohne die erste Einheit %.2f "
      "ms/Bild\n",
      bank::median(zeiten), bank::p95(zeiten), unser_je_bild);
  if (ffmpeg_je_bild > 0) {
    std::printf(
        "  ffmpeg -threads 1 -pix_fmt rgba ohne Start (Lauf über %zu Bilder − Lauf über 1, tmpfs): %.2f ms/Bild; "
        "Verhältnis ffmpeg/Dekoder %.2f\n",
        n, ffmpeg_je_bild, ffmpeg_je_bild / unser_je_bild);
    std::printf("  davon Dekodieren allein (ohne -pix_fmt rgba): %.2f ms/Bild\n", nur_dekoder);
  } else {
    std::printf("  ffmpeg fehlt oder scheiterte\n");
  }
  if (rtime > 0)
    std::printf("  ffmpeg -benchmark rtime (ohne Prozessstart, mit Öffnen): %.1f ms = %.2f ms/Bild\n", rtime,
                rtime / n);
  std::remove(strom_pfad.c_str());
  return 0;
}
