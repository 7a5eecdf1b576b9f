#pragma once
// Camera capture: the first video capture device (V4L2), or any other picture source behind the
// same interface, read on a thread of its own and sent as NV12 pictures with their capture time
// on the caller's channel. No rate control: what the camera delivers goes out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <kivra_core/bild.hpp>
#include <kivra_laufzeit/fehler.hpp>
#include <kivra_win/aufnahme.hpp>

namespace kivra_win {

// One camera device. Used by one thread at a time: the camera thread opens it, then reads.
class Kameraquelle {
 public:
  virtual ~Kameraquelle() = default;

  struct Lesung {
    enum class Art { Bild, Nichts, Ende } art = Art::Nichts;  // Nichts: no picture within the wait
    kivra_core::Nv12Bild bild;
  };

  // Opens the device and fixes its picture size. Errors: "keine Kamera gefunden", "Kamera lässt
  // sich nicht öffnen (keine Rechte an /dev/video…; …)" or "(… belegt)", "Kamera liefert kein NV12".
  virtual kivra_laufzeit::Ergebnis<void> oeffne() = 0;
  // Waits at most `frist` for the next picture; an error ends the capture.
  virtual kivra_laufzeit::Ergebnis<Lesung> lies(std::chrono::milliseconds frist) = 0;
};

// The first V4L2 capture device (/dev/video0 … /dev/video63), or the one at `pfad`. Takes
// NV12, YUYV or MJPEG, at the widest size up to 1,280 pixels.
std::unique_ptr<Kameraquelle> v4l2_kamera(std::string pfad = {});

// A camera for machines without one: a moving pattern at the given rate.
struct SynthetischeKamera {
  uint32_t breite = 640;
  uint32_t hoehe = 480;
  uint32_t fps = 30;
  uint32_t bilder_bis_stille = 0;               // after this many pictures nothing more (0: never)
  std::chrono::milliseconds oeffnungsdauer{0};  // how long opening takes
  std::optional<std::string> oeffnungsfehler;   // opening fails with this text
  std::optional<std::string> lesefehler;        // the first read fails with this text
};
std::unique_ptr<Kameraquelle> synthetische_kamera(SynthetischeKamera vorgabe);

// The running camera; releasing the last handle stops it.
class Kameraaufnahme {
 public:
  Kameraaufnahme(std::shared_ptr<std::atomic<bool>> halt, std::thread faden, std::shared_ptr<void> ende);
  ~Kameraaufnahme();
  Kameraaufnahme(const Kameraaufnahme&) = delete;
  Kameraaufnahme& operator=(const Kameraaufnahme&) = delete;

 private:
  friend void stoppe_kamera(Kameraaufnahme&);
  std::shared_ptr<std::atomic<bool>> halt_;
  std::mutex faden_sperre_;
  std::thread faden_;
  std::shared_ptr<void> ende_;
};

// Opens the default camera on its own thread and waits at most 10 s for the start report; no
// report in time gives "Kamera antwortet nicht" and the thread is told to stop.
kivra_laufzeit::Ergebnis<std::shared_ptr<Kameraaufnahme>> starte_kamera(Rohbildsender sender);
kivra_laufzeit::Ergebnis<std::shared_ptr<Kameraaufnahme>> starte_kamera(Rohbildsender sender,
                                                                        std::unique_ptr<Kameraquelle> quelle);

// Stops the thread and waits for it at most 2 s: a device that hangs is left to end on its own.
// Idempotent.
void stoppe_kamera(Kameraaufnahme& kamera);

}  // namespace kivra_win
