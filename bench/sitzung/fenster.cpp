// bench-sitzung: host screen to the window program's pixels (mode "fenster").
#include "gemeinsam.hpp"

namespace bench_sitzung {

// Reads single pixels of another display's screen.
class Leser {
 public:
  // On a failed connection `wurzel_` stays 0, which is what `bereit` tests. The connection object
  // must still be given back, so the destructor disconnects in either case.
  explicit Leser(const std::string& anzeige) : c_(xcb_connect(anzeige.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    wurzel_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Leser() { xcb_disconnect(c_); }
  bool bereit() const { return wurzel_ != 0; }
  // 0xRRGGBB of the pixel at (x, y), if the server answers.
  std::optional<uint32_t> pixel(int x, int y) {
    auto* a = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, wurzel_, int16_t(x), int16_t(y), 1, 1, ~0u), nullptr);
    if (!a) return std::nullopt;
    std::optional<uint32_t> farbe;
    if (xcb_get_image_data_length(a) >= 4) {
      const uint8_t* p = xcb_get_image_data(a);
      // The bytes are taken as blue, green, red, filler: 6b 5f ff 00 becomes 0xff5f6b.
      farbe = uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
    }
    std::free(a);
    return farbe;
  }
  // The start rows of runs of at least `mindestens` pixels of colour `ziel` in column x.
  std::vector<int> laeufe(int x, int hoehe, uint32_t ziel, int mindestens) {
    std::vector<int> starts;
    auto* a = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, wurzel_, int16_t(x), 0, 1, uint16_t(hoehe), ~0u), nullptr);
    if (!a) return starts;
    const uint8_t* p = xcb_get_image_data(a);
    // At width 1 a row is 4 bytes; a reply shorter than asked for limits the scan, so it stays
    // inside the data.
    const int n = std::min<int>(hoehe, xcb_get_image_data_length(a) / 4);
    int beginn = -1;
    // Goes one row past the end, where `gleich` is false, so a run touching the bottom is closed
    // too. With rows 100 to 149 matching, the run opens at 100 and closes at y 150 with length 50;
    // 100 is stored if `mindestens` is 50 or less.
    for (int y = 0; y <= n; ++y) {
      const bool gleich = y < n && std::abs(int(p[4 * y + 2]) - int(ziel >> 16)) <= 3 &&
                          std::abs(int(p[4 * y + 1]) - int(ziel >> 8 & 0xff)) <= 3 &&
                          std::abs(int(p[4 * y]) - int(ziel & 0xff)) <= 3;
      if (gleich && beginn < 0) beginn = y;
      if (!gleich && beginn >= 0) {
        if (y - beginn >= mindestens) starts.push_back(beginn);
        beginn = -1;
      }
    }
    std::free(a);
    return starts;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t wurzel_ = 0;
};

// Runs a command with DISPLAY set to `anzeige`; its standard output.
std::string auf_anzeige(const std::string& anzeige, const std::string& befehl) {
  // The command goes through the shell, so callers quote their own arguments. A failed start gives
  // the empty string, just like a command that printed nothing.
  const std::string ganz = fmt::format("DISPLAY={} {} 2>/dev/null", anzeige, befehl);
  std::string text;
  if (FILE* f = ::popen(ganz.c_str(), "r")) {
    char puffer[512];
    while (std::fgets(puffer, sizeof puffer, f)) text += puffer;
    ::pclose(f);
  }
  return text;
}

struct Geometrie {
  int x = 0, y = 0, breite = 0, hoehe = 0;
};

// Two steps: find the window by process and exact name, then read its KEY=value lines. Empty while
// the process has no such window, so callers can poll it. If several match, the first id is taken.
std::optional<Geometrie> fenstergeometrie(const std::string& anzeige, pid_t pid) {
  const std::string id = auf_anzeige(anzeige, fmt::format("xdotool search --pid {} --name '^Kivra$'", pid));
  if (id.empty()) return std::nullopt;
  const std::string erstes = id.substr(0, id.find('\n'));
  std::istringstream werte(auf_anzeige(anzeige, "xdotool getwindowgeometry --shell " + erstes));
  Geometrie g;
  for (std::string z; std::getline(werte, z);) {
    const size_t gleich = z.find('=');
    if (gleich == std::string::npos) continue;
    const std::string k = z.substr(0, gleich);
    const int v = std::atoi(z.c_str() + gleich + 1);
    if (k == "X") g.x = v;
    if (k == "Y") g.y = v;
    if (k == "WIDTH") g.breite = v;
    if (k == "HEIGHT") g.hoehe = v;
  }
  return g;
}

// VmHWM is the kernel's peak of resident memory, so one reading at the end covers the whole run.
// It must be taken while the process still lives.
std::optional<uint64_t> hoechster_speicher_kib(pid_t pid) {
  std::istringstream status(lies_datei_frueh(fmt::format("/proc/{}/status", pid)));
  for (std::string zeile; std::getline(status, zeile);)
    if (zeile.rfind("VmHWM:", 0) == 0) return std::stoull(zeile.substr(6));
  return std::nullopt;
}

