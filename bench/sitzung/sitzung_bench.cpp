// A meeting on loopback, measured as a user meets it.
//
// 1. Glass to glass: a solid colour drawn on the host's Xvfb screen (1920 × 1080) until the
//    guest's stage holds a decoded picture of it, over the direct path and over the relay alone.
//    Host and guest run in one process on two runtimes and two devices; the draw time is taken
//    once the X server has done the fill (a round trip after the request), the stage is polled
//    every millisecond. Goal: median below 60 ms.
// 1b. Host screen to guest window: the same colour changes until they show in the pixels of the
//    window program itself (apps/kivra), run as a guest on a second Xvfb of its own and joined
//    through its start screen with xdotool; its pixels are read from that display every
//    millisecond. Goals: median ≤ 35 ms, 95 % ≤ 60 ms. Also the pictures per second a guest gets
//    while only the host's pointer moves over a still screen (goal: the capture rate, 30).
// 2. Host cost: CPU time and resident memory of a host process over 12 s of steady screen
//    changes (20 random rectangles, 30 times a second) with 0, 1, 4 and 8 guests (guests in
//    processes of their own), and what each added guest costs (the slope over 1, 4 and 8).
//
// Everything runs in a network namespace of its own when the program may make one (root): the
// relay-only run then drops every UDP packet on loopback except the relay's address echo, so the
// devices find no direct path and stay on the relay. Without a namespace of its own the
// relay-only run is skipped and the rest runs on the machine's loopback.
//
// 3. Soak (own mode, not part of the whole run): a host and three guests through the session
//    driver, each with its test camera, test sound and microphone on, the host's screen changing
//    30 times a second, for 15 minutes by default. Pictures per second at each guest every 10 s,
//    resident memory and open files of every process at start and end. Goal: every sample at
//    least 20 pictures a second, no process growing by more than 10 %.
//
// 4. Catching up (own mode): a host and three guests through the session driver as in the soak
//    run, the host's screen changing 30 times a second with a block whose colour dates the
//    picture (one step every 500 ms). One guest's process is stopped for 20 s (SIGSTOP), then
//    resumed; its stage, probed every 100 ms, tells how old the picture it shows is. Figure: the
//    time from resuming until it shows a picture at most 1 s old, twice in a row, in the worse
//    of two rounds. Goal: within 2 s.
//
//   bench-sitzung                      the whole benchmark (< 4 min)
//   bench-sitzung dauer [SEKUNDEN]     the soak run (default 900 s)
//   bench-sitzung aufholen [SEKUNDEN]  the catching-up run, stopped that long (default 20 s)
//   bench-sitzung latenz direkt|relay  one glass-to-glass run (started by the benchmark itself)
//   bench-sitzung fenster [PROGRAMM]   host screen to the window program's pixels (needs DISPLAY)
//   bench-sitzung gastgeber            a host session (started by the benchmark itself)
//   bench-sitzung gaeste N EINLADUNG   N guest sessions (started by the benchmark itself)

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <kivra/sitzung.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/zeit.hpp>
#include <kivra_net/ticket.hpp>
#include <kivra_win/buehne.hpp>

#include <kivra_testhilfe/maler.hpp>
#include <kivra_testhilfe/relay.hpp>
#include <kivra_testhilfe/xvfb.hpp>
#include <kivra_testhilfe/zeitfarbe.hpp>

