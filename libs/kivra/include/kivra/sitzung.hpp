#pragma once
// What a meeting session and the window exchange: the session's events, its start values and
// the entry points. A session never touches the window and prints nothing; it posts events to
// its sink.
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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// Host only, once every 3 s for each guest: how it fares by its last report.
struct Gaststand {
  std::string name;
  std::optional<uint32_t> ms = {};  // the report's delay median, with its maximum
  std::optional<uint32_t> ms_max = {};
  double fps = 0;
  std::string status;  // "a jour", "hinkt", "still"
  bool kamera = false;
  bool mikro = false;
  std::string weg;
};

// What a Hinweis is about, for a caller that words it its own way.
enum class Hinweisart : uint8_t { Sonst, Echo, OhneRelay };

namespace ereignis {
struct Einladung {
  std::string text;
  std::optional<std::string> ohne_relay = {};  // why only networks that reach this device can join
  std::optional<std::string> voll = {};        // the invitation with every address (KIVRA_LANGE_EINLADUNG)
};
struct Zuschauen {
  std::string gastgeber;
  std::string weg;
};
struct Bildgroesse {
  uint16_t breite = 0;
  uint16_t hoehe = 0;
};
// The own devices; geschaltet when a switch (or a failed camera) changed them, not at the start.
struct Geraete {
  bool kamera = false;
  bool mikro = false;
  bool geschaltet = false;
};
struct Kacheln {
  std::vector<Teilnehmerzeile> teilnehmer;
};  // ascending id, never the poster itself
struct Statistik {
  std::string weg;
  std::optional<uint32_t> ms;
  double fps = 0;
  // The rest of the guest's report period.
  std::optional<uint32_t> ms_max = {};
  double mbit = 0;
  uint32_t verworfen = 0;
  std::optional<double> ping_ms = {};
};
struct Hinweis {
  std::string text;
  Hinweisart art = Hinweisart::Sonst;
};
struct Ende {
  std::string grund;
  bool beendet = false;
};  // beendet: the host ended the sharing
struct Ordner {
  kivra_ordner::Ordnerstand stand;
};
// A participant came (weg: host only, the guest's path), switched its devices (guest only: the
// others; the own ones are Geraete), left.
struct Gekommen {
  std::string name;
  std::optional<std::string> weg = {};
};
struct Geschaltet {
  std::string name;
  bool kamera = false;
  bool mikro = false;
};
struct Gegangen {
  std::string name;
};
struct Gaeste {
  std::vector<Gaststand> gaeste;
};  // host only, every 3 s
struct Abgewiesen {
  std::string grund;
};  // host: a connection that never became a guest
struct Annahmefehler {
  std::string grund;
};                 // host: taking a connection failed
struct Wartet {};  // host: ready for guests
struct Beendet {
  std::optional<std::string> grund = {};
};                    // host: the sharing ended, grund when it failed
struct Verbinde {};   // guest: connecting to the host
struct Aufgelegt {};  // guest: left the meeting itself
struct Tonlos {};     // sound is off (KIVRA_OHNE_TON)
struct Kamerafehler {
  std::string was;
  std::string grund;
};  // was: "Kamera" or "Kamera-Kodierer"
}  // namespace ereignis

// The variant order is part of the contract (Einladung = 0 … Ordner = 8, then the newer kinds).
using Sitzungsereignis =
    std::variant<ereignis::Einladung, ereignis::Zuschauen, ereignis::Bildgroesse, ereignis::Geraete, ereignis::Kacheln,
                 ereignis::Statistik, ereignis::Hinweis, ereignis::Ende, ereignis::Ordner, ereignis::Gekommen,
                 ereignis::Geschaltet, ereignis::Gegangen, ereignis::Gaeste, ereignis::Abgewiesen,
                 ereignis::Annahmefehler, ereignis::Wartet, ereignis::Beendet, ereignis::Verbinde, ereignis::Aufgelegt,
                 ereignis::Tonlos, ereignis::Kamerafehler>;

// Called from any thread, never blocks, reports nothing.
using Ereignissenke = std::shared_ptr<const std::function<void(Sitzungsereignis)>>;

// Hands `e` to the sink, if there is one.
inline void poste(const Ereignissenke& senke, Sitzungsereignis e) {
  if (senke && *senke) (*senke)(std::move(e));
}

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
  // Host only: a connection that has not introduced itself within this time is closed.
  std::chrono::milliseconds vorstellungsfrist{std::chrono::seconds(30)};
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
