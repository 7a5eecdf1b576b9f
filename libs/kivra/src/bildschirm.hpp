#pragma once
// The host's screen path: capture thread → picture channel → encoding thread → unit channel →
// forwarding thread → screen broadcast. Nothing on it waits for the network, so a slow guest
// never slows capture or encoding; it loses units inside the broadcast instead.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <kivra_core/einheit.hpp>
#include <kivra_laufzeit/fehler.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_win/aufnahme.hpp>
#include <kivra_win/kodierer.hpp>

namespace kivra {

using Einheitszeiger = std::shared_ptr<const kivra_core::Einheit>;

// Screen units kept for lagging send loops (about 8 s at 30 pictures per second).
inline constexpr size_t bildschirm_rundruf_groesse = 256;

// Thread body: feeds captured pictures to the encoder and repeats the last one when a keyframe is
// wanted or the screen has been still for `wiederholung`. Returns when the picture channel closes.
void kodiere_bildschirm(kivra_laufzeit::SchlangeEmpfaenger<kivra_win::Rohbild> bilder,
                        std::shared_ptr<kivra_win::Kodierer> kodierer,
                        std::chrono::milliseconds wiederholung = std::chrono::seconds(1));

// Thread body: every encoded unit into the broadcast, shared once for all subscribers. Returns
// when the unit channel closes (the encoder was released).
void reiche_bildschirm_weiter(kivra_laufzeit::SchlangeEmpfaenger<kivra_win::Kodierergebnis> einheiten,
                              kivra_laufzeit::Rundruf<Einheitszeiger> rundruf);

// The running screen path. Releasing it stops the capture, joins the encoding thread, releases
// the encoder and joins the forwarding thread (which ends once nobody else holds the encoder).
class Bildschirmweg {
 public:
  Bildschirmweg() = default;
  ~Bildschirmweg();
  Bildschirmweg(const Bildschirmweg&) = delete;
  Bildschirmweg& operator=(const Bildschirmweg&) = delete;

  uint32_t breite() const { return breite_; }
  uint32_t hoehe() const { return hoehe_; }
  // Keyframe requests and the Pong clock; valid for the path's life.
  kivra_win::Kodierer& kodierer() const { return *kodierer_; }
  // The screen broadcast's sending side, the source {0, Bildschirm}.
  const kivra_laufzeit::Rundruf<Einheitszeiger>& rundruf() const { return rundruf_; }

  // Stops the capture; the encoding thread then ends on its own. Idempotent.
  void stoppe_aufnahme();

 private:
  friend kivra_laufzeit::Ergebnis<std::unique_ptr<Bildschirmweg>> starte_bildschirmweg(
      const kivra_win::Aufnahmevorgabe&, const kivra_win::Kodiereinstellung&);
  std::shared_ptr<kivra_win::Bildschirmaufnahme> aufnahme_;
  std::shared_ptr<kivra_win::Kodierer> kodierer_;
  kivra_laufzeit::Rundruf<Einheitszeiger> rundruf_;
  std::thread kodierfaden_;
  std::thread weiterfaden_;
  uint32_t breite_ = 0;
  uint32_t hoehe_ = 0;
};

// Starts capture with `vorgabe`, then the encoder with `einstellung` at the capture's size, then
// both threads. Capture and encoder errors come back unchanged; what was started is released.
kivra_laufzeit::Ergebnis<std::unique_ptr<Bildschirmweg>> starte_bildschirmweg(
    const kivra_win::Aufnahmevorgabe& vorgabe, const kivra_win::Kodiereinstellung& einstellung);

}  // namespace kivra
