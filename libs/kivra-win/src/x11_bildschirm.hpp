#pragma once
// One connection to the X server for screen capture: the primary monitor's area, change
// notification (DAMAGE), the pointer (XFIXES), shared-memory grabs (MIT-SHM) and plain
// GetImage as the full copy.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <kivra_laufzeit/fehler.hpp>

namespace kivra_win::detail {

struct Zeigerbild {
  std::vector<uint8_t> bgra;  // B,G,R,A, not premultiplied
  uint32_t breite = 0;
  uint32_t hoehe = 0;
  int32_t heiss_x = 0;
  int32_t heiss_y = 0;
};

struct X11Ereignisse {
  bool geaendert = false;     // something was drawn
  bool zeigerform = false;    // the pointer image changed
  int verbindungsfehler = 0;  // xcb's connection error code, 0 while the connection is sound
  bool beendet = false;       // the source ended for good (the desktop stopped the share): no reconnect
  bool neue_groesse = false;  // the source's area changed: breite() and hoehe() tell the new one
};

class X11Bildschirm {
 public:
  ~X11Bildschirm();
  // Connects to DISPLAY and finds the primary monitor.
  static kivra_laufzeit::Ergebnis<std::unique_ptr<X11Bildschirm>> oeffne();

  uint32_t breite() const { return breite_; }
  uint32_t hoehe() const { return hoehe_; }

  // Waits at most `dauer` for news from the server and collects what arrived. Follows a change of
  // the screen's size or layout (RandR, or a grab that failed): the area is measured anew.
  X11Ereignisse warte(std::chrono::milliseconds dauer);
  // The changed screen through shared memory (a plain copy where that is missing); B,G,R,X rows.
  bool greife(std::vector<uint8_t>& bgra);
  // The full copy through GetImage.
  bool kopiere_voll(std::vector<uint8_t>& bgra);
  // Pointer position in monitor pixels; false when it is on another screen or unknown.
  bool zeigerort(int32_t& x, int32_t& y);
  bool zeigerbild(Zeigerbild& bild);

  struct Innen;

 private:
  X11Bildschirm();
  // Takes the monitor's current area; true when it changed.
  bool miss_neu();
  std::unique_ptr<Innen> innen_;
  uint32_t breite_ = 0;
  uint32_t hoehe_ = 0;
};

}  // namespace kivra_win::detail
