#pragma once
// Screen capture: one monitor as a stream of NV12 pictures of one fixed size, at most `fps` per
// second, each sent with its capture time on the caller's channel. In an X11 session the primary
// monitor of the X server named by DISPLAY; in a Wayland session (XDG_SESSION_TYPE, else
// WAYLAND_DISPLAY) the monitor the desktop portal grants, through PipeWire, with the pointer drawn
// in by the compositor. A new picture goes out only when the screen changed (X DAMAGE, or a new
// picture from the compositor) or the pointer moved; after a second without one, a full copy of
// the screen (on Wayland: the newest picture) goes out once per second. A lost X server, or a lost
// PipeWire stream, is reconnected every 250 ms while the capture lasts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <kivra_core/bild.hpp>
#include <kivra_laufzeit/fehler.hpp>
#include <kivra_laufzeit/kanal.hpp>

namespace kivra_win {

struct Aufnahmevorgabe {
  // Size and rate, as in {1920, 1200, 30}; the Wayland fields start empty. A constructor, not an
  // aggregate, so a short list leaves no field to -Wmissing-field-initializers.
  Aufnahmevorgabe(uint32_t breite = 1920, uint32_t hoehe = 1200, uint32_t bilder_je_s = 30)
      : max_breite(breite), max_hoehe(hoehe), fps(bilder_je_s) {}

  uint32_t max_breite;
  uint32_t max_hoehe;
  uint32_t fps;  // 0 counts as 1
  // Wayland only: the portal's restore token from an earlier meeting (empty: the desktop asks), and
  // who keeps a new one. Called on the capture thread whenever the portal hands out another token.
  std::string portal_token;
  std::function<void(const std::string&)> neues_portal_token;
  // Set by the caller to give up a start that still waits (for the desktop's dialog): the start
  // returns at once with "Start abgebrochen" and the portal session is closed.
  std::shared_ptr<const std::atomic<bool>> abbruch;
  // Called once on the capture thread when the capture ends by itself for good: the desktop ended
  // the share ("Bildschirmfreigabe beendet"). Nothing is reopened then; the pictures stop.
  std::function<void(const kivra_laufzeit::Fehler&)> bei_ende;
};

// A captured picture and its capture time (jetzt_us). The receiver owns its share of the picture.
struct Rohbild {
  std::shared_ptr<const kivra_core::Nv12Bild> bild;
  uint64_t zeit_us = 0;
};
using Rohbildsender = kivra_laufzeit::SchlangeSender<Rohbild>;

// The running capture; releasing the last handle stops it.
class Bildschirmaufnahme {
 public:
  Bildschirmaufnahme(std::shared_ptr<std::atomic<bool>> halt, std::thread faden, uint32_t breite, uint32_t hoehe);
  ~Bildschirmaufnahme();
  Bildschirmaufnahme(const Bildschirmaufnahme&) = delete;
  Bildschirmaufnahme& operator=(const Bildschirmaufnahme&) = delete;

  // Size of the produced pictures, fixed for the capture's life.
  uint32_t breite() const { return breite_; }
  uint32_t hoehe() const { return hoehe_; }

 private:
  friend void stoppe_bildschirmaufnahme(Bildschirmaufnahme&);
  std::shared_ptr<std::atomic<bool>> halt_;
  std::mutex faden_sperre_;
  std::thread faden_;
  uint32_t breite_;
  uint32_t hoehe_;
};

// Starts the capture thread and waits at most 10 s for its start report (on Wayland 120 s: the
// desktop's dialog waits for the user). Errors: "kein X-Server" (DISPLAY unreachable), "kein
// Bildschirm gefunden", "Bildschirmportal fehlt" (no D-Bus session bus, no xdg-desktop-portal or
// one without ScreenCast), "Bildschirmfreigabe abgelehnt" (the dialog was refused or cancelled),
// "Bildschirm lässt sich nicht aufnehmen" (the server, portal or PipeWire lacks what capture needs),
// "Bildschirm meldet keine Grösse", "Bildschirmaufnahme antwortet nicht" (no report in time; the
// thread is told to stop).
kivra_laufzeit::Ergebnis<std::shared_ptr<Bildschirmaufnahme>> starte_bildschirmaufnahme(const Aufnahmevorgabe& vorgabe,
                                                                                        Rohbildsender sender);

// Stops and joins the thread; idempotent.
void stoppe_bildschirmaufnahme(Bildschirmaufnahme& aufnahme);

}  // namespace kivra_win
