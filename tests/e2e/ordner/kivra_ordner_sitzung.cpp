// The folder tests' driver: one meeting session without the window ("teilen NAME" or
// "schauen NAME EINLADUNG"), or a device outside every meeting ("fremd EINLADUNG") that asks the
// invited device for blobs and reports how it was turned away.
//
// Session events become lines "EREIGNIS {json}" (folder status with all its counts). Standard
// input takes folder choices: "ORDNER /pfad", or "ORDNER" alone for none. SIGINT ends the
// meeting as Ctrl-C does; end of input changes nothing.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <kivra/sitzung.hpp>
#include <kivra_blobs/uebertragung.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_net/geraet.hpp>
#include <kivra_net/ticket.hpp>
#include <kivra_win/buehne.hpp>

namespace {

using nlohmann::json;

// Lines can come from the event sink, the coroutine and main, so the static mutex keeps each one
// whole. The flush matters when stdout is a pipe: it would otherwise be block-buffered, and a
// reader waiting for an event would not see it yet. The caller supplies the line break.
void schreibe_zeile(const std::string& zeile) {
  static std::mutex sperre;
  std::lock_guard l(sperre);
  std::fwrite(zeile.data(), 1, zeile.size(), stdout);
  std::fflush(stdout);
}

json als_json(const kivra::Sitzungsereignis& e) {
  namespace er = kivra::ereignis;
  // The branches are chosen at compile time because each reads members that only its own event
  // type has; a plain if would not compile.
  return std::visit(
      [](const auto& v) -> json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, er::Einladung>) return {{"art", "Einladung"}, {"text", v.text}};
        else if constexpr (std::is_same_v<V, er::Zuschauen>) return {{"art", "Zuschauen"}};
        else if constexpr (std::is_same_v<V, er::Ende>) return {{"art", "Ende"}, {"grund", v.grund}};
        else if constexpr (std::is_same_v<V, er::Ordner>) {
          // An unset folder name or fault becomes JSON null, so the keys are there in every folder
          // event and a reader can test them with is_null().
          const auto& s = v.stand;
          return {{"art", "Ordner"},
                  {"ordnername", s.ordnername ? json(*s.ordnername) : json(nullptr)},
                  {"stoerung", s.stoerung ? json(*s.stoerung) : json(nullptr)},
                  {"dateien", s.dateien},
                  {"kommen_noch", s.kommen_noch},
                  {"empfangen", s.empfangen},
                  {"doppelt", s.doppelt}};
        } else {
          // Every other event type still yields a line, but only with this placeholder kind.
          return {{"art", "anderes"}};
        }
      },
      e);
}

// Connects to the invited device on the blob protocol and waits until it closes the connection.
kivra_laufzeit::Aufgabe<int> frage_fremd(kivra_net::Ticket ziel) {
  auto g = co_await kivra_net::starte_geraet(kivra_net::Modus::Internet);
  if (!g) {
    schreibe_zeile("FEHLER " + g.error().voll() + "\n");
    co_return 1;
  }
  // Only the id is filled in; the ticket contributes nothing else to the address.
  kivra_p2p::Knotenadresse adresse;
  adresse.id = ziel.kennung;
  // A failed connection is reported as a FEHLER line but still reaches the device shutdown below
  // and returns 0. Only a device that does not start gives 1, so the caller must read the output,
  // not the exit status.
  auto v = co_await g->endpunkt->verbinde(adresse, std::string(kivra_blobs::blob_alpn));
  if (!v) {
    schreibe_zeile("FEHLER " + v.error().voll() + "\n");
  } else {
    auto ende = co_await (*v)->geschlossen();
    schreibe_zeile("GESCHLOSSEN " + json{{"code", ende.code}, {"grund", ende.grund}}.dump() + "\n");
  }
  co_await kivra_net::schliesse_geraet(*g);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Aufruf: kivra-ordner-sitzung teilen NAME | schauen NAME EINLADUNG | fremd EINLADUNG\n");
    return 2;
  }
  const std::string rolle = argv[1];
  // Being set is enough, even to an empty value. The log goes to stderr so that stdout carries
  // nothing but the driver's own lines.
  if (std::getenv("KIVRA_PROTOKOLL") != nullptr) {
    kivra_laufzeit::protokoll::setze_abnehmer([](const kivra_laufzeit::protokoll::Ereignis& e) {
      const std::string z = kivra_laufzeit::protokoll::als_zeile(e) + "\n";
      std::fwrite(z.data(), 1, z.size(), stderr);
    });
  }
  auto lz = kivra_laufzeit::Laufzeit::baue(4, "kivra");
  if (!lz) return 1;

  if (rolle == "fremd") {
    auto t = kivra_net::finde_ticket(argv[2]);
    if (!t) return 2;
    auto r = (*lz)->starte(frage_fremd(*t)).warte_blockierend();
    (*lz)->beende(std::chrono::milliseconds(500));
    return r ? *r : 1;
  }

  kivra::Sitzungsparameter p;
  p.name = argv[2];
  if (rolle == "schauen") {
    if (argc < 4) return 2;
    p.ticket = kivra_net::finde_ticket(argv[3]);
    if (!p.ticket) return 2;
  } else if (rolle != "teilen") {
    return 2;
  }
  // Kept in a local as well, since p is moved into the session and the stage is needed again after
  // it ends.
  auto buehne = kivra_win::neue_buehne();
  p.buehne = buehne;
  auto senke = [](kivra::Sitzungsereignis e) { schreibe_zeile("EREIGNIS " + als_json(e).dump() + "\n"); };
  p.ereignissenke = std::make_shared<const std::function<void(kivra::Sitzungsereignis)>>(std::move(senke));
  auto wache = std::make_shared<kivra_laufzeit::Wache<kivra_ordner::Ordnerwahl>>(kivra_ordner::Ordnerwahl{});
  p.ordnerwahl = wache->abonniere();

  // Detached because getline blocks until input arrives, and a join would hold up the exit after
  // the meeting is over. The thread owns its own reference to the watch, so it may outlast main's.
  std::thread([wache] {
    std::string zeile;
    while (std::getline(std::cin, zeile)) {
      if (zeile.rfind("ORDNER", 0) != 0) continue;
      // The path starts after "ORDNER " (7 characters): "ORDNER /a" has 9 and gives "/a", while
      // "ORDNER" with or without a trailing space clears the choice.
      if (zeile.size() > 7) wache->sende(std::filesystem::path(zeile.substr(7)));
      else wache->sende(std::nullopt);
    }
  }).detach();

  auto griff = rolle == "teilen" ? (*lz)->starte(kivra::teile_bildschirm(std::move(p)))
                                 : (*lz)->starte(kivra::schaue_zu(std::move(p)));
  auto ergebnis = griff.warte_blockierend();
  // The wait and the session can each fail. Folding the inner error into the outer result lets the
  // final event and the exit status test one value.
  if (ergebnis && !*ergebnis) ergebnis = std::unexpected(ergebnis->error());
  if (!ergebnis) schreibe_zeile("EREIGNIS " + json{{"art", "Ende"}, {"grund", ergebnis.error().voll()}}.dump() + "\n");
  kivra_win::loese_tastenruf(*buehne);
  (*lz)->beende(std::chrono::milliseconds(500));
  return ergebnis ? 0 : 1;
}
