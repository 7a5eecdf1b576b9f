// The default audio devices through PortAudio (ALSA), 32-bit float, interleaved.
#include <kivra_win/ton.hpp>

#include <alsa/error.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include <kivra_laufzeit/faden.hpp>

#include "ton_portaudio_intern.hpp"

namespace kivra_win {

using kivra_laufzeit::Ergebnis;

namespace detail {

namespace {

kivra_laufzeit::Fehler pa_fehler(PaError e) { return kivra_laufzeit::Fehler(Pa_GetErrorText(e)); }

}  // namespace

// Joins the texts in fixed order with commas, so input overflow together with output underflow
// gives one line naming both.
std::string stromstatus_text(PaStreamCallbackFlags flags) {
  std::string t;
  auto dazu = [&](PaStreamCallbackFlags f, const char* text) {
    if (!(flags & f)) return;
    if (!t.empty()) t += ", ";
    t += text;
  };
  dazu(paInputOverflow, "Eingabe übergelaufen, Werte verloren");
  dazu(paInputUnderflow, "Eingabe leergelaufen");
  dazu(paOutputUnderflow, "Ausgabe leergelaufen, Lücke im Ton");
  dazu(paOutputOverflow, "Ausgabe übergelaufen, Werte verworfen");
  return t;
}

// Without a callback no thread is started, and both report methods return early because `faden_`
// is not joinable.
Strommelder::Strommelder(Stromfehlerruf ruf) : ruf_(std::move(ruf)) {
  if (ruf_) faden_ = std::thread([this] { laufe(); });
}

Strommelder::~Strommelder() {
  // Set before the two releases, so the thread sees it whichever wait it leaves: `wecker_` ends
  // the wait for a fault, `ruhe_` the one-second pause. Faults still pending are then not
  // reported.
  halt_.store(true);
  wecker_.release();
  ruhe_.release();
  if (faden_.joinable()) faden_.join();
}

void Strommelder::melde_status(PaStreamCallbackFlags flags) noexcept {
  // Strips flags such as output priming, which would otherwise wake the thread and count as a
  // faulty buffer.
  flags &= paInputOverflow | paInputUnderflow | paOutputUnderflow | paOutputOverflow;
  if (!flags || !faden_.joinable()) return;
  flags_.fetch_or(flags, std::memory_order_relaxed);
  anzahl_.fetch_add(1, std::memory_order_relaxed);
  wecke();
}

// Only sets a flag and wakes the thread, so the finished callback never runs the error callback
// itself.
void Strommelder::melde_ende() noexcept {
  if (!faden_.joinable()) return;
  ende_.store(true);
  wecke();
}

// One pending wake at most, however many buffers report before the thread looks.
void Strommelder::wecke() noexcept {
  if (!geweckt_.exchange(true)) wecker_.release();
}

void Strommelder::laufe() {
  kivra_laufzeit::benenne_faden("kivra-tonmelder");
  while (!halt_.load()) {
    wecker_.acquire();
    if (halt_.load()) break;
    // Cleared before the flags are read: a fault arriving after that read then brings a wake of
    // its own. Clearing it afterwards could leave that fault lying until the next one.
    geweckt_.store(false);
    const unsigned long f = flags_.exchange(0);
    // Counts the buffers gathered since the last report. Three late output buffers during the
    // pause become one line ending in "(3 Puffer)"; a single one gets no count.
    const uint64_t n = anzahl_.exchange(0);
    std::string text = stromstatus_text(f);
    if (!text.empty() && n > 1) text += fmt::format(" ({} Puffer)", n);
    if (ende_.exchange(false)) text += text.empty() ? "Gerät hat den Strom beendet" : "; Gerät hat den Strom beendet";
    // A wake can find nothing left when the previous pass already took its flags; this skips the
    // call and the pause.
    if (text.empty()) continue;
    // An exception leaving the thread function would end the process, so a throwing callback loses
    // only its own report.
    try {
      ruf_(text);
    } catch (...) {
    }
    (void)ruhe_.try_acquire_for(std::chrono::seconds(1));
  }
}

// A device that takes only another format is still a success here, with `float32` false; the
// opener in the layer above turns that into an error carrying the name.
Ergebnis<Geraeteangaben> waehle_format(Geraeteangaben a, const std::function<PaError(PaSampleFormat)>& pruefe) {
  const PaError f32 = pruefe(paFloat32);
  a.float32 = f32 == paFormatIsSupported;
  a.formatname = "F32";
  if (a.float32) return a;
  // Other formats are tried only when the format itself was refused. A wrong rate or channel count
  // would fail with each of them as well.
  if (f32 == paSampleFormatNotSupported) {
    const std::pair<PaSampleFormat, const char*> andere[] = {
        {paInt16, "I16"}, {paInt32, "I32"}, {paInt24, "I24"}, {paInt8, "I8"}, {paUInt8, "U8"}};
    for (auto [format, name] : andere)
      if (pruefe(format) == paFormatIsSupported) {
        a.formatname = name;
        return a;
      }
  }
  // Reports the answer to the F32 query, also when the other formats were tried and refused.
  return kivra_laufzeit::fehler(
      pa_fehler(f32).mit_kontext(fmt::format("Gerät nimmt F32 mit {} Kanälen bei {} Hz nicht", a.kanaele, a.rate)));
}

PortaudioStrom::PortaudioStrom(Eingaberuf ein, Ausgaberuf aus, int kanaele, Stromfehlerruf fehler)
    : ein_(std::move(ein)), aus_(std::move(aus)), kanaele_(kanaele), melder_(std::move(fehler)) {}

PortaudioStrom::~PortaudioStrom() {
  if (strom_) {
    // Must precede the stop, because PortAudio calls `beendet` for a requested stop too and that
    // would be reported as a device fault. `melder_` outlives this body, so late callbacks still
    // find it.
    gestoppt_.store(true);
    Pa_StopStream(strom_);  // waits for the callback thread to finish its buffer
    Pa_CloseStream(strom_);
  }
}

// Call once, on an object that stays at its address: PortAudio keeps `this` for its callbacks.
// After an error the object need only be destroyed.
Ergebnis<void> PortaudioStrom::oeffne(PaDeviceIndex geraet, double rate, bool eingabe) {
  PaStreamParameters p{};
  p.device = geraet;
  p.channelCount = kanaele_;
  p.sampleFormat = paFloat32;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(geraet);
  // Latency is in seconds; 20 ms stands in when PortAudio has no details for the device.
  p.suggestedLatency = info ? (eingabe ? info->defaultLowInputLatency : info->defaultLowOutputLatency) : 0.02;
  // One direction per stream: the unused side gets null. With the buffer size unspecified,
  // callbacks may bring a different number of frames each time.
  PaError e = Pa_OpenStream(&strom_, eingabe ? &p : nullptr, eingabe ? nullptr : &p, rate, paFramesPerBufferUnspecified,
                            paNoFlag, &PortaudioStrom::rueckruf, this);
  if (e != paNoError) {
    // Keeps the destructor from stopping and closing a stream that never opened.
    strom_ = nullptr;
    return kivra_laufzeit::fehler(pa_fehler(e));
  }
  // A stream that ends by itself (a device error ends it in PortAudio) is a fault worth a line.
  (void)Pa_SetStreamFinishedCallback(strom_, &PortaudioStrom::beendet);
  // On failure `strom_` stays set, so the destructor closes the opened stream.
  if ((e = Pa_StartStream(strom_)) != paNoError) return kivra_laufzeit::fehler(pa_fehler(e));
  return {};
}

int PortaudioStrom::rueckruf(const void* ein, void* aus, unsigned long rahmen, const PaStreamCallbackTimeInfo*,
                             PaStreamCallbackFlags status, void* selbst) noexcept {
  auto* s = static_cast<PortaudioStrom*>(selbst);
  // Frames times channels, as the samples are interleaved: 256 stereo frames are 512 floats.
  const size_t n = rahmen * static_cast<size_t>(s->kanaele_);
  if (status) s->melder_.melde_status(status);
  try {
    if (ein && s->ein_) s->ein_({static_cast<const float*>(ein), n});
    if (aus && s->aus_) s->aus_({static_cast<float*>(aus), n});
  } catch (...) {
  }
  // The stream goes on even after a callback threw; only that buffer is affected.
  return paContinue;
}

// Runs after a requested stop as well as after a failure; `gestoppt_` tells them apart.
void PortaudioStrom::beendet(void* selbst) noexcept {
  auto* s = static_cast<PortaudioStrom*>(selbst);
  if (!s->gestoppt_.load()) s->melder_.melde_ende();
}

}  // namespace detail

namespace {

using detail::PortaudioStrom;

kivra_laufzeit::Fehler pa_fehler(PaError e) { return kivra_laufzeit::Fehler(Pa_GetErrorText(e)); }

// PortAudio probes every ALSA device name and the JACK server; on a machine without a sound card
// or JACK each probe writes its failure to stderr (dozens of lines per start). What counts reaches
// the caller as PortAudio's error or "kein Gerät" and is said there.
void alsa_still(const char*, int, const char*, int, const char*, ...) {}
void jack_still(const char*) {}

// These handlers apply to the whole process, so other users of ALSA's or JACK's messages in it
// fall silent too.
void stille_geraetesuche() {
  snd_lib_error_set_handler(&alsa_still);
  jack_set_error_function(&jack_still);
  jack_set_info_function(&jack_still);
}

// Initialises PortAudio on the first format query, not on construction, so a program that uses no
// audio never probes the devices.
class PortaudioWirt final : public Tonwirt {
 public:
  ~PortaudioWirt() override {
    // PortAudio wants a terminate only for an initialise that succeeded.
    if (bereit_) Pa_Terminate();
  }

