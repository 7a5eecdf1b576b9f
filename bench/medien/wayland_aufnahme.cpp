// Screen capture at 1920 × 1080 on both Linux paths in one run: X11 on a private Xvfb and Wayland
// on a headless sway through the desktop portal and PipeWire (the program runs itself inside
// scripts/wayland-sitzung). Per path: the time from a change on the screen to the changed picture
// on the stage (capture → encoder → decoder → stage), and the CPU time of this process per second
// while the screen changes faster than 30 times a second and 30 pictures a second go out.
// On Wayland the change is a background colour sent to a full-screen foot terminal (OSC 11);
// on X11 a fill of the root window. --laut names each change the stage missed; --nur-x11 measures
// X11 alone, without starting a Wayland desktop.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_win/aufnahme.hpp>
#include <kivra_win/buehne.hpp>
#include <kivra_win/dienste.hpp>
#include <kivra_win/kodierer.hpp>

#include <kivra_testhilfe/maler.hpp>
#include <kivra_testhilfe/xvfb.hpp>
#include "gemeinsam.hpp"

using namespace kivra_win;

namespace {

bool laut = false;

double cpu_s() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Ergebnis {
  std::vector<double> latenz;
  double cpu_je_s = 0;
  double bilder_je_s = 0;
};

// `male(rgb)` changes the whole screen to one colour and returns once the change is handed over.
Ergebnis miss(const std::function<void(uint32_t)>& male) {
  Ergebnis e;
  male(0x000000);
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = starte_bildschirmaufnahme({1920, 1200, 30}, std::move(tx));
  if (!a) {
    std::printf("  Aufnahme startet nicht: %s\n", a.error().voll().c_str());
    return e;
  }
  auto [ktx, krx] = kivra_laufzeit::schlange<Kodierergebnis>();
  auto k = erzeuge_kodierer({2.0, (*a)->breite(), (*a)->hoehe(), 30, 6'000'000}, std::move(ktx));
  auto buehne = neue_buehne();
  if (!k) return e;
  // The stage's probe: a pixel a quarter into the newest stage picture (R, G, B, A), away from the
  // X server's pointer in the middle.
  uint64_t zuletzt = 0;
  int letzt[3] = {0, 0, 0};
  int roh = 0, einheiten = 0;
  auto pumpe = [&](uint32_t soll, bank::Uhr::time_point bis) {
    while (bank::Uhr::now() < bis) {
      auto r = rx.empfange_hoechstens(std::chrono::milliseconds(20));
      if (r.hat_wert()) {
        ++roh;
        (void)kodiere_bild(**k, *r->bild, r->zeit_us);
        for (auto u = krx.nimm(); u.hat_wert() && *u; u = krx.nimm()) {
          ++einheiten;
          (void)dekodiere_bildschirm(*buehne, **u);
        }
      }
      if (auto b = neues_bild(buehne->bildschirm, zuletzt)) {
        size_t i = (static_cast<size_t>(b->hoehe / 4) * b->breite + b->breite / 4) * 4;
        for (int j = 0; j < 3; ++j) letzt[j] = b->pixel[i + j];
        int dr = std::abs(b->pixel[i] - int(soll >> 16 & 255)), dg = std::abs(b->pixel[i + 1] - int(soll >> 8 & 255)),
            db = std::abs(b->pixel[i + 2] - int(soll & 255));
        if (dr < 40 && dg < 40 && db < 40) return true;
      }
    }
    return false;
  };
  pumpe(0x000000, bank::Uhr::now() + std::chrono::seconds(3));
  const uint32_t farben[] = {0xE02020, 0x20C040, 0x2040E0, 0xF0F0F0, 0x000000};
  for (int i = 0; i < 20; ++i) {
    uint32_t f = farben[i % 5];
    pumpe(0xFFFFFFFF, bank::Uhr::now() + std::chrono::milliseconds(300));  // let the stage settle
    auto t0 = bank::Uhr::now();
    male(f);
    if (pumpe(f, t0 + std::chrono::seconds(3))) e.latenz.push_back(bank::ms_seit(t0));
    else if (laut)
      std::printf("  %06x nicht gesehen, Bühne zeigt %d,%d,%d (%d Bilder, %d Einheiten)\n", f, letzt[0], letzt[1],
                  letzt[2], roh, einheiten);
  }
  // CPU at 30 pictures a second: the screen changes every 10 ms, pictures are taken and dropped.
  std::atomic<bool> halt{false};
  std::thread maler([&] {
    for (uint32_t i = 0; !halt; ++i) {
      male(i % 2 ? 0x303030 : 0x606060);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  while (rx.nimm().hat_wert()) {
  }
  int bilder = 0;
  double c0 = cpu_s();
  auto t0 = bank::Uhr::now();
  while (bank::Uhr::now() - t0 < std::chrono::seconds(5))
    if (rx.empfange_hoechstens(std::chrono::milliseconds(100)).hat_wert()) ++bilder;
  double s = bank::ms_seit(t0) / 1000;
  e.cpu_je_s = (cpu_s() - c0) / s;
  e.bilder_je_s = bilder / s;
  halt = true;
  maler.join();
  return e;
}

void zeige(const char* name, const Ergebnis& e) {
  std::printf(
      "%-28s Änderung→Bühne Median %6.1f ms, p95 %6.1f ms (%zu/20 gesehen) | CPU %5.1f %% eines Kerns bei %4.1f "
      "Bildern/s\n",
      name, bank::median(e.latenz), bank::p95(e.latenz), e.latenz.size(), e.cpu_je_s * 100, e.bilder_je_s);
}

}  // namespace

int main(int argc, char** argv) {
  bool nur_x11 = false;
  for (int i = 1; i < argc; ++i) {
    laut |= std::string(argv[i]) == "--laut";
    nur_x11 |= std::string(argv[i]) == "--nur-x11";
  }
  if (!std::getenv("KIVRA_WL_NEUSTART") && !nur_x11) {
    char selbst[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", selbst, sizeof selbst - 1);
    if (n <= 0) return 1;
    selbst[n] = 0;
    std::vector<char*> a{const_cast<char*>(KIVRA_WAYLAND_SITZUNG), selbst};
    for (int i = 1; i < argc; ++i) a.push_back(argv[i]);
    a.push_back(nullptr);
    execv(KIVRA_WAYLAND_SITZUNG, a.data());
    return 1;
  }
  std::printf("Bildschirmaufnahme 1920x1080, X11 (Xvfb) neben Wayland (sway headless, Portal, PipeWire):\n");

  // X11 first, on a private Xvfb, with the Wayland session hidden from the capture.
  const std::string wayland = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
  std::vector<double> x11_latenz;
  double x11_cpu = 0;
  {
    kivra_testhilfe::Xvfb x;
    if (!kivra_testhilfe::Xvfb::vorhanden() || !x.starte("1920x1080x24")) {
      std::printf("Xvfb fehlt oder startet nicht\n");
      return 1;
    }
    setenv("DISPLAY", x.anzeige().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_SESSION_TYPE", "x11", 1);
    kivra_testhilfe::Maler maler(x.anzeige());
    std::mutex sperre;
    auto x11 = miss([&](uint32_t rgb) {
      std::lock_guard l(sperre);
      maler.flaeche(rgb);
    });
    zeige("X11 (Xvfb, MIT-SHM)", x11);
    x11_latenz = x11.latenz;
    x11_cpu = x11.cpu_je_s;
  }

  if (wayland.empty()) return 0;
  setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  std::string fifo = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/kivra-farbe";
  mkfifo(fifo.c_str(), 0600);
  std::string befehl = "foot -o colors.background=000000 -o cursor.color=000000\\ 000000 -- sh -c 'exec cat " + fifo +
                       "' >/dev/null 2>&1 &";
  if (std::system(befehl.c_str()) != 0) return 1;
  int fd = open(fifo.c_str(), O_WRONLY);  // waits for the terminal's reader
  if (fd < 0) return 1;
  (void)!write(fd, "\033[?25l", 6);  // no cursor
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::mutex sperre;
  auto wl = miss([&](uint32_t rgb) {
    std::lock_guard l(sperre);
    auto s = fmt::format("\033]11;#{:06x}\007", rgb);
    (void)!write(fd, s.data(), s.size());
  });
  zeige("Wayland (Portal, PipeWire)", wl);
  close(fd);
  (void)std::system("swaymsg -q '[app_id=\"foot\"] kill'");
  if (!wl.latenz.empty() && !x11_latenz.empty() && x11_cpu > 0)
    std::printf("Wayland gegen X11 (Anker): Änderung→Bühne %.2fx, CPU je Sekunde %.2fx\n",
                bank::median(wl.latenz) / bank::median(x11_latenz), wl.cpu_je_s / x11_cpu);
  std::printf(
      "(Die Wayland-Zeit enthält das Neuzeichnen des Terminals und des Compositors; die CPU-Zeit ist die\n"
      " dieses Prozesses, ohne X-Server bzw. Compositor, Portal und PipeWire.)\n");
  return 0;
}
