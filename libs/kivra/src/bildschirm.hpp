#pragma once
// The host's screen path: capture thread → picture channel → encoding thread → unit channel →
// forwarding thread → screen broadcast. Nothing on it waits for the network, so a slow guest
// never slows capture or encoding; it loses units inside the broadcast instead.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

// When the encoding thread hands the encoder the last picture again without a new capture.
// x264 runs on a nominal 30 pictures a second: a picture that stays alone for a second gets a
// thirtieth of a second's bits, so a new page stays coarse. Repeating it at the capture's rate
// for a while lets the encoder refine it with the bits of that time.
struct Wiederholtakt {
  // A still screen goes again after this long, so a guest who joins sees it.
  uint64_t wiederholung_us = 1'000'000;
  // After a changed picture or a keyframe, this long the same picture again every
  // `nachschaerf_abstand_us`.
  uint64_t nachschaerfen_us = 1'000'000;
  uint64_t nachschaerf_abstand_us = 33'333;
  // A change this soon after the one before is motion: its picture is replaced before a repeat
  // could refine it, and a repeat being encoded holds up the next change. Sharpening waits until
  // the screen has stood still this long.
  uint64_t ruhe_us = 100'000;
};

// The encoding thread's rule in time alone, so it runs on any clock (times in µs).
class Bildschirmtakt {
 public:
  explicit Bildschirmtakt(Wiederholtakt takt = {}) : takt_(takt) {}
  // A changed picture was encoded at jetzt_us: sharpening starts, after a pause if it is motion.
  void neues_bild(uint64_t jetzt_us);
  // The encoder made a keyframe at jetzt_us: sharpening starts again.
  void schluesselbild(uint64_t jetzt_us);
  // The same picture was encoded again at jetzt_us.
  void wiederholt(uint64_t jetzt_us);
  // When the next repeat is due; nothing before the first picture.
  std::optional<uint64_t> naechste_us() const;
  // Counts an encoded picture, for the keyframe distance.
  void gezaehlt(bool schluesselbild);
  // Whether the changed picture about to be encoded at jetzt_us should be the keyframe: after a
  // still screen, when the periodic one (every `gop` pictures) would fall inside its sharpening
  // and spoil the refined picture at once. Never while pictures change, so motion keeps the distance.
  bool schluesselbild_vorziehen(uint64_t jetzt_us, uint32_t gop) const;
  // The same for the repeat about to be encoded: the first one once motion stops, when the
  // periodic keyframe would fall inside the sharpening that follows.
  bool wiederholung_als_schluesselbild(uint32_t gop) const;

 private:
  // When sharpening begins, or began, and when it ends.
  uint64_t schaerfen_ab_us() const;
  uint64_t schaerfen_bis_us() const;

  Wiederholtakt takt_;
  uint64_t seit_schluessel_ = 0;
  std::optional<uint64_t> neu_us_;  // the last change
  bool bewegt_ = false;             // it came within ruhe_us of the one before
  uint64_t schluessel_us_ = 0;      // the last keyframe
  uint64_t zuletzt_us_ = 0;
};

// Thread body: feeds captured pictures to the encoder and repeats the last one when a keyframe is
// wanted or `takt` says so. Returns when the picture channel closes.
void kodiere_bildschirm(kivra_laufzeit::SchlangeEmpfaenger<kivra_win::Rohbild> bilder,
                        std::shared_ptr<kivra_win::Kodierer> kodierer, Wiederholtakt takt = {});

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