// Mode "fenster": the host session here on DISPLAY, the window program as guest on an Xvfb of
// its own, the colour changes read off that display.
int fenster(const std::string& programm) {
  behalte_ausgabe_fuer_mich();
  zeige_warnungen("fenster");
  const char* anzeige = std::getenv("DISPLAY");
  Maler maler(anzeige ? anzeige : "");
  if (!maler.bereit()) {
    schreibe("fenster: keine Verbindung zum X-Server\n");
    return 1;
  }
  maler.flaeche(0x000000);
  Xvfb gast_xvfb;
  if (!gast_xvfb.starte("1920x1080x24")) {
    schreibe("fenster: Xvfb des Gastes startet nicht\n");
    return 1;
  }
  const std::string ga = gast_xvfb.anzeige();

  auto host = Sitzung::starte("Gastgeberin", std::nullopt, 4);
  if (!host) return 1;
  std::string einladung;
  if (!warte_bis(
          [&] {
            // The event sink writes this field from other threads, so it is copied under the lock.
            // An early end of the host also stops the wait; the text left empty then marks the
            // failure.
            std::lock_guard l(host->beobachtung->sperre);
            if (host->beobachtung->einladung) einladung = *host->beobachtung->einladung;
            return host->fertig() || !einladung.empty();
          },
          30s) ||
      einladung.empty()) {
    schreibe("fenster: der Gastgeber startet nicht\n");
    return 1;
  }

  char vorlage[] = "/tmp/kivra-bench-fenster-XXXXXX";
  const char* tmp = ::mkdtemp(vorlage);
  if (!tmp) return 1;
  ::setenv("APPDATA", tmp, 1);
  ::setenv("COMPUTERNAME", "Gast", 1);
  // A copy, because setenv may invalidate what getenv returned. DISPLAY points at the guest's
  // screen only while the child is started, then goes back.
  const std::string eigene_anzeige = anzeige;
  ::setenv("DISPLAY", ga.c_str(), 1);
  Kind gast(programm, {}, false);
  ::setenv("DISPLAY", eigene_anzeige.c_str(), 1);

  Leser leser(ga);
  // Each exit from here on goes through this, or the window program's folder would stay behind.
  // The guest ends before the host, and `rc` is passed through.
  auto ende = [&](int rc) {
    gast.signal(SIGTERM);
    gast.beende(10s);
    host->beende();
    std::error_code egal;
    std::filesystem::remove_all(tmp, egal);
    return rc;
  };
  // The start screen: the share button is the red run in the column at x 62.
  std::vector<int> rot;
  warte_bis(
      [&] {
        rot = leser.laeufe(62, 700, 0xff5f6b, 30);
        return rot.size() == 1;
      },
      60s);
  if (rot.size() != 1) {
    schreibe("fenster: der Startbildschirm des Gastes erscheint nicht\n");
    return ende(1);
  }
  // Both clicks are placed relative to the red run: if it starts at row 300, the first goes to row
  // 422 and the second to 488.
  const int einladung_y = rot[0] + 50 + 16 + 15 + 16 + 25;
  auf_anzeige(ga, fmt::format("xdotool mousemove 200 {} click 1", einladung_y));
  auf_anzeige(ga, fmt::format("xdotool type --delay 2 '{}'", einladung));
  auf_anzeige(ga, fmt::format("xdotool mousemove 260 {} click 1 mousemove 1919 1079", einladung_y + 25 + 16 + 25));

  // Watching: the window takes the picture's size, 1400 × 788 for 1920 × 1080.
  std::optional<Geometrie> g;
  warte_bis(
      [&] {
        g = fenstergeometrie(ga, gast.pid());
        return g && g->breite == 1400 && g->hoehe == 788;
      },
      60s);
  if (!g || g->breite != 1400) {
    schreibe("fenster: der Gast zeigt das Bild nicht\n");
    return ende(1);
  }
  // The point a quarter in from the window's corner: 350 right and 197 down at 1400 × 788. It is
  // fixed once, so the window must not move afterwards.
  const int px = g->x + g->breite / 4, py = g->y + g->hoehe / 4;
  // The status box and the toolbar are shown for 3 s after the start; the probe point lies
  // outside both, but the first pictures are left to settle anyway.
  std::this_thread::sleep_for(3500ms);

  // A pixel that cannot be read counts as not shown yet, and the end of either side stops the
  // series early.
  auto [werte_ms, verfehlt] = miss_farbwechsel(
      maler,
      [&](uint32_t farbe) {
        auto p = leser.pixel(px, py);
        return p && gleiche_farbe(*p, farbe);
      },
      nullptr, [&] { return !gast.laeuft() || host->fertig(); });
  double last[3] = {0, 0, 0};
  ::getloadavg(last, 3);
  // With all 120 values, the 95 % figure is the 114th in order and the median the mean of the 60th
  // and 61st.
  const double med = median(werte_ms), p95 = quantil(werte_ms, 0.95);
  const auto hwm = hoechster_speicher_kib(gast.pid());
  schreibe(fmt::format(
      "Bildschirm zum Gastfenster (Programm, direkt, {}×{} im Fenster {}×{}): {} Änderungen, Median {:.1f} ms "
      "(Ziel ≤ 35: {:.2f}), 95 % {:.1f} ms (Ziel ≤ 60: {:.2f}), min {:.1f}, max {:.1f}, verfehlt {}; "
      "Spitzenspeicher des Fensters {} MiB; Last {:.1f}\n",
      bild_breite, bild_hoehe, g->breite, g->hoehe, werte_ms.size(), med, med / 35.0, p95, p95 / 60.0,
      werte_ms.empty() ? NAN : *std::min_element(werte_ms.begin(), werte_ms.end()),
      werte_ms.empty() ? NAN : *std::max_element(werte_ms.begin(), werte_ms.end()), verfehlt,
      hwm ? std::to_string(*hwm / 1024) : std::string("?"), last[0]));
  // Success asks for 100 of the 120 measured changes; the times themselves are only printed
  // against their goals.
  return ende(werte_ms.size() >= 100 ? 0 : 1);
}

}  // namespace bench_sitzung
