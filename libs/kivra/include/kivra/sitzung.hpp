#pragma once
// What a meeting session and the window exchange: the session's events, its start values and
// the entry points. A session never touches the window; it posts events to its sink.
//
// Threads: a session is a task on a runtime of its caller's (apps/kivra builds one per meeting);
// its companions run there too. The sink is called from any of the runtime's and the media
// threads; the caller hands work to its own thread itself (the window posts to the UI thread).
// The stage is shared with the window: its own locks (kivra_win/buehne.hpp) make that safe, and
// the session's key callback on it runs on the thread that calls gib_befehl.
//
// Ownership: the session takes its parameters; it shares the stage and the stop signal with the
// caller. It ends when the stop signal is told, when the host ends the sharing, when the
// connection is lost, or on an error; on its way out it removes its key callback from the stage
// and closes its device. The caller tears the runtime down afterwards.
//
// Errors: the result's `Fehler` carries German context texts. Either the start failed: a device
// that cannot start (the endpoint's error), media that cannot start, for a guest no invitation
// ("Keine Einladung"), a host not reached within 30 s ("Der Gastgeber ist nicht erreichbar") or
// not answering ("Der Gastgeber antwortet nicht"), for a host no invitation (the relay's error,
// or "Das Kivra-Relay ist nicht erreichbar" when it does not answer and no direct address is
// known); or the host's screen capture ended ("Bildschirmaufnahme
// endet", or the desktop's reason). A guest's meeting that ends once it runs is no error: the
// guest posts ereignis::Ende (`beendet` tells the host's end from a lost connection) and returns
// without one, as every stopped session does.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/stoppsignal.hpp>
#include <kivra_net/geraet.hpp>
#include <kivra_net/ticket.hpp>
#include <kivra_ordner/stand.hpp>
#include <kivra_win/buehne.hpp>

namespace kivra {

struct Teilnehmerzeile {
  std::string name;
  std::optional<std::string> weg;     // host only: "direkt", "Relay", "…"
  std::optional<uint32_t> ms;         // host only: the guest's last reported delay
  std::optional<std::string> status;  // host only: "a jour", "hinkt", "still"
  uint16_t id = 0;
  bool kamera = false;
  bool mikro = false;
  bool operator==(const Teilnehmerzeile&) const = default;
};

namespace ereignis {
struct Einladung { std::string text; };
struct Zuschauen { std::string gastgeber; std::string weg; };
struct Bildgroesse { uint16_t breite = 0; uint16_t hoehe = 0; };
struct Geraete { bool kamera = false; bool mikro = false; };
struct Kacheln { std::vector<Teilnehmerzeile> teilnehmer; };  // ascending id, never the poster itself
struct Statistik { std::string weg; std::optional<uint32_t> ms; double fps = 0; };
struct Hinweis { std::string text; };
struct Ende { std::string grund; bool beendet = false; };  // beendet: the host ended the sharing
struct Ordner { kivra_ordner::Ordnerstand stand; };
}  // namespace ereignis

// The variant order is part of the contract (Einladung = 0 … Ordner = 8).
using Sitzungsereignis =
    std::variant<ereignis::Einladung, ereignis::Zuschauen, ereignis::Bildgroesse, ereignis::Geraete, ereignis::Kacheln,
                 ereignis::Statistik, ereignis::Hinweis, ereignis::Ende, ereignis::Ordner>;

// Called from any thread, never blocks, reports nothing.
using Ereignissenke = std::shared_ptr<const std::function<void(Sitzungsereignis)>>;

struct Sitzungsparameter {
  std::string name;
  bool kamera = false;
  bool mikro = false;
  kivra_net::Modus modus = kivra_net::Modus::Internet;
  std::shared_ptr<kivra_win::Buehne> buehne;
  kivra_laufzeit::Stoppsignal stoppsignal;
  Ereignissenke ereignissenke;
  kivra_laufzeit::WacheEmpfaenger<kivra_ordner::Ordnerwahl> ordnerwahl;  // handed on to the folder track
  std::optional<kivra_net::Ticket> ticket;                               // guest only
};

// What a window (or the session driver) asks of a running session: the keys M, K and B. The
// stage carries a command as its character; the session's key callback reads it back with
// als_befehl, the stage switches the tiles itself.
enum class Befehl : char { Mikrofon = 'm', Kamera = 'k', Kacheln = 'b' };

inline void gib_befehl(kivra_win::Buehne& buehne, Befehl befehl) {
  kivra_win::nimm_taste(buehne, static_cast<char>(befehl));
}

// The command a stage character stands for; none for any other character.
inline std::optional<Befehl> als_befehl(char zeichen) {
  for (Befehl b : {Befehl::Mikrofon, Befehl::Kamera, Befehl::Kacheln})
    if (static_cast<char>(b) == zeichen) return b;
  return std::nullopt;
}

// The host's session: shares the screen until stopped.
kivra_laufzeit::Aufgabe<kivra_laufzeit::Ergebnis<void>> teile_bildschirm(Sitzungsparameter p);
// The guest's session: watches the host of p.ticket.
kivra_laufzeit::Aufgabe<kivra_laufzeit::Ergebnis<void>> schaue_zu(Sitzungsparameter p);

}  // namespace kivra