namespace {

using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;
namespace lz = kivra_laufzeit;
using kivra_testhilfe::Relay;
using kivra_testhilfe::Xvfb;

constexpr double ziel_median_ms = 60.0;
constexpr int bild_breite = 1920;
constexpr int bild_hoehe = 1080;

// Where this program's own results go once standard output is given to the sessions' lines.
FILE* ausgabe = stdout;

void schreibe(const std::string& zeile) {
  static std::mutex sperre;
  std::lock_guard l(sperre);
  std::fwrite(zeile.data(), 1, zeile.size(), ausgabe);
  std::fflush(ausgabe);
}

// The sessions print their console lines on standard output; a child keeps its own results on a
// copy of it and sends the sessions' lines to /dev/null.
void behalte_ausgabe_fuer_mich() {
  std::fflush(stdout);
  const int kopie = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  if (kopie < 0 || null < 0) return;
  ::dup2(null, 1);
  ::close(null);
  ausgabe = ::fdopen(kopie, "w");
  if (!ausgabe) ausgabe = stderr;
}

// Warnings of the libraries on standard error, marked with the process's role.
void zeige_warnungen(const std::string& rolle) {
  lz::protokoll::setze_abnehmer([rolle](const lz::protokoll::Ereignis& e) {
    if (e.stufe < lz::protokoll::Stufe::Warn) return;
    const std::string z = fmt::format("[{}] {}\n", rolle, lz::protokoll::als_zeile(e));
    std::fwrite(z.data(), 1, z.size(), stderr);
  });
}

bool warte_bis(const std::function<bool()>& fertig, std::chrono::milliseconds dauer) {
  const auto ende = Uhr::now() + dauer;
  while (!fertig()) {
    if (Uhr::now() >= ende) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Child processes

// `programm` with `argumente`; its standard output on a pipe when `mitlesen`, else shared with
// this process. Closing its standard input asks our own modes to end.
struct Kind : kivra_testhilfe::Prozess {
  Kind(const std::string& programm, std::vector<std::string> argumente, bool mitlesen)
      : Prozess(mit_programm(programm, std::move(argumente)), {.umgebung = {}, .mitlesen = mitlesen}) {}
  static std::vector<std::string> mit_programm(const std::string& programm, std::vector<std::string> argumente) {
    argumente.insert(argumente.begin(), programm);
    return argumente;
  }
};

// Draws on the root window of the host's screen.
struct Maler : kivra_testhilfe::Maler {
  explicit Maler(const std::string& anzeige) : kivra_testhilfe::Maler(anzeige, bild_breite, bild_hoehe) {}
};

// A host screen that keeps changing in parts: 20 random rectangles 30 times a second, on a thread
// of its own until `halte` (or the end of its scope).
std::unique_ptr<kivra_testhilfe::Malfaden> dauermaler(const std::string& anzeige, unsigned saat) {
  return kivra_testhilfe::male_rechtecke(anzeige, bild_breite, bild_hoehe, saat);
}

// ---------------------------------------------------------------------------------------------
// Sessions in this process

// What a session's event sink saw. The sink is called from any thread and never waits long.
struct Beobachtung {
  std::mutex sperre;
  std::optional<std::string> einladung;
  std::string weg;  // the guest's path as last reported: "direkt", "Relay", "…"
  std::map<std::string, int> wege;  // reports per path while counting
  bool zaehle = false;
  std::optional<std::string> ende;

  std::string weg_jetzt() {
    std::lock_guard l(sperre);
    return weg;
  }
};

class Sitzung {
 public:
  // A host session (no ticket) or a guest session of `ticket`, on a runtime of its own.
  static std::unique_ptr<Sitzung> starte(const std::string& name, std::optional<kivra_net::Ticket> ticket,
                                         size_t arbeiter) {
    auto s = std::unique_ptr<Sitzung>(new Sitzung());
    auto laufzeit = lz::Laufzeit::baue(arbeiter, ticket ? "gast" : "gastgeber");
    if (!laufzeit) return nullptr;
    s->lz_ = *laufzeit;
    // The runtime's workers are the only threads besides the caller before the session starts.
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const long tid = std::atol(t.path().filename().c_str());
      if (tid != static_cast<long>(::gettid())) s->arbeiter.push_back(tid);
    }
    s->buehne = kivra_win::neue_buehne();
    kivra::Sitzungsparameter p;
    p.name = name;
    p.buehne = s->buehne;
    p.stoppsignal = s->stopp_;
    p.ordnerwahl = s->wache_.abonniere();
    p.ticket = std::move(ticket);
    std::shared_ptr<Beobachtung> b = s->beobachtung;
    auto senke = [b](kivra::Sitzungsereignis e) {
      namespace er = kivra::ereignis;
      std::lock_guard l(b->sperre);
      if (auto* x = std::get_if<er::Einladung>(&e)) b->einladung = x->text;
      if (auto* x = std::get_if<er::Zuschauen>(&e)) b->weg = x->weg;
      if (auto* x = std::get_if<er::Statistik>(&e)) {
        b->weg = x->weg;
        if (b->zaehle) ++b->wege[x->weg];
      }
      if (auto* x = std::get_if<er::Ende>(&e)) b->ende = x->grund;
    };
    p.ereignissenke = std::make_shared<const std::function<void(kivra::Sitzungsereignis)>>(std::move(senke));
    const bool gast = p.ticket.has_value();
    s->griff_ = gast ? s->lz_->starte(kivra::schaue_zu(std::move(p))) : s->lz_->starte(kivra::teile_bildschirm(std::move(p)));
    return s;
  }
  ~Sitzung() { beende(); }

  void stoppe() { stopp_.melde(); }
  bool fertig() const { return griff_.fertig(); }
  void beende() {
    if (!lz_) return;
    stopp_.melde();
    (void)griff_.warte_hoechstens(10s);
    lz_->beende(500ms);
    lz_.reset();
  }
  // The text of the failure that ended the session, if it ended so.
  std::optional<std::string> fehlschlag() {
    if (!griff_.fertig()) return std::nullopt;
    auto r = griff_.warte_hoechstens(0ms);
    if (!r) return std::nullopt;
    if (!*r) return r->error().voll();
    if (!**r) return (*r)->error().voll();
    return std::nullopt;
  }

  std::shared_ptr<kivra_win::Buehne> buehne;
  std::shared_ptr<Beobachtung> beobachtung = std::make_shared<Beobachtung>();
  std::vector<long> arbeiter;  // thread ids of the runtime's workers

 private:
  Sitzung() : wache_(kivra_ordner::Ordnerwahl{}) {}

  std::shared_ptr<lz::Laufzeit> lz_;
  lz::Stoppsignal stopp_;
  lz::Wache<kivra_ordner::Ordnerwahl> wache_;
  lz::Griff<lz::Ergebnis<void>> griff_;
};

// The pixel a quarter in from the top left of the stage's screen picture (the middle is where X
// puts the pointer, which capture draws in), if a newer picture than `zuletzt` is there.
std::optional<uint32_t> neue_probe(kivra_win::Buehne& b, uint64_t& zuletzt) {
  auto bild = kivra_win::neues_bild(b.bildschirm, zuletzt);
  if (!bild || bild->breite == 0 || bild->hoehe == 0) return std::nullopt;
  const size_t i = (static_cast<size_t>(bild->hoehe / 4) * bild->breite + bild->breite / 4) * 4;
  if (i + 2 >= bild->pixel.size()) return std::nullopt;
  return uint32_t{bild->pixel[i]} << 16 | uint32_t{bild->pixel[i + 1]} << 8 | bild->pixel[i + 2];
}

std::string lies_datei_frueh(const std::string& pfad) {
  std::ifstream f(pfad);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Within 40 per channel: H.264 at its quality and the colour conversions both ways.
bool gleiche_farbe(uint32_t a, uint32_t b) {
  for (int s = 0; s < 24; s += 8)
    if (std::abs(int(a >> s & 0xff) - int(b >> s & 0xff)) > 40) return false;
  return true;
}

// Paints the whole screen in `farbe`; the milliseconds until `zeigt()` holds, within 2 s.
template <class Zeigt>
std::optional<double> ms_bis_sichtbar(Maler& maler, uint32_t farbe, Zeigt zeigt) {
  maler.flaeche(farbe);
  const uint64_t gemalt_us = lz::jetzt_us();
  while (lz::jetzt_us() - gemalt_us < 2'000'000) {
    if (zeigt()) return static_cast<double>(lz::jetzt_us() - gemalt_us) / 1000.0;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// Waits for standard input to end (the benchmark closing it, or dying), then runs `stopp`.
void stoppe_bei_eingabeende(std::function<void()> stopp) {
  std::thread([stopp = std::move(stopp)] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    stopp();
  }).detach();
}

double quantil(std::vector<double> werte, double q) {
  if (werte.empty()) return NAN;
  std::sort(werte.begin(), werte.end());
  // Nearest rank.
  const size_t rang = static_cast<size_t>(std::ceil(q * static_cast<double>(werte.size())));
  return werte[std::clamp<size_t>(rang, 1, werte.size()) - 1];
}

double median(std::vector<double> werte) {
  if (werte.empty()) return NAN;
  std::sort(werte.begin(), werte.end());
  const size_t n = werte.size();
  return n % 2 ? werte[n / 2] : (werte[n / 2 - 1] + werte[n / 2]) / 2;
}

// ---------------------------------------------------------------------------------------------
// Mode "latenz": host and guest here, colour changes until 100+ have been seen at the guest.

int latenz(const std::string& weg_soll) {
  behalte_ausgabe_fuer_mich();
  zeige_warnungen("latenz " + weg_soll);
  const char* anzeige = std::getenv("DISPLAY");
  Maler maler(anzeige ? anzeige : "");
  if (!maler.bereit()) {
    schreibe("latenz: keine Verbindung zum X-Server\n");
    return 1;
  }
  maler.flaeche(0x000000);

  auto host = Sitzung::starte("Gastgeberin", std::nullopt, 4);
  if (!host) return 1;
  auto eingeladen = [&] {
    std::lock_guard l(host->beobachtung->sperre);
    return host->fertig() || host->beobachtung->einladung.has_value();
  };
  if (!warte_bis(eingeladen, 30s) || host->fertig()) {
    schreibe(fmt::format("latenz {}: der Gastgeber startet nicht: {}\n", weg_soll, host->fehlschlag().value_or("-")));
    return 1;
  }
  std::optional<kivra_net::Ticket> ticket;
  {
    std::lock_guard l(host->beobachtung->sperre);
    ticket = kivra_net::finde_ticket(*host->beobachtung->einladung);
  }
  if (!ticket) return 1;
  auto gast = Sitzung::starte("Anna", ticket, 4);
  if (!gast) return 1;
  auto& buehne = *gast->buehne;

  // The first picture, then the path this run is about.
  uint64_t zuletzt = 0;
  if (!warte_bis([&] { return gast->fertig() || buehne.bildschirm.bildzaehler.load() > 0; }, 30s) || gast->fertig()) {
    schreibe(fmt::format("latenz {}: kein Bild beim Gast: {}\n", weg_soll, gast->fehlschlag().value_or("-")));
    return 1;
  }
  const std::string weg_text = weg_soll == "direkt" ? "direkt" : "Relay";
  if (!warte_bis([&] { return gast->beobachtung->weg_jetzt() == weg_text; }, 20s)) {
    schreibe(fmt::format("latenz {}: der Gast meldet den Weg {:?}, nicht {:?}\n", weg_soll,
                         gast->beobachtung->weg_jetzt(), weg_text));
    return 1;
  }

  const uint32_t farben[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  constexpr int vorlauf = 10;
  constexpr int messungen = 120;
  std::mt19937 zufall(7);
  // A pause of random length between changes, so a change does not always meet the capture at
  // the same point of its 33 ms period.
  std::uniform_int_distribution<int> pause_ms(10, 60);
  std::vector<double> werte_ms;
  int verfehlt = 0;
  for (int i = 0; i < vorlauf + messungen; ++i) {
    if (i == vorlauf) {
      std::lock_guard l(gast->beobachtung->sperre);
      gast->beobachtung->zaehle = true;
    }
    const uint32_t farbe = farben[i % 4];
    const auto ms = ms_bis_sichtbar(maler, farbe, [&] {
      auto p = neue_probe(buehne, zuletzt);
      return p && gleiche_farbe(*p, farbe);
    });
    if (i >= vorlauf) {
      if (ms) werte_ms.push_back(*ms);
      else ++verfehlt;
    }
    if (gast->fertig()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(zufall)));
  }

  // Only the pointer moves, 60 steps a second for 3 s over the still screen: the pictures the
  // guest gets meanwhile.
  double zeiger_bilder_s = NAN;
  if (weg_soll == "direkt") {
    {
      std::this_thread::sleep_for(1500ms);  // past the last colour change
      const uint64_t vorher = buehne.bildschirm.bildzaehler.load();
      const auto beginn = Uhr::now();
      for (int i = 0; i < 180; ++i) {
        maler.zeiger_nach(int16_t(200 + 5 * (i % 200)), int16_t(300 + 2 * (i % 100)));
        std::this_thread::sleep_until(beginn + std::chrono::microseconds(16'667 * (i + 1)));
      }
      const double s = std::chrono::duration<double>(Uhr::now() - beginn).count();
      zeiger_bilder_s = static_cast<double>(buehne.bildschirm.bildzaehler.load() - vorher) / s;
    }
    schreibe(fmt::format("Nur der Zeiger bewegt sich (60 Schritte/s, 3 s): {:.1f} Bilder/s beim Gast, "
                         "Aufnahmerate 30: {:.2f}\n", zeiger_bilder_s, zeiger_bilder_s / 30.0));
  }

  std::string wege;
  {
    std::lock_guard l(gast->beobachtung->sperre);
    for (const auto& [w, n] : gast->beobachtung->wege) wege += fmt::format("{}{} ×{}", wege.empty() ? "" : ", ", w, n);
  }
  const double med = median(werte_ms);
  schreibe(fmt::format(
      "Glas zu Glas ({:6}): {} Änderungen, Median {:.1f} ms, 95 % {:.1f} ms, min {:.1f}, max {:.1f}, verfehlt {}; "
      "Median/Ziel {:.0f} ms = {:.2f}; Weg laut Gast: {}\n",
      weg_soll, werte_ms.size(), med, quantil(werte_ms, 0.95),
      werte_ms.empty() ? NAN : *std::min_element(werte_ms.begin(), werte_ms.end()),
      werte_ms.empty() ? NAN : *std::max_element(werte_ms.begin(), werte_ms.end()), verfehlt, ziel_median_ms,
      med / ziel_median_ms, wege.empty() ? "keine Meldung" : wege));
  gast->beende();
  host->beende();
  return werte_ms.size() >= 100 ? 0 : 1;
}

// Reads single pixels of another display's screen.
class Leser {
 public:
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
    const int n = std::min<int>(hoehe, xcb_get_image_data_length(a) / 4);
    int beginn = -1;
    for (int y = 0; y <= n; ++y) {
      const bool gleich =
          y < n && std::abs(int(p[4 * y + 2]) - int(ziel >> 16)) <= 3 &&
          std::abs(int(p[4 * y + 1]) - int(ziel >> 8 & 0xff)) <= 3 && std::abs(int(p[4 * y]) - int(ziel & 0xff)) <= 3;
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
  if (!warte_bis([&] {
        std::lock_guard l(host->beobachtung->sperre);
        if (host->beobachtung->einladung) einladung = *host->beobachtung->einladung;
        return host->fertig() || !einladung.empty();
      }, 30s) || einladung.empty()) {
    schreibe("fenster: der Gastgeber startet nicht\n");
    return 1;
  }

  char vorlage[] = "/tmp/kivra-bench-fenster-XXXXXX";
  const char* tmp = ::mkdtemp(vorlage);
  if (!tmp) return 1;
  ::setenv("APPDATA", tmp, 1);
  ::setenv("COMPUTERNAME", "Gast", 1);
  const std::string eigene_anzeige = anzeige;
  ::setenv("DISPLAY", ga.c_str(), 1);
  Kind gast(programm, {}, false);
  ::setenv("DISPLAY", eigene_anzeige.c_str(), 1);

  Leser leser(ga);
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
  warte_bis([&] {
    rot = leser.laeufe(62, 700, 0xff5f6b, 30);
    return rot.size() == 1;
  }, 60s);
  if (rot.size() != 1) {
    schreibe("fenster: der Startbildschirm des Gastes erscheint nicht\n");
    return ende(1);
  }
  const int einladung_y = rot[0] + 50 + 16 + 15 + 16 + 25;
  auf_anzeige(ga, fmt::format("xdotool mousemove 200 {} click 1", einladung_y));
  auf_anzeige(ga, fmt::format("xdotool type --delay 2 '{}'", einladung));
  auf_anzeige(ga, fmt::format("xdotool mousemove 260 {} click 1 mousemove 1919 1079", einladung_y + 25 + 16 + 25));

  // Watching: the window takes the picture's size, 1400 × 788 for 1920 × 1080.
  std::optional<Geometrie> g;
  warte_bis([&] {
    g = fenstergeometrie(ga, gast.pid());
    return g && g->breite == 1400 && g->hoehe == 788;
  }, 60s);
  if (!g || g->breite != 1400) {
    schreibe("fenster: der Gast zeigt das Bild nicht\n");
    return ende(1);
  }
  const int px = g->x + g->breite / 4, py = g->y + g->hoehe / 4;
  // The status box and the toolbar are shown for 3 s after the start; the probe point lies
  // outside both, but the first pictures are left to settle anyway.
  std::this_thread::sleep_for(3500ms);

  const uint32_t farben[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  constexpr int vorlauf = 10;
  constexpr int messungen = 120;
  std::mt19937 zufall(7);
  std::uniform_int_distribution<int> pause_ms(10, 60);
  std::vector<double> werte_ms;
  int verfehlt = 0;
  for (int i = 0; i < vorlauf + messungen; ++i) {
    const uint32_t farbe = farben[i % 4];
    const auto ms = ms_bis_sichtbar(maler, farbe, [&] {
      auto p = leser.pixel(px, py);
      return p && gleiche_farbe(*p, farbe);
    });
    if (i >= vorlauf) {
      if (ms) werte_ms.push_back(*ms);
      else ++verfehlt;
    }
    if (!gast.laeuft() || host->fertig()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(zufall)));
  }
  double last[3] = {0, 0, 0};
  ::getloadavg(last, 3);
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
  return ende(werte_ms.size() >= 100 ? 0 : 1);
}

// ---------------------------------------------------------------------------------------------
// Modes "gastgeber" and "gaeste": the parts of the host-cost run.

int gastgeber() {
  behalte_ausgabe_fuer_mich();
  zeige_warnungen("gastgeber");
  auto host = Sitzung::starte("Gastgeberin", std::nullopt, 4);
  if (!host) return 1;
  Sitzung* h = host.get();
  stoppe_bei_eingabeende([h] { h->stoppe(); });
  if (!warte_bis([&] {
        std::lock_guard l(h->beobachtung->sperre);
        return h->fertig() || h->beobachtung->einladung.has_value();
      }, 30s) || h->fertig()) {
    schreibe(fmt::format("FEHLER {}\n", h->fehlschlag().value_or("kein Start")));
    return 1;
  }
  {
    std::lock_guard l(h->beobachtung->sperre);
    schreibe("EINLADUNG " + *h->beobachtung->einladung + "\n");
    std::string tids;
    for (long t : h->arbeiter) tids += fmt::format(" {}", t);
    schreibe("ARBEITER" + tids + "\n");
  }
  while (!h->fertig()) std::this_thread::sleep_for(20ms);
  host->beende();
  return 0;
}

int gaeste(int anzahl, const std::string& einladung) {
  behalte_ausgabe_fuer_mich();
  zeige_warnungen("gaeste");
  auto ticket = kivra_net::finde_ticket(einladung);
  if (!ticket) return 2;
  std::vector<std::unique_ptr<Sitzung>> sitzungen;
  for (int i = 0; i < anzahl; ++i) {
    auto s = Sitzung::starte(fmt::format("Gast {}", i + 1), ticket, 2);
    if (!s) return 1;
    sitzungen.push_back(std::move(s));
  }
  std::atomic<bool> stopp{false};
  stoppe_bei_eingabeende([&stopp] { stopp.store(true); });
  std::vector<bool> bild(sitzungen.size(), false);
  std::vector<std::string> weg(sitzungen.size());
  while (!stopp.load()) {
    for (size_t i = 0; i < sitzungen.size(); ++i) {
      auto& s = *sitzungen[i];
      if (!bild[i] && s.buehne->bildschirm.bildzaehler.load() > 0) {
        bild[i] = true;
        schreibe(fmt::format("BILD {}\n", i));
      }
      if (const std::string w = s.beobachtung->weg_jetzt(); w != weg[i]) {
        weg[i] = w;
        schreibe(fmt::format("WEG {} {}\n", i, w));
      }
      if (s.fertig() && !bild[i]) {
        schreibe(fmt::format("FEHLER {}\n", s.fehlschlag().value_or("beendet")));
        bild[i] = true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  for (auto& s : sitzungen) s->stoppe();
  for (auto& s : sitzungen) s->beende();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The whole benchmark

struct Prozesskosten {
  double cpu_s = 0;  // user + system, the whole process
  double rss_mib = 0;
  // CPU by thread: "Endpunkt" (the endpoint's thread "kivra-p2p": QUIC and the sockets),
  // "Laufzeit" (the runtime's workers: session tasks, per-guest handlers and send loops) and
  // "Rest" (capture, colour conversion, encoder, blocking pool), which no guest should change.
  // Threads started from a worker inherit its name, so the workers are known by their ids.
  std::map<std::string, double> faeden_s;
};

// utime + stime in seconds from the text of a stat file.
std::optional<double> cpu_aus_stat(const std::string& text) {
  const size_t klammer = text.rfind(')');
  if (klammer == std::string::npos || klammer + 2 > text.size()) return std::nullopt;
  std::istringstream felder(text.substr(klammer + 2));
  std::vector<std::string> f;
  for (std::string s; felder >> s;) f.push_back(s);
  // From field 3 (state) on: utime is field 14, stime field 15.
  if (f.size() < 13) return std::nullopt;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string lies_datei(const std::filesystem::path& pfad) {
  std::ifstream f(pfad);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::optional<Prozesskosten> kosten_von(pid_t pid, const std::vector<long>& arbeiter) {
  const std::filesystem::path proc = fmt::format("/proc/{}", pid);
  auto cpu = cpu_aus_stat(lies_datei(proc / "stat"));
  if (!cpu) return std::nullopt;
  Prozesskosten k;
  k.cpu_s = *cpu;
  std::istringstream status(lies_datei(proc / "status"));
  for (std::string zeile; std::getline(status, zeile);)
    if (zeile.rfind("VmRSS:", 0) == 0) k.rss_mib = std::stod(zeile.substr(6)) / 1024.0;
  std::error_code ec;
  for (const auto& faden : std::filesystem::directory_iterator(proc / "task", ec)) {
    std::string name = lies_datei(faden.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    const long tid = std::atol(faden.path().filename().c_str());
    if (name == "kivra-p2p") name = "Endpunkt";
    else if (std::find(arbeiter.begin(), arbeiter.end(), tid) != arbeiter.end()) name = "Laufzeit";
    else name = "Rest";
    if (auto c = cpu_aus_stat(lies_datei(faden.path() / "stat"))) k.faeden_s[name] += *c;
  }
  return k;
}

// Least-squares slope of y over x.
double steigung(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double nenner = n * sxx - sx * sx;
  return nenner == 0 ? NAN : (n * sxy - sx * sy) / nenner;
}

// A network namespace of our own with loopback up; false when the program may not make one.
bool eigenes_netz() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// Drops UDP on loopback except to and from the relay's echo port (in our own namespace only).
bool sperre_direkte_pfade(bool an, int relay_port) {
  const std::string befehl =
      fmt::format("iptables -w 10 {} INPUT -i lo -p udp ! --sport {} ! --dport {} -j DROP >/dev/null 2>&1",
                  an ? "-A" : "-D", relay_port, relay_port);
  return std::system(befehl.c_str()) == 0;
}

std::string programmpfad() {
  char pfad[4096];
  const ssize_t n = ::readlink("/proc/self/exe", pfad, sizeof pfad - 1);
  if (n <= 0) return {};
  return std::string(pfad, static_cast<size_t>(n));
}

int alles() {
  // The whole run is bounded; the children die with this process.
  ::alarm(300);
  const auto beginn = Uhr::now();
  const std::string ich = programmpfad();
  const bool eigenes = eigenes_netz();

  char vorlage[] = "/tmp/kivra-bench-sitzung-XXXXXX";
  const char* tmp = ::mkdtemp(vorlage);
  if (!tmp) return 1;
  const std::filesystem::path ordner(tmp);
  for (const char* sub : {"home", "config", "data"}) std::filesystem::create_directories(ordner / sub);
  ::setenv("HOME", (ordner / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (ordner / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (ordner / "data").c_str(), 1);
  ::setenv("KIVRA_BIND", "127.0.0.1", 1);
  ::setenv("KIVRA_DHT_BOOTSTRAP", "", 1);
  ::setenv("KIVRA_OHNE_TON", "1", 1);
  ::unsetenv("KIVRA_NUR_DHT");
  ::unsetenv("KIVRA_LANGE_EINLADUNG");

  int rc = 0;
  {
    Relay relay;
    const std::string url = relay.url(10s);
    if (url.empty()) {
      std::fprintf(stderr, "kivra-relay startet nicht\n");
      return 1;
    }
    ::setenv("KIVRA_RELAY", url.c_str(), 1);
    const int relay_port = *relay.port();
    Xvfb xvfb;
    if (!xvfb.starte(fmt::format("{}x{}x24", bild_breite, bild_hoehe))) {
      std::fprintf(stderr, "Xvfb startet nicht\n");
      return 1;
    }
    ::setenv("DISPLAY", xvfb.anzeige().c_str(), 1);
    double last[3] = {0, 0, 0};
    ::getloadavg(last, 3);
    std::printf("Sitzung auf loopback, Bildschirm %d×%d, Relay-Prozess auf 127.0.0.1:%d, %s; Last der Maschine %.1f\n",
                bild_breite, bild_hoehe, relay_port,
                eigenes ? "eigener Netz-Namensraum" : "Loopback der Maschine (kein eigener Namensraum)", last[0]);

    // 1. Glass to glass, direct path first, then the relay alone.
    auto latenzlauf = [&](const std::string& weg) {
      Kind k(ich, {"latenz", weg}, false);
      if (k.beende(60s) != 0) rc = 1;
    };
    latenzlauf("direkt");
    {
      Kind k(ich, {"fenster"}, false);
      if (k.beende(120s) != 0) rc = 1;
    }
    if (!eigenes) {
      std::printf("Glas zu Glas (Relay): übersprungen, ohne eigenen Netz-Namensraum lässt sich der direkte Weg nicht sperren\n");
    } else if (!sperre_direkte_pfade(true, relay_port)) {
      std::printf("Glas zu Glas (Relay): übersprungen, iptables lässt sich nicht setzen\n");
    } else {
      latenzlauf("relay");
      sperre_direkte_pfade(false, relay_port);
    }

    // 2. Host cost with 0, 1, 4 and 8 guests while the screen keeps changing.
    Kind host(ich, {"gastgeber"}, true);
    auto einladung = host.warte_zeile("EINLADUNG ", 30s);
    std::vector<long> arbeiter;
    if (auto z = host.warte_zeile("ARBEITER", 5s)) {
      std::istringstream ids(*z);
      for (long t; ids >> t;) arbeiter.push_back(t);
    }
    if (!einladung) {
      std::fprintf(stderr, "der Gastgeber startet nicht\n");
      return 1;
    }
    auto maler = dauermaler(xvfb.anzeige(), 11);

    struct Stufe {
      int gaeste;
      double cpu_ms_pro_s;
      double rss_mib;
      double endpunkt_ms_pro_s;
      double laufzeit_ms_pro_s;
      double rest_ms_pro_s;

      std::string wege;
    };
    std::vector<Stufe> stufen;
    std::vector<std::unique_ptr<Kind>> gastprozesse;
    std::map<std::string, std::string> weg_je_gast;
    constexpr auto einschwingen = 3s;
    constexpr auto intervall = 12s;
    auto miss = [&](int gaeste) -> bool {
      std::this_thread::sleep_for(einschwingen);
      auto k0 = kosten_von(host.pid(), arbeiter);
      const auto t0 = Uhr::now();
      std::this_thread::sleep_for(intervall);
      auto k1 = kosten_von(host.pid(), arbeiter);
      const double s = std::chrono::duration<double>(Uhr::now() - t0).count();
      if (!k0 || !k1) return false;
      auto je_s = [&](const std::string& faeden) { return (k1->faeden_s[faeden] - k0->faeden_s[faeden]) * 1000.0 / s; };
      std::map<std::string, int> wege;
      for (size_t p = 0; p < gastprozesse.size(); ++p) {
        gastprozesse[p]->sammle();
        for (const auto& z : gastprozesse[p]->zeilen)
          if (z.rfind("WEG ", 0) == 0) {
            const size_t leer = z.find(' ', 4);
            weg_je_gast[fmt::format("{}/{}", p, z.substr(4, leer - 4))] = z.substr(leer + 1);
          }
      }
      for (const auto& [g, w] : weg_je_gast) ++wege[w];
      std::string text;
      for (const auto& [w, n] : wege) text += fmt::format("{}{} {}", text.empty() ? "" : ", ", n, w);
      stufen.push_back({gaeste, (k1->cpu_s - k0->cpu_s) * 1000.0 / s, k1->rss_mib,
                        je_s("Endpunkt"), je_s("Laufzeit"), je_s("Rest"), text.empty() ? "-" : text});
      return true;
    };

    bool ok = miss(0);
    int gesamt = 0;
    for (int dazu : {1, 3, 4}) {
      if (!ok) break;
      auto g = std::make_unique<Kind>(ich, std::vector<std::string>{"gaeste", std::to_string(dazu), *einladung}, true);
      for (int i = 0; i < dazu && ok; ++i) {
        auto z = g->warte_zeile("BILD ", 40s);
        if (!z) {
          std::fprintf(stderr, "Gast ohne Bild (%d von %d)\n", i, dazu);
          ok = false;
        }
      }
      gesamt += dazu;
      gastprozesse.push_back(std::move(g));
      ok = ok && miss(gesamt);
    }
    maler->halte();
    for (auto& g : gastprozesse) g->beende(15s);
    host.beende(15s);
    if (!ok) rc = 1;

    std::printf("Kosten des Gastgebers (%lld s je Stufe, 30 Bildänderungen je Sekunde, CPU = user + system;\n"
                "  Endpunkt = Faden \"kivra-p2p\" (QUIC, Sockets), Laufzeit = ihre Arbeiter (Sitzungsaufgaben,\n"
                "  Versand je Gast), Rest = Aufnahme, Umwandlung, Kodierer):\n",
                static_cast<long long>(intervall.count()));
    std::printf("  Gäste   CPU ms/s   Endpunkt  Laufzeit    Rest   RSS MiB   Wege der Gäste\n");
    for (const auto& s : stufen)
      std::printf("  %5d %10.1f %10.1f %9.1f %7.1f %9.1f   %s\n", s.gaeste, s.cpu_ms_pro_s, s.endpunkt_ms_pro_s,
                  s.laufzeit_ms_pro_s, s.rest_ms_pro_s, s.rss_mib, s.wege.c_str());
    if (stufen.size() >= 4) {
      // Per added guest: the slope over the runs with 1, 4 and 8 guests.
      std::vector<double> x, cpu, endpunkt, laufzeit, rss;
      for (const auto& s : stufen)
        if (s.gaeste >= 1) {
          x.push_back(s.gaeste);
          cpu.push_back(s.cpu_ms_pro_s);
          endpunkt.push_back(s.endpunkt_ms_pro_s);
          laufzeit.push_back(s.laufzeit_ms_pro_s);
          rss.push_back(s.rss_mib);
        }
      const Stufe& null = stufen.front();
      const double je_cpu = steigung(x, cpu), je_endpunkt = steigung(x, endpunkt), je_laufzeit = steigung(x, laufzeit),
                   je_rss = steigung(x, rss);
      std::printf("Je weiterem Gast (Steigung über 1, 4, 8 Gäste): CPU %.1f ms/s (Endpunkt %.1f + Laufzeit %.1f = %.1f),"
                  " RSS %.2f MiB\n",
                  je_cpu, je_endpunkt, je_laufzeit, je_endpunkt + je_laufzeit, je_rss);
      std::printf("  im Verhältnis zum Gastgeber ohne Gäste (%.0f ms/s, %.1f MiB): CPU %.3f, RSS %.3f je Gast\n",
                  null.cpu_ms_pro_s, null.rss_mib, je_cpu / null.cpu_ms_pro_s, je_rss / null.rss_mib);
    }
    relay.stoppe(5s);
  }
  std::error_code egal;
  std::filesystem::remove_all(ordner, egal);
  std::printf("Dauer %.0f s\n", std::chrono::duration<double>(Uhr::now() - beginn).count());
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Soak: a host and three guests through the session driver for minutes

struct Stand {
  double rss_mib = 0;
  size_t dateien = 0;
};

std::optional<Stand> stand_von(pid_t pid) {
  const std::filesystem::path proc = fmt::format("/proc/{}", pid);
  Stand st;
  std::istringstream status(lies_datei(proc / "status"));
  bool gefunden = false;
  for (std::string zeile; std::getline(status, zeile);)
    if (zeile.rfind("VmRSS:", 0) == 0) {
      st.rss_mib = std::stod(zeile.substr(6)) / 1024.0;
      gefunden = true;
    }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc / "fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++st.dateien;
  if (!gefunden) return std::nullopt;
  return st;
}

// The stage's picture counter from the driver's line "BUEHNE {"bildschirm":[b,h,n],…}".
std::optional<uint64_t> bildzaehler(const std::string& zeile) {
  const std::string anfang = "BUEHNE {\"bildschirm\":[";
  if (zeile.rfind(anfang, 0) != 0) return std::nullopt;
  unsigned long long b = 0, h = 0, n = 0;
  if (std::sscanf(zeile.c_str() + anfang.size(), "%llu,%llu,%llu", &b, &h, &n) != 3) return std::nullopt;
  return n;
}

struct Beobachteter {
  Beobachteter(std::string n, std::unique_ptr<Kind> k) : name(std::move(n)), kind(std::move(k)) {}
  std::string name;
  std::unique_ptr<Kind> kind;
  size_t gelesen = 0;
  std::optional<uint64_t> zaehler;  // the last counter seen
  std::vector<std::string> warnungen;

  // Takes what the driver wrote; the newest picture counter and warnings.
  void sammle() {
    kind->sammle();
    for (; gelesen < kind->zeilen.size(); ++gelesen) {
      const auto& z = kind->zeilen[gelesen];
      if (auto n = bildzaehler(z)) zaehler = n;
      else if (z.rfind("WARNUNG ", 0) == 0 && warnungen.size() < 20) warnungen.push_back(z);
    }
  }
};

// A run of its own: folders for home and settings, loopback only, a relay and a screen.
struct Laufplatz {
  std::filesystem::path ordner;
  std::unique_ptr<Relay> relay;
  Xvfb xvfb;
};

std::unique_ptr<Laufplatz> richte_laufplatz(const std::string& art) {
  std::string vorlage = "/tmp/kivra-bench-" + art + "-XXXXXX";
  const char* tmp = ::mkdtemp(vorlage.data());
  if (!tmp) return nullptr;
  auto p = std::make_unique<Laufplatz>();
  p->ordner = tmp;
  for (const char* sub : {"home", "config", "data"}) std::filesystem::create_directories(p->ordner / sub);
  ::setenv("HOME", (p->ordner / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (p->ordner / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (p->ordner / "data").c_str(), 1);
  ::setenv("KIVRA_BIND", "127.0.0.1", 1);
  ::setenv("KIVRA_DHT_BOOTSTRAP", "", 1);
  ::unsetenv("KIVRA_NUR_DHT");
  ::unsetenv("KIVRA_LANGE_EINLADUNG");
  p->relay = std::make_unique<Relay>();
  const std::string url = p->relay->url(10s);
  if (url.empty()) {
    std::fprintf(stderr, "kivra-relay startet nicht\n");
    return nullptr;
  }
  ::setenv("KIVRA_RELAY", url.c_str(), 1);
  if (!p->xvfb.starte(fmt::format("{}x{}x24", bild_breite, bild_hoehe))) {
    std::fprintf(stderr, "Xvfb startet nicht\n");
    return nullptr;
  }
  ::setenv("DISPLAY", p->xvfb.anzeige().c_str(), 1);
  return p;
}

// Goal: every sample at every guest at least 20 pictures a second, no process growing by more
// than 10 % between start and end.
constexpr double ziel_fps = 20.0;
constexpr double ziel_wachstum = 0.10;

int dauerlauf(int sekunden) {
  // Bounded: set-up, the run and the end; the children die with this process.
  ::alarm(static_cast<unsigned>(sekunden + 180));
  auto platz = richte_laufplatz("dauer");
  if (!platz) return 1;
  auto& relay = *platz->relay;
  auto& xvfb = platz->xvfb;
  const auto& ordner = platz->ordner;

  std::vector<Beobachteter> alle;
  const std::vector<std::string> medien{"--kamera", "--mikro", "--testkamera", "--warnungen", "--testton"};
  auto argumente = [&](std::vector<std::string> a, const std::string& hz) {
    a.insert(a.end(), medien.begin(), medien.end());
    a.push_back(hz);
    return a;
  };
  alle.emplace_back("Gastgeber", std::make_unique<Kind>(KIVRA_SITZUNG_PROGRAMM,
                                                        argumente({"teilen", "Gastgeber"}, "440"), true));
  auto einladung = alle[0].kind->warte_zeile("  kivra schauen ", 30s);
  if (!einladung) {
    std::fprintf(stderr, "keine Einladung vom Gastgeber\n");
    return 1;
  }
  const std::vector<std::string> toene{"660", "880", "990"};
  for (int i = 0; i < 3; ++i) {
    const std::string name = fmt::format("Gast{}", i + 1);
    alle.emplace_back(name, std::make_unique<Kind>(KIVRA_SITZUNG_PROGRAMM,
                                                   argumente({"schauen", name, *einladung}, toene[size_t(i)]), true));
  }

  // 30 changes a second on the host's screen, in parts, for the whole run.
  auto maler = dauermaler(xvfb.anzeige(), 7);

  // Until every guest shows pictures, then a few seconds to settle.
  const bool alle_da = warte_bis([&] {
    bool da = true;
    for (size_t i = 1; i < alle.size(); ++i) {
      alle[i].sammle();
      da = da && alle[i].zaehler && *alle[i].zaehler > 0;
    }
    return da;
  }, 60s);
  if (!alle_da) std::fprintf(stderr, "nicht jeder Gast zeigt ein Bild\n");
  // Buffers and caches fill in the first seconds; the start figures are taken after them.
  warte_bis([&] {
    for (auto& b : alle) b.sammle();
    return false;
  }, 20s);
  for (auto& b : alle) b.sammle();

  double last[3] = {0, 0, 0};
  ::getloadavg(last, 3);
  std::printf("Dauerlauf: Gastgeber und 3 Gäste (Testkamera, Testton, Mikrofon an), Bildschirm %d×%d mit 30 Änderungen "
              "je Sekunde, %d s; Last der Maschine am Anfang %.1f\n",
              bild_breite, bild_hoehe, sekunden, last[0]);
  std::vector<std::optional<Stand>> anfang;
  for (auto& b : alle) anfang.push_back(stand_von(b.kind->pid()));

  std::printf("\nBilder je Sekunde bei jedem Gast, je 10 s:\n%8s", "t [s]");
  for (size_t i = 1; i < alle.size(); ++i) std::printf(" %8s", alle[i].name.c_str());
  std::printf("\n");
  std::fflush(stdout);
  std::vector<std::optional<uint64_t>> vorher;
  for (auto& b : alle) vorher.push_back(b.zaehler);
  double kleinste = INFINITY;
  int unter_ziel = 0;
  const auto beginn = Uhr::now();
  auto letzte = beginn;
  for (int t = 10; t <= sekunden; t += 10) {
    const auto bis = beginn + std::chrono::seconds(t);
    while (Uhr::now() < bis) {
      for (auto& b : alle) b.sammle();
      std::this_thread::sleep_for(100ms);
    }
    for (auto& b : alle) b.sammle();
    const double dauer = std::chrono::duration<double>(Uhr::now() - letzte).count();
    letzte = Uhr::now();
    std::printf("%8d", t);
    for (size_t i = 1; i < alle.size(); ++i) {
      const auto& b = alle[i];
      double fps = 0;
      if (b.zaehler && vorher[i]) fps = static_cast<double>(*b.zaehler - *vorher[i]) / dauer;
      vorher[i] = b.zaehler;
      kleinste = std::min(kleinste, fps);
      if (fps < ziel_fps) ++unter_ziel;
      std::printf(" %8.1f", fps);
    }
    ::getloadavg(last, 3);
    std::printf("   (Last %.1f)\n", last[0]);
    std::fflush(stdout);
  }

  std::printf("\n%-10s %14s %12s %9s %15s %13s\n", "Prozess", "RSS Anfang MiB", "RSS Ende MiB", "Zuwachs", "Dateien Anfang",
              "Dateien Ende");
  double groesstes = 0;
  for (size_t i = 0; i < alle.size(); ++i) {
    auto ende = stand_von(alle[i].kind->pid());
    if (!anfang[i] || !ende) {
      std::printf("%-10s läuft nicht mehr\n", alle[i].name.c_str());
      groesstes = INFINITY;
      continue;
    }
    const double zuwachs = (ende->rss_mib - anfang[i]->rss_mib) / anfang[i]->rss_mib;
    const double dateien = anfang[i]->dateien ? (double(ende->dateien) - double(anfang[i]->dateien)) / double(anfang[i]->dateien) : 0;
    groesstes = std::max({groesstes, zuwachs, dateien});
    std::printf("%-10s %14.1f %12.1f %8.1f%% %15zu %13zu\n", alle[i].name.c_str(), anfang[i]->rss_mib, ende->rss_mib,
                100 * zuwachs, anfang[i]->dateien, ende->dateien);
  }
  std::printf("\nkleinster Wert %.1f Bilder/s (Ziel ≥ %.0f, Verhältnis %.2f), %d Werte unter dem Ziel; größter Zuwachs "
              "%.1f %% (Ziel ≤ %.0f %%)\n",
              kleinste, ziel_fps, kleinste / ziel_fps, unter_ziel, 100 * groesstes, 100 * ziel_wachstum);
  for (auto& b : alle)
    for (auto& w : b.warnungen) std::printf("[%s] %s\n", b.name.c_str(), w.c_str());

  maler->halte();
  for (size_t i = alle.size(); i-- > 0;) alle[i].kind->signal(SIGINT);
  for (auto& b : alle) b.kind->beende(10s);
  relay.stoppe(5s);
  std::error_code egal;
  std::filesystem::remove_all(ordner, egal);
  return kleinste >= ziel_fps && groesstes <= ziel_wachstum ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Catching up: a guest stopped for a while, then resumed

// The probe of a driver's stage line "BUEHNE {…,"probe":[r,g,b],…}"; none before a picture.
std::optional<std::array<int, 3>> probe_von(const std::string& zeile) {
  const auto i = zeile.find("\"probe\":[");
  if (i == std::string::npos) return std::nullopt;
  std::array<int, 3> p{};
  if (std::sscanf(zeile.c_str() + i + 9, "%d,%d,%d", &p[0], &p[1], &p[2]) != 3) return std::nullopt;
  return p;
}

constexpr double ziel_aufholen_s = 2.0;

int aufholen(int halt_s) {
  ::alarm(static_cast<unsigned>(4 * halt_s + 300));
  ::setenv("KIVRA_OHNE_TON", "", 1);
  auto platz = richte_laufplatz("aufholen");
  if (!platz) return 1;
  auto& relay = *platz->relay;
  auto& xvfb = platz->xvfb;
  const auto& ordner = platz->ordner;

  // The screen changes in parts 30 times a second; the block around the stage's probe shows
  // the step of 500 ms it was painted in.
  const auto beginn = Uhr::now();
  auto schritt_jetzt = [&] { return static_cast<uint64_t>((Uhr::now() - beginn) / 500ms); };
  const xcb_rectangle_t probe{bild_breite / 4 - 80, bild_hoehe / 4 - 60, 160, 120};
  auto maler = kivra_testhilfe::male_zeitfarben(xvfb.anzeige(), bild_breite, bild_hoehe, probe, schritt_jetzt);
  auto ende = [&](int rc) {
    maler->halte();
    relay.stoppe(5s);
    std::error_code egal;
    std::filesystem::remove_all(ordner, egal);
    return rc;
  };

  // As in the soak run: everybody with test camera, test sound and microphone on.
  auto medien = [](std::vector<std::string> a, const std::string& hz) {
    for (const char* m : {"--kamera", "--mikro", "--testkamera", "--warnungen", "--testton"}) a.push_back(m);
    a.push_back(hz);
    return a;
  };
  Kind host(KIVRA_SITZUNG_PROGRAMM, medien({"teilen", "Gastgeber"}, "440"), true);
  auto einladung = host.warte_zeile("  kivra schauen ", 30s);
  if (!einladung) {
    std::fprintf(stderr, "keine Einladung vom Gastgeber\n");
    return ende(1);
  }
  Kind gast(KIVRA_SITZUNG_PROGRAMM, medien({"schauen", "Gast1", *einladung, "--buehne-ms", "100"}, "660"), true);
  // Two more guests, so the stopped one also holds their cameras' streams.
  std::vector<std::unique_ptr<Kind>> andere;
  for (const char* hz : {"880", "990"})
    andere.push_back(std::make_unique<Kind>(
        KIVRA_SITZUNG_PROGRAMM, medien({"schauen", fmt::format("Gast{}", andere.size() + 2), *einladung}, hz), true));
  // How many steps behind the present the guest's next stage report is; -1 without a dated picture.
  auto naechster_rueckstand = [&](std::chrono::milliseconds frist) -> std::optional<int> {
    auto z = gast.warte_zeile("BUEHNE ", frist);
    if (!z) return std::nullopt;
    host.sammle();
    for (auto& k : andere) k->sammle();
    auto p = probe_von(*z);
    auto gezeigt = p ? kivra_testhilfe::zeitschritt((*p)[0], (*p)[1], (*p)[2]) : std::nullopt;
    return gezeigt ? kivra_testhilfe::schritte_zurueck(schritt_jetzt(), *gezeigt) : -1;
  };
  auto ist_aktuell = [](std::optional<int> r) { return r && *r >= 0 && *r <= 2; };
  const auto bis_bild = Uhr::now() + 60s;
  while (Uhr::now() < bis_bild && !ist_aktuell(naechster_rueckstand(5s))) {
  }
  // The flow control windows grow in the first seconds of a meeting; the stop comes after that.
  const auto eingelaufen = Uhr::now() + 30s;
  while (Uhr::now() < eingelaufen) (void)naechster_rueckstand(1s);

  double last[3] = {0, 0, 0};
  ::getloadavg(last, 3);
  std::printf("Aufholen: Gastgeber und 3 Gäste (Testkamera, Testton, Mikrofon an), Bildschirm %d×%d mit 30 Änderungen "
              "je Sekunde, Gast1 %d s angehalten; Last der Maschine %.1f\n",
              bild_breite, bild_hoehe, halt_s, last[0]);
  std::vector<double> zeiten;
  for (int runde = 1; runde <= 2; ++runde) {
    gast.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(halt_s));
    // Reports written before the stop are no news of the time after it.
    gast.ueberspringe();
    const auto weiter = Uhr::now();
    gast.signal(SIGCONT);
    std::string verlauf;
    std::optional<double> bis_aktuell;
    int in_folge = 0;
    while (Uhr::now() - weiter < std::chrono::seconds(halt_s + 30)) {
      auto r = naechster_rueckstand(5s);
      const double t = std::chrono::duration<double>(Uhr::now() - weiter).count();
      if (!r) break;
      verlauf += *r < 0 ? fmt::format(" {:.1f}:-", t) : fmt::format(" {:.1f}:{}", t, *r);
      if (!ist_aktuell(r)) {
        in_folge = 0;
        continue;
      }
      if (++in_folge == 1) bis_aktuell = t;
      if (in_folge == 2) break;
    }
    if (in_folge < 2) bis_aktuell.reset();
    std::printf("\nRunde %d: Rückstand des gezeigten Bildes in Schritten zu 500 ms (Sekunden nach dem Weiterlaufen: "
                "Schritte)\n %s\n",
                runde, verlauf.c_str());
    if (bis_aktuell) {
      zeiten.push_back(*bis_aktuell);
      std::printf("Runde %d: aktuelle Bilder %.1f s nach dem Weiterlaufen\n", runde, *bis_aktuell);
    } else {
      std::printf("Runde %d: keine aktuellen Bilder\n", runde);
    }
    std::fflush(stdout);
    // Back in step before the next round.
    const auto ruhe = Uhr::now() + 15s;
    while (Uhr::now() < ruhe) (void)naechster_rueckstand(1s);
  }
  gast.sammle();
  host.sammle();
  for (const auto* k : {&host, &gast})
    for (const auto& z : k->zeilen)
      if (z.rfind("WARNUNG ", 0) == 0) std::printf("[%s] %s\n", k == &host ? "Gastgeber" : "Gast", z.c_str());
  const double schlechteste = zeiten.size() == 2 ? std::max(zeiten[0], zeiten[1]) : INFINITY;
  std::printf("\nZeit bis zu aktuellen Bildern nach %d s Halt: schlechteste Runde %.1f s (Ziel ≤ %.0f s, Verhältnis %.2f)\n",
              halt_s, schlechteste, ziel_aufholen_s, schlechteste / ziel_aufholen_s);
  gast.signal(SIGINT);
  for (auto& k : andere) k->signal(SIGINT);
  host.signal(SIGINT);
  gast.beende(10s);
  for (auto& k : andere) k->beende(10s);
  host.beende(10s);
  return ende(schlechteste <= ziel_aufholen_s ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string modus = argc > 1 ? argv[1] : "";
  if (modus == "latenz" && argc > 2) return latenz(argv[2]);
  if (modus == "fenster") return fenster(argc > 2 ? argv[2] : KIVRA_PROGRAMM);
  if (modus == "gastgeber") return gastgeber();
  if (modus == "gaeste" && argc > 3) return gaeste(std::atoi(argv[2]), argv[3]);
  if (modus == "dauer") return dauerlauf(argc > 2 ? std::max(10, std::atoi(argv[2])) : 900);
  if (modus == "aufholen") return aufholen(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
  if (!modus.empty()) {
    std::fprintf(stderr, "Aufruf: bench-sitzung [dauer [SEKUNDEN] | aufholen [SEKUNDEN] | latenz direkt|relay | fenster [PROGRAMM] | gastgeber | gaeste N EINLADUNG]\n");
    return 2;
  }
  return alles();
}
