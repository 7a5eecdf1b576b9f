// Runs one meeting session without the window, as the shell would: a host ("teilen NAME") or a
// guest ("schauen NAME EINLADUNG"), options --kamera and --mikro for the start switches.
//
// Every session event of the kinds Einladung … Ordner becomes one line "EREIGNIS {json}" on
// standard output; the events also make the console lines a shell prints (kivra/konsole.hpp; the
// session itself prints nothing). Standard input takes key presses ("M", "K", "B", one per line)
// and folder choices ("ORDNER /pfad", or "ORDNER" alone for none). SIGINT ends the meeting as
// Ctrl-C does on a console; end of input changes nothing.
//
// For machines without camera and sound card:
//   --testkamera   a synthetic camera (640 × 480, 30 pictures per second) instead of the default
//   --testton HZ   a sound device that plays a sine of HZ into the microphone and measures what
//                  the speaker plays; sound is on even when KIVRA_OHNE_TON is set. Once a second:
//                  "TON {"schritte":n,"pegel":{"HZ":power,…}}" for the frequencies of --messe
//                  (comma-separated, default 440,660,880) and HZ itself.
//   --warnungen    log events of level WARN and above as "WARNUNG <line>" on standard output.
//   --protokoll    log events of level INFO and above as "PROTOKOLL <line>" on standard output.
//   --genau ZIEL   with --protokoll, the events of log target ZIEL from level DEBUG on.
//   --buehne-ms MS the stage report's period (default 1000), for dating pictures more finely.
// Once a period the stage: "BUEHNE {"bildschirm":[breite,hoehe,zaehler],"probe":[r,g,b],
// "kacheln":[ids],"schluesselbilder":n,"kachelbilder":{"id":zaehler}}" ("probe" is the screen
// picture's pixel at a quarter of its width and height, null before the first picture; n counts
// the screen's pictures that were keyframes; the tiles' picture counters by participant id;
// "bildschirm_bytes": the screen's bytes that arrived so far, skipped ones too; "uhr_ms": the report's time on the
// machine's monotonic clock).

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <kivra/konsole.hpp>
#include <kivra/sitzung.hpp>
#include <kivra_win/kamera.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_net/ticket.hpp>
#include <kivra_win/buehne.hpp>
#include <kivra_testhilfe/zahlen.hpp>

#include "medien.hpp"
#include "testton.hpp"

namespace {

using nlohmann::json;

json zeilen_json(const std::vector<kivra::Teilnehmerzeile>& zeilen) {
  json a = json::array();
  for (const auto& z : zeilen) {
    json o{{"name", z.name}, {"id", z.id}, {"kamera", z.kamera}, {"mikro", z.mikro}};
    o["weg"] = z.weg ? json(*z.weg) : json(nullptr);
    o["ms"] = z.ms ? json(*z.ms) : json(nullptr);
    o["status"] = z.status ? json(*z.status) : json(nullptr);
    a.push_back(std::move(o));
  }
  return a;
}

// Null for the kinds that make a console line only.
json als_json(const kivra::Sitzungsereignis& e) {
  namespace er = kivra::ereignis;
  return std::visit(
      [](const auto& v) -> json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, er::Einladung>) return {{"art", "Einladung"}, {"text", v.text}};
        else if constexpr (std::is_same_v<V, er::Zuschauen>)
          return {{"art", "Zuschauen"}, {"gastgeber", v.gastgeber}, {"weg", v.weg}};
        else if constexpr (std::is_same_v<V, er::Bildgroesse>)
          return {{"art", "Bildgroesse"}, {"breite", v.breite}, {"hoehe", v.hoehe}};
        else if constexpr (std::is_same_v<V, er::Geraete>)
          return {{"art", "Geraete"}, {"kamera", v.kamera}, {"mikro", v.mikro}};
        else if constexpr (std::is_same_v<V, er::Kacheln>)
          return {{"art", "Kacheln"}, {"teilnehmer", zeilen_json(v.teilnehmer)}};
        else if constexpr (std::is_same_v<V, er::Statistik>)
          return {{"art", "Statistik"}, {"weg", v.weg}, {"ms", v.ms ? json(*v.ms) : json(nullptr)}, {"fps", v.fps}};
        else if constexpr (std::is_same_v<V, er::Hinweis>) return {{"art", "Hinweis"}, {"text", v.text}};
        else if constexpr (std::is_same_v<V, er::Ende>)
          return {{"art", "Ende"}, {"grund", v.grund}, {"beendet", v.beendet}};
        else if constexpr (std::is_same_v<V, er::Ordner>)
          return {{"art", "Ordner"},
                  {"ordnername", v.stand.ordnername ? json(*v.stand.ordnername) : json(nullptr)},
                  {"stoerung", v.stand.stoerung ? json(*v.stand.stoerung) : json(nullptr)},
                  {"dateien", v.stand.dateien}};
        else return nullptr;
      },
      e);
}

