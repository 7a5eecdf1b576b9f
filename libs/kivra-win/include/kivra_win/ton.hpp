#pragma once
// The default microphone and speaker, joined to the audio engine: the microphone becomes mono
// 20 ms frames at 48 kHz on the caller's channel, the speaker plays the playout queue at the
// device's own rate. Only devices taking 32-bit float samples are used. Both device callbacks
// run on the audio layer's threads, never wait for a lock and never allocate.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_ton/ausgabepuffer.hpp>
#include <kivra_ton/rahmenpuffer.hpp>

namespace kivra_win {

// A running device stream; releasing it stops the device and frees its callback state.
class Tonstrom {
 public:
  virtual ~Tonstrom() = default;
};

// A device's default configuration as the audio layer reports it.
struct Geraeteangaben {
  int kanaele = 1;
  double rate = 48'000;
  bool float32 = true;
  std::string formatname = "F32";  // how the layer names the format
};

// Called on the device's thread with interleaved samples: to read (microphone) or to fill.
using Eingaberuf = std::function<void(std::span<const float>)>;
using Ausgaberuf = std::function<void(std::span<float>)>;
// Called off the device thread when a running stream reports an error.
using Stromfehlerruf = std::function<void(const std::string&)>;

// The audio layer's default host: PortAudio, or a test device.
class Tonwirt {
 public:
  virtual ~Tonwirt() = default;
  // Errors: "kein Gerät", or the layer's own error.
  virtual kivra_laufzeit::Ergebnis<Geraeteangaben> standard_eingabe() = 0;
  virtual kivra_laufzeit::Ergebnis<Geraeteangaben> standard_ausgabe() = 0;
  virtual kivra_laufzeit::Ergebnis<std::unique_ptr<Tonstrom>> starte_eingabe(const Geraeteangaben& angaben,
                                                                             Eingaberuf ruf, Stromfehlerruf fehler) = 0;
  virtual kivra_laufzeit::Ergebnis<std::unique_ptr<Tonstrom>> starte_ausgabe(const Geraeteangaben& angaben,
                                                                             Ausgaberuf ruf, Stromfehlerruf fehler) = 0;
};

// The process's PortAudio host (ALSA), initialised on first use.
Tonwirt& portaudio_wirt();

// An audio device for machines without a sound card. Nothing runs by itself: the test (or a
// driver thread of its own) pumps the streams, on whatever thread it likes, as a device would.
class SynthetischerTonwirt final : public Tonwirt {
 public:
  SynthetischerTonwirt();
  ~SynthetischerTonwirt() override;

  std::optional<Geraeteangaben> eingabe;  // absent: "kein Gerät"
  std::optional<Geraeteangaben> ausgabe;

  kivra_laufzeit::Ergebnis<Geraeteangaben> standard_eingabe() override;
  kivra_laufzeit::Ergebnis<Geraeteangaben> standard_ausgabe() override;
  kivra_laufzeit::Ergebnis<std::unique_ptr<Tonstrom>> starte_eingabe(const Geraeteangaben&, Eingaberuf ruf,
                                                                     Stromfehlerruf fehler) override;
  kivra_laufzeit::Ergebnis<std::unique_ptr<Tonstrom>> starte_ausgabe(const Geraeteangaben&, Ausgaberuf ruf,
                                                                     Stromfehlerruf fehler) override;

  // Hands interleaved samples to the running input stream; false when none runs.
  bool pumpe_eingabe(std::span<const float> daten);
  // Asks the running output stream to fill `daten`; false when none runs.
  bool pumpe_ausgabe(std::span<float> daten);
  // Reports a stream error as the layer would.
  void melde_stromfehler(const std::string& text);

  struct Zustand;

 private:
  std::shared_ptr<Zustand> z_;
};

// The playout queue with the lock the speaker callback only ever tries. Every other user (the
// speaker feeder filling it or reading its length) holds `sperre` around each call, so the
// queue's own inner lock is never contended and the callback never waits.
struct Wiedergabe {
  std::mutex sperre;
  kivra_ton::Ausgabepuffer puffer;
};

using Tonrahmensender = kivra_laufzeit::SchlangeSender<kivra_ton::Tonrahmen>;

// The default input device: its samples averaged to mono, resampled to 48 kHz and cut into
// frames, sent in order; a closed channel drops them. Errors: "kein Gerät",
// "Format {:?} nicht unterstützt", the layer's error. On failure the sender is released.
kivra_laufzeit::Ergebnis<std::unique_ptr<Tonstrom>> oeffne_mikrofon(Tonwirt& wirt, Tonrahmensender sender);

// The default output device playing the queue, interpolated to the device's rate; silence for a
// buffer whenever the queue's lock is busy.
kivra_laufzeit::Ergebnis<std::unique_ptr<Tonstrom>> oeffne_lautsprecher(Tonwirt& wirt,
                                                                        std::shared_ptr<Wiedergabe> ausgabe);

}  // namespace kivra_win
