#pragma once
// The PortAudio stream and its helpers, open to tests, which drive the device callback by hand
// where the machine has no sound card.

#include <portaudio.h>

#include <atomic>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>

#include <kivra_win/ton.hpp>

namespace kivra_win::detail {

// What PortAudio's per-buffer status flags say; empty when no fault is among them (priming the
// output is none).
std::string stromstatus_text(PaStreamCallbackFlags flags);

// Carries faults the device thread sees to a thread of its own, which calls the error callback:
// the device thread only sets bits and wakes it. Repeats (an underflow comes with every late
// buffer) are gathered into at most one report a second.
class Strommelder {
 public:
  explicit Strommelder(Stromfehlerruf ruf);
  ~Strommelder();
  Strommelder(const Strommelder&) = delete;
  Strommelder& operator=(const Strommelder&) = delete;

  // Device thread; never waits.
  void melde_status(PaStreamCallbackFlags flags) noexcept;
  // The stream stopped without being asked to (PortAudio's finished callback).
  void melde_ende() noexcept;

 private:
  void laufe();
  void wecke() noexcept;

  Stromfehlerruf ruf_;
  std::atomic<unsigned long> flags_{0};
  std::atomic<uint64_t> anzahl_{0};
  std::atomic<bool> ende_{false}, halt_{false}, geweckt_{false};
  std::counting_semaphore<> wecker_{0};
  std::binary_semaphore ruhe_{0};
  std::thread faden_;
};

// The sample format of a device's configuration: F32 when PortAudio takes it; otherwise the
// first other format it takes, by its name ("I16", …), with float32 false. A refusal that is not
// about the sample format (rate, channel count) is the layer's error with what was asked.
// `pruefe` is Pa_IsFormatSupported for the device, channel count and rate with one format.
kivra_laufzeit::Ergebnis<Geraeteangaben> waehle_format(Geraeteangaben a,
                                                       const std::function<PaError(PaSampleFormat)>& pruefe);

class PortaudioStrom final : public Tonstrom {
 public:
  PortaudioStrom(Eingaberuf ein, Ausgaberuf aus, int kanaele, Stromfehlerruf fehler);
  ~PortaudioStrom() override;

  kivra_laufzeit::Ergebnis<void> oeffne(PaDeviceIndex geraet, double rate, bool eingabe);

  // PortAudio's callback thread; a C callback, nothing may escape.
  static int rueckruf(const void* ein, void* aus, unsigned long rahmen, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags status, void* selbst) noexcept;
  static void beendet(void* selbst) noexcept;

 private:
  Eingaberuf ein_;
  Ausgaberuf aus_;
  int kanaele_;
  Strommelder melder_;
  std::atomic<bool> gestoppt_{false};
  PaStream* strom_ = nullptr;
};

}  // namespace kivra_win::detail
