#pragma once
// Screen capture on a Wayland desktop: the monitor the desktop portal grants, as a PipeWire
// stream in shared memory. The compositor draws the pointer into the pictures itself and sends
// pictures only when the screen changed, so the same capture loop as on X11 runs over it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kivra_laufzeit/fehler.hpp>

#include "x11_bildschirm.hpp"

namespace kivra_win::detail {

// Wayland rather than X11 when the session says so (XDG_SESSION_TYPE, else WAYLAND_DISPLAY).
bool ist_wayland_sitzung();

class WaylandBildschirm {
 public:
  ~WaylandBildschirm();
  // Asks the portal for a monitor (with `token` from an earlier grant the desktop asks nobody),
  // connects to PipeWire and waits briefly for the stream's format.
  static kivra_laufzeit::Ergebnis<std::unique_ptr<WaylandBildschirm>> oeffne(const std::string& token,
                                                                             const std::atomic<bool>& halt,
                                                                             std::chrono::milliseconds dialogfrist);

  // Size of the pictures handed out last (before the first: the stream's or the portal's size).
  uint32_t breite() const { return breite_; }
  uint32_t hoehe() const { return hoehe_; }
  // The portal's restore token for the next start; may be empty.
  const std::string& token() const;

  // Runs the stream for at most `dauer`; `geaendert` when a new picture came, a
  // `verbindungsfehler` (errno or 1) once PipeWire or the stream is gone, `beendet` once the
  // desktop closed the portal session (its own "stop sharing"), which also ends the stream.
  X11Ereignisse warte(std::chrono::milliseconds dauer);
  // The newest picture, B,G,R,X rows; false before the first.
  bool greife(std::vector<uint8_t>& bgra);
  // The compositor sends nothing on a still screen: the newest picture again.
  bool kopiere_voll(std::vector<uint8_t>& bgra) { return greife(bgra); }
  // The pointer is in the picture already.
  bool zeigerort(int32_t&, int32_t&) { return false; }
  bool zeigerbild(Zeigerbild&) { return false; }

  struct Innen;

 private:
  WaylandBildschirm();
  std::unique_ptr<Innen> innen_;
  uint32_t breite_ = 0;
  uint32_t hoehe_ = 0;
};

}  // namespace kivra_win::detail
