// Runs one meeting session without the window, as the shell would: a host ("teilen NAME") or a
// guest ("schauen NAME EINLADUNG"), options --kamera and --mikro for the start switches.
//
// Every session event becomes one line "EREIGNIS {json}" on standard output, beside the session's
// own console lines. Standard input takes key presses ("M", "K", "B", one per line) and folder
// choices ("ORDNER /pfad", or "ORDNER" alone for none). SIGINT ends the meeting as Ctrl-C does on
// a console; end of input changes nothing.

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <kivra/sitzung.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_net/ticket.hpp>
#include <kivra_win/buehne.hpp>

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
        else
          return {{"art", "Ordner"},
                  {"ordnername", v.stand.ordnername ? json(*v.stand.ordnername) : json(nullptr)},
                  {"stoerung", v.stand.stoerung ? json(*v.stand.stoerung) : json(nullptr)},
                  {"dateien", v.stand.dateien}};
      },
      e);
}

void schreibe_zeile(const std::string& zeile) {
  static std::mutex sperre;
  std::lock_guard l(sperre);
  std::fwrite(zeile.data(), 1, zeile.size(), stdout);
  std::fflush(stdout);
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
  for (int i = weiter; i < argc; ++i) {
    if (std::string(argv[i]) == "--kamera") p.kamera = true;
    if (std::string(argv[i]) == "--mikro") p.mikro = true;
  }

  // KIVRA_PROTOKOLL: log events on standard error, for looking into a failed run.
  if (std::getenv("KIVRA_PROTOKOLL") != nullptr) {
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
  auto senke = [](kivra::Sitzungsereignis e) { schreibe_zeile("EREIGNIS " + als_json(e).dump() + "\n"); };
  p.ereignissenke = std::make_shared<const std::function<void(kivra::Sitzungsereignis)>>(std::move(senke));
  auto wache = std::make_shared<kivra_laufzeit::Wache<kivra_ordner::Ordnerwahl>>(kivra_ordner::Ordnerwahl{});
  p.ordnerwahl = wache->abonniere();
  auto senke_kopie = p.ereignissenke;

  // Reads keys and folder choices until the input ends; left running when the session is over.
  std::thread([buehne, wache] {
    std::string zeile;
    while (std::getline(std::cin, zeile)) {
      if (zeile.rfind("ORDNER", 0) == 0) {
        if (zeile.size() > 7) wache->sende(std::filesystem::path(zeile.substr(7)));
        else wache->sende(std::nullopt);
      } else if (zeile.size() == 1) {
        kivra_win::nimm_taste(*buehne, static_cast<char>(std::tolower(static_cast<unsigned char>(zeile[0]))));
      }
    }
  }).detach();

  auto griff = rolle == "teilen" ? (*lz)->starte(kivra::teile_bildschirm(std::move(p)))
                                 : (*lz)->starte(kivra::schaue_zu(std::move(p)));
  auto ergebnis = griff.warte_blockierend();
  if (ergebnis && !*ergebnis) ergebnis = std::unexpected(ergebnis->error());
  if (!ergebnis) (*senke_kopie)(kivra::ereignis::Ende{ergebnis.error().voll(), false});
  kivra_win::loese_tastenruf(*buehne);
  (*lz)->beende(std::chrono::milliseconds(500));
  return 0;
}