  Ergebnis<Geraeteangaben> standard_eingabe() override { return angaben(true); }
  Ergebnis<Geraeteangaben> standard_ausgabe() override { return angaben(false); }

  // Does not initialise PortAudio itself: `standard_eingabe` must have succeeded first, and `a`
  // should be its answer. If opening fails, `s` cleans up on return.
  Ergebnis<std::unique_ptr<Tonstrom>> starte_eingabe(const Geraeteangaben& a, Eingaberuf ruf,
                                                     Stromfehlerruf fehler) override {
    auto s = std::make_unique<PortaudioStrom>(std::move(ruf), nullptr, a.kanaele, std::move(fehler));
    if (auto r = s->oeffne(Pa_GetDefaultInputDevice(), a.rate, true); !r)
      return kivra_laufzeit::fehler(std::move(r.error()));
    return std::unique_ptr<Tonstrom>(std::move(s));
  }
  // Counterpart for playback, with the same need for an earlier `standard_ausgabe`.
  Ergebnis<std::unique_ptr<Tonstrom>> starte_ausgabe(const Geraeteangaben& a, Ausgaberuf ruf,
                                                     Stromfehlerruf fehler) override {
    auto s = std::make_unique<PortaudioStrom>(nullptr, std::move(ruf), a.kanaele, std::move(fehler));
    if (auto r = s->oeffne(Pa_GetDefaultOutputDevice(), a.rate, false); !r)
      return kivra_laufzeit::fehler(std::move(r.error()));
    return std::unique_ptr<Tonstrom>(std::move(s));
  }

