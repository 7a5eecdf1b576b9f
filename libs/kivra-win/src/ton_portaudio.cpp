// The default audio devices through PortAudio (ALSA), 32-bit float, interleaved.
#include <kivra_win/ton.hpp>

#include <portaudio.h>

#include <mutex>

namespace kivra_win {

using kivra_laufzeit::Ergebnis;

namespace {

kivra_laufzeit::Fehler pa_fehler(PaError e) { return kivra_laufzeit::Fehler(Pa_GetErrorText(e)); }

class PortaudioStrom final : public Tonstrom {
 public:
  PortaudioStrom(Eingaberuf ein, Ausgaberuf aus, int kanaele) : ein_(std::move(ein)), aus_(std::move(aus)), kanaele_(kanaele) {}
  ~PortaudioStrom() override {
    if (strom_) {
      Pa_StopStream(strom_);  // waits for the callback thread to finish its buffer
      Pa_CloseStream(strom_);
    }
  }

  Ergebnis<void> oeffne(PaDeviceIndex geraet, double rate, bool eingabe) {
    PaStreamParameters p{};
    p.device = geraet;
    p.channelCount = kanaele_;
    p.sampleFormat = paFloat32;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(geraet);
    p.suggestedLatency = info ? (eingabe ? info->defaultLowInputLatency : info->defaultLowOutputLatency) : 0.02;
    PaError e = Pa_OpenStream(&strom_, eingabe ? &p : nullptr, eingabe ? nullptr : &p, rate,
                              paFramesPerBufferUnspecified, paNoFlag, &PortaudioStrom::rueckruf, this);
    if (e != paNoError) {
      strom_ = nullptr;
      return kivra_laufzeit::fehler(pa_fehler(e));
    }
    if ((e = Pa_StartStream(strom_)) != paNoError) return kivra_laufzeit::fehler(pa_fehler(e));
    return {};
  }

 private:
  // PortAudio's callback thread; a C callback, nothing may escape.
  static int rueckruf(const void* ein, void* aus, unsigned long rahmen, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* selbst) noexcept {
    auto* s = static_cast<PortaudioStrom*>(selbst);
    const size_t n = rahmen * static_cast<size_t>(s->kanaele_);
    try {
      if (ein && s->ein_) s->ein_({static_cast<const float*>(ein), n});
      if (aus && s->aus_) s->aus_({static_cast<float*>(aus), n});
    } catch (...) {
    }
    return paContinue;
  }

  Eingaberuf ein_;
  Ausgaberuf aus_;
  int kanaele_;
  PaStream* strom_ = nullptr;
};

class PortaudioWirt final : public Tonwirt {
 public:
  ~PortaudioWirt() override {
    if (bereit_) Pa_Terminate();
  }

  Ergebnis<Geraeteangaben> standard_eingabe() override { return angaben(true); }
  Ergebnis<Geraeteangaben> standard_ausgabe() override { return angaben(false); }

  Ergebnis<std::unique_ptr<Tonstrom>> starte_eingabe(const Geraeteangaben& a, Eingaberuf ruf, Stromfehlerruf) override {
    auto s = std::make_unique<PortaudioStrom>(std::move(ruf), nullptr, a.kanaele);
    if (auto r = s->oeffne(Pa_GetDefaultInputDevice(), a.rate, true); !r) return kivra_laufzeit::fehler(std::move(r.error()));
    return std::unique_ptr<Tonstrom>(std::move(s));
  }
  Ergebnis<std::unique_ptr<Tonstrom>> starte_ausgabe(const Geraeteangaben& a, Ausgaberuf ruf, Stromfehlerruf) override {
    auto s = std::make_unique<PortaudioStrom>(nullptr, std::move(ruf), a.kanaele);
    if (auto r = s->oeffne(Pa_GetDefaultOutputDevice(), a.rate, false); !r) return kivra_laufzeit::fehler(std::move(r.error()));
    return std::unique_ptr<Tonstrom>(std::move(s));
  }

 private:
  Ergebnis<void> starte() {
    std::lock_guard l(sperre_);
    if (bereit_) return {};
    if (PaError e = Pa_Initialize(); e != paNoError) return kivra_laufzeit::fehler(pa_fehler(e));
    bereit_ = true;
    return {};
  }

  Ergebnis<Geraeteangaben> angaben(bool eingabe) {
    if (auto r = starte(); !r) return kivra_laufzeit::fehler(std::move(r.error()));
    PaDeviceIndex g = eingabe ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = g == paNoDevice ? nullptr : Pa_GetDeviceInfo(g);
    int kanaele = info ? (eingabe ? info->maxInputChannels : info->maxOutputChannels) : 0;
    if (!info || kanaele < 1) return kivra_laufzeit::fehler("kein Gerät");
    Geraeteangaben a;
    a.kanaele = std::min(kanaele, 2);  // the default configuration of a many-channel card: its first pair
    a.rate = info->defaultSampleRate;
    PaStreamParameters p{};
    p.device = g;
    p.channelCount = a.kanaele;
    p.sampleFormat = paFloat32;
    a.float32 = Pa_IsFormatSupported(eingabe ? &p : nullptr, eingabe ? nullptr : &p, a.rate) == paFormatIsSupported;
    a.formatname = "F32";
    return a;
  }

  std::mutex sperre_;
  bool bereit_ = false;
};

}  // namespace

Tonwirt& portaudio_wirt() {
  static PortaudioWirt wirt;
  return wirt;
}

}  // namespace kivra_win