void schreibe_zeile(const std::string& zeile) {
  static std::mutex sperre;
  std::lock_guard l(sperre);
  std::fwrite(zeile.data(), 1, zeile.size(), stdout);
  std::fflush(stdout);
}

void melde_ereignis(const kivra::Sitzungsereignis& e) {
  const json j = als_json(e);
  if (!j.is_null()) schreibe_zeile("EREIGNIS " + j.dump() + "\n");
}

void nimm_ereignis(const kivra::Sitzungsereignis& e) {
  static kivra::Konsolenzeilen konsole;
  const auto k = konsole.zu(e);
  for (const auto& z : k.vor) schreibe_zeile(z);
  melde_ereignis(e);
  for (const auto& z : k.nach) schreibe_zeile(z);
}

json buehne_json(kivra_win::Buehne& b) {
  std::shared_ptr<const kivra_win::BgraBild> bild;
  {
    std::lock_guard l(b.bildschirm.bild_sperre);
    bild = b.bildschirm.bild;
  }
  json o;
  if (bild && bild->breite > 0 && bild->hoehe > 0) {
    o["bildschirm"] = {bild->breite, bild->hoehe, b.bildschirm.bildzaehler.load()};
    // A quarter in from the top left: the middle is where X puts the pointer, which capture draws in.
    const size_t i = (static_cast<size_t>(bild->hoehe / 4) * bild->breite + bild->breite / 4) * 4;
    o["probe"] = {bild->pixel[i], bild->pixel[i + 1], bild->pixel[i + 2]};
    o["schluesselbilder"] = b.bildschirm.schluesselbilder.load();
  } else {
    o["bildschirm"] = {0, 0, 0};
    o["probe"] = nullptr;
    o["schluesselbilder"] = 0;
  }
  o["bildschirm_bytes"] = b.bildschirm_bytes.load();
  o["kacheln"] = kivra_win::kachel_ids(b);
  json zaehler = json::object();
  for (uint16_t id : kivra_win::kachel_ids(b))
    if (auto spur = kivra_win::finde_kachel(b, id)) zaehler[std::to_string(id)] = spur->bildzaehler.load();
  o["kachelbilder"] = std::move(zaehler);
  // The monotonic clock is the machine's: reports of several processes can be set side by side.
  o["uhr_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  return o;
}

json ton_json(const kivra::Testton& t) {
  json pegel = json::object();
  for (auto [hz, p] : t.pegel()) pegel[std::to_string(hz)] = p;
  return {{"schritte", t.schritte()}, {"pegel", pegel}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Aufruf: kivra-sitzung teilen NAME | schauen NAME EINLADUNG [--kamera] [--mikro]\n");
    return 2;
  }
  const std::string rolle = argv[1];
  kivra::Sitzungsparameter p;
  p.name = argv[2];
  int weiter = 3;
  if (rolle == "schauen") {
    if (argc < 4) return 2;
    p.ticket = kivra_net::finde_ticket(argv[3]);
    if (!p.ticket) {
      std::fprintf(stderr, "keine Einladung gefunden\n");
      return 2;
    }
    weiter = 4;
  } else if (rolle != "teilen") {
    return 2;
  }
  bool testkamera = false;
  bool warnungen = false;
  bool protokoll = false;
  std::string genau;
  int ton_hz = -1;
  int buehne_ms = 1000;
  std::vector<int> messe = {440, 660, 880};
  for (int i = weiter; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--kamera") p.kamera = true;
    if (a == "--mikro") p.mikro = true;
    if (a == "--testkamera") testkamera = true;
    if (a == "--testton" && i + 1 < argc) ton_hz = std::atoi(argv[++i]);
    if (a == "--messe" && i + 1 < argc) messe = kivra_testhilfe::zahlenliste(argv[++i]);
    if (a == "--warnungen") warnungen = true;
    if (a == "--protokoll") protokoll = true;
    if (a == "--genau" && i + 1 < argc) genau = argv[++i];
    if (a == "--buehne-ms" && i + 1 < argc) buehne_ms = std::max(10, std::atoi(argv[++i]));
  }
  std::unique_ptr<kivra::Testton> testton;
  if (ton_hz >= 0) {
    ::unsetenv("KIVRA_OHNE_TON");
    if (ton_hz > 0 && std::find(messe.begin(), messe.end(), ton_hz) == messe.end()) messe.push_back(ton_hz);
    testton = std::make_unique<kivra::Testton>(messe, ton_hz);
  }
  {
    kivra::Medienquellen q;
    if (testkamera) q.kamera = [] { return kivra_win::synthetische_kamera(kivra_win::SynthetischeKamera{}); };
    if (testton) q.tonwirt = &testton->wirt();
    kivra::setze_medienquellen(std::move(q));
  }

  // KIVRA_PROTOKOLL: log events on standard error, for looking into a failed run.
  if (protokoll) {
    kivra_laufzeit::protokoll::setze_abnehmer([genau](const kivra_laufzeit::protokoll::Ereignis& e) {
      using kivra_laufzeit::protokoll::Stufe;
      if (e.stufe >= Stufe::Info || (e.stufe == Stufe::Debug && !genau.empty() && e.ziel == genau))
        schreibe_zeile("PROTOKOLL " + kivra_laufzeit::protokoll::als_zeile(e) + "\n");
    });
  } else if (warnungen) {
    kivra_laufzeit::protokoll::setze_abnehmer([](const kivra_laufzeit::protokoll::Ereignis& e) {
      if (e.stufe >= kivra_laufzeit::protokoll::Stufe::Warn)
        schreibe_zeile("WARNUNG " + kivra_laufzeit::protokoll::als_zeile(e) + "\n");
    });
  } else if (std::getenv("KIVRA_PROTOKOLL") != nullptr) {
    kivra_laufzeit::protokoll::setze_abnehmer([](const kivra_laufzeit::protokoll::Ereignis& e) {
      const std::string z = kivra_laufzeit::protokoll::als_zeile(e) + "\n";
      std::fwrite(z.data(), 1, z.size(), stderr);
    });
  }
  auto lz = kivra_laufzeit::Laufzeit::baue(4, "kivra");
  if (!lz) {
    std::fprintf(stderr, "Kivra konnte nicht starten.\n");
    return 1;
  }
  auto buehne = kivra_win::neue_buehne();
  p.buehne = buehne;
  auto senke = [](kivra::Sitzungsereignis e) { nimm_ereignis(e); };
  p.ereignissenke = std::make_shared<const std::function<void(kivra::Sitzungsereignis)>>(std::move(senke));
  auto wache = std::make_shared<kivra_laufzeit::Wache<kivra_ordner::Ordnerwahl>>(kivra_ordner::Ordnerwahl{});
  p.ordnerwahl = wache->abonniere();

  // Reads keys and folder choices until the input ends; left running when the session is over.
  std::thread([buehne, wache] {
    std::string zeile;
    while (std::getline(std::cin, zeile)) {
      if (zeile.rfind("ORDNER", 0) == 0) {
        if (zeile.size() > 7) wache->sende(std::filesystem::path(zeile.substr(7)));
        else wache->sende(std::nullopt);
      } else if (zeile.size() == 1) {
        const char taste = static_cast<char>(std::tolower(static_cast<unsigned char>(zeile[0])));
        if (auto befehl = kivra::als_befehl(taste)) kivra::gib_befehl(*buehne, *befehl);
      }
    }
  }).detach();

  // The stage and the sound as a test sees them, once a period until the session is over.
  std::atomic<bool> fertig{false};
  std::thread melder([&] {
    const int schritt_ms = std::min(100, buehne_ms);
    int seit_buehne = 0, seit_ton = 0;
    while (!fertig.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(schritt_ms));
      seit_buehne += schritt_ms;
      seit_ton += schritt_ms;
      if (seit_buehne >= buehne_ms) {
        seit_buehne = 0;
        schreibe_zeile("BUEHNE " + buehne_json(*buehne).dump() + "\n");
      }
      if (seit_ton >= 1000) {
        seit_ton = 0;
        if (testton) schreibe_zeile("TON " + ton_json(*testton).dump() + "\n");
      }
    }
  });

  auto griff = rolle == "teilen" ? (*lz)->starte(kivra::teile_bildschirm(std::move(p)))
                                 : (*lz)->starte(kivra::schaue_zu(std::move(p)));
  auto ergebnis = griff.warte_blockierend();
  fertig.store(true);
  melder.join();
  if (ergebnis && !*ergebnis) ergebnis = std::unexpected(ergebnis->error());
  // The driver's own end: no console line, as the session printed none for it.
  if (!ergebnis) melde_ereignis(kivra::ereignis::Ende{ergebnis.error().voll(), false});
  kivra_win::loese_tastenruf(*buehne);
  (*lz)->beende(std::chrono::milliseconds(500));
  lz->reset();
  // The media are released with the runtime's tasks; the sound device must outlive them.
  testton.reset();
  return 0;
}
