#pragma once
// What the modes of bench-sitzung share: output, child processes, sessions in this process,
// figures, a run place of its own.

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

namespace bench_sitzung {

using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;
namespace lz = kivra_laufzeit;
using kivra_testhilfe::Relay;
using kivra_testhilfe::Xvfb;

constexpr double ziel_median_ms = 60.0;
constexpr int bild_breite = 1920;
constexpr int bild_hoehe = 1080;

// Where this program's own results go once standard output is given to the sessions' lines.
inline FILE* ausgabe = stdout;

inline void schreibe(const std::string& zeile) {
  static std::mutex sperre;
  std::lock_guard l(sperre);
  std::fwrite(zeile.data(), 1, zeile.size(), ausgabe);
  std::fflush(ausgabe);
}

// The sessions print their console lines on standard output; a child keeps its own results on a
// copy of it and sends the sessions' lines to /dev/null.
inline void behalte_ausgabe_fuer_mich() {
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
inline void zeige_warnungen(const std::string& rolle) {
  lz::protokoll::setze_abnehmer([rolle](const lz::protokoll::Ereignis& e) {
    if (e.stufe < lz::protokoll::Stufe::Warn) return;
    const std::string z = fmt::format("[{}] {}\n", rolle, lz::protokoll::als_zeile(e));
    std::fwrite(z.data(), 1, z.size(), stderr);
  });
}

inline bool warte_bis(const std::function<bool()>& fertig, std::chrono::milliseconds dauer) {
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
inline std::unique_ptr<kivra_testhilfe::Malfaden> dauermaler(const std::string& anzeige, unsigned saat) {
  return kivra_testhilfe::male_rechtecke(anzeige, bild_breite, bild_hoehe, saat);
}

// ---------------------------------------------------------------------------------------------
// Sessions in this process

// What a session's event sink saw. The sink is called from any thread and never waits long.
struct Beobachtung {
  std::mutex sperre;
  std::optional<std::string> einladung;
  std::string weg;                  // the guest's path as last reported: "direkt", "Relay", "…"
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
    s->griff_ =
        gast ? s->lz_->starte(kivra::schaue_zu(std::move(p))) : s->lz_->starte(kivra::teile_bildschirm(std::move(p)));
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
inline std::optional<uint32_t> neue_probe(kivra_win::Buehne& b, uint64_t& zuletzt) {
  auto bild = kivra_win::neues_bild(b.bildschirm, zuletzt);
  if (!bild || bild->breite == 0 || bild->hoehe == 0) return std::nullopt;
  const size_t i = (static_cast<size_t>(bild->hoehe / 4) * bild->breite + bild->breite / 4) * 4;
  if (i + 2 >= bild->pixel.size()) return std::nullopt;
  return uint32_t{bild->pixel[i]} << 16 | uint32_t{bild->pixel[i + 1]} << 8 | bild->pixel[i + 2];
}

inline std::string lies_datei_frueh(const std::string& pfad) {
  std::ifstream f(pfad);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Within 40 per channel: H.264 at its quality and the colour conversions both ways.
inline bool gleiche_farbe(uint32_t a, uint32_t b) {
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

// Glass to glass: 10 colour changes to settle, then 120 measured, each the milliseconds until
// `zeigt(farbe)` holds (none: missed). `vor_messung` runs before the first measured change;
// `vorbei()` ends the run early.
struct Farbwechsel {
  std::vector<double> werte_ms;
  int verfehlt = 0;
};
template <class Zeigt>
Farbwechsel miss_farbwechsel(Maler& maler, Zeigt zeigt, const std::function<void()>& vor_messung,
                             const std::function<bool()>& vorbei) {
  const uint32_t farben[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  constexpr int vorlauf = 10;
  constexpr int messungen = 120;
  std::mt19937 zufall(7);
  // A pause of random length between changes, so a change does not always meet the capture at
  // the same point of its 33 ms period.
  std::uniform_int_distribution<int> pause_ms(10, 60);
  Farbwechsel f;
  for (int i = 0; i < vorlauf + messungen; ++i) {
    if (i == vorlauf && vor_messung) vor_messung();
    const uint32_t farbe = farben[i % 4];
    const auto ms = ms_bis_sichtbar(maler, farbe, [&] { return zeigt(farbe); });
    if (i >= vorlauf) {
      if (ms) f.werte_ms.push_back(*ms);
      else ++f.verfehlt;
    }
    if (vorbei()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(zufall)));
  }
  return f;
}

// Waits for standard input to end (the benchmark closing it, or dying), then runs `stopp`.
inline void stoppe_bei_eingabeende(std::function<void()> stopp) {
  std::thread([stopp = std::move(stopp)] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    stopp();
  }).detach();
}

inline double quantil(std::vector<double> werte, double q) {
  if (werte.empty()) return NAN;
  std::sort(werte.begin(), werte.end());
  // Nearest rank.
  const size_t rang = static_cast<size_t>(std::ceil(q * static_cast<double>(werte.size())));
  return werte[std::clamp<size_t>(rang, 1, werte.size()) - 1];
}

inline double median(std::vector<double> werte) {
  if (werte.empty()) return NAN;
  std::sort(werte.begin(), werte.end());
  const size_t n = werte.size();
  return n % 2 ? werte[n / 2] : (werte[n / 2 - 1] + werte[n / 2]) / 2;
}

// ---------------------------------------------------------------------------------------------
// A run of its own

inline std::string lies_datei(const std::filesystem::path& pfad) {
  std::ifstream f(pfad);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A run of its own: folders for home and settings, loopback only, a relay and a screen.
struct Laufplatz {
  std::filesystem::path ordner;
  std::unique_ptr<Relay> relay;
  Xvfb xvfb;
};

inline std::unique_ptr<Laufplatz> richte_laufplatz(const std::string& art) {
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

// The modes, one file each.
int latenz(const std::string& weg_soll);
int fenster(const std::string& programm);
int gastgeber();
int gaeste(int anzahl, const std::string& einladung);
int alles();
int dauerlauf(int sekunden);
int aufholen(int halt_s);

}  // namespace bench_sitzung