 private:
  // The lock keeps two first queries from initialising twice. After a failure `bereit_` stays
  // false, so the next query tries again.
  Ergebnis<void> starte() {
    std::lock_guard l(sperre_);
    if (bereit_) return {};
    // Has to come before `Pa_Initialize`, which does the noisy probing.
    stille_geraetesuche();
    if (PaError e = Pa_Initialize(); e != paNoError) return kivra_laufzeit::fehler(pa_fehler(e));
    bereit_ = true;
    return {};
  }

  Ergebnis<Geraeteangaben> angaben(bool eingabe) {
    if (auto r = starte(); !r) return kivra_laufzeit::fehler(std::move(r.error()));
    PaDeviceIndex g = eingabe ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = g == paNoDevice ? nullptr : Pa_GetDeviceInfo(g);
    int kanaele = info ? (eingabe ? info->maxInputChannels : info->maxOutputChannels) : 0;
    // Also catches a default device without channels in the wanted direction.
    if (!info || kanaele < 1) return kivra_laufzeit::fehler("kein Gerät");
    Geraeteangaben a;
    a.kanaele = std::min(kanaele, 2);  // the default configuration of a many-channel card: its first pair
    a.rate = info->defaultSampleRate;
    // Asks with the same device, channel count and latency choice that `oeffne` later uses, so the
    // answer fits the stream to be opened.
    return detail::waehle_format(a, [&](PaSampleFormat format) {
      PaStreamParameters p{};
      p.device = g;
      p.channelCount = a.kanaele;
      p.sampleFormat = format;
      p.suggestedLatency = eingabe ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
      return Pa_IsFormatSupported(eingabe ? &p : nullptr, eingabe ? nullptr : &p, a.rate);
    });
  }

  std::mutex sperre_;
  bool bereit_ = false;
};

}  // namespace

// Built at the first call, which C++ makes thread-safe, and destroyed at program exit, where
// PortAudio is terminated.
Tonwirt& portaudio_wirt() {
  static PortaudioWirt wirt;
  return wirt;
}

}  // namespace kivra_win
