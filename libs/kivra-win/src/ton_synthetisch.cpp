/*
 * Stands in for real audio devices: the callbacks given at a stream's start are kept in a shared
 * state, and the pump methods call them on the caller's thread with the caller's samples. Host and
 * streams share that state through a shared_ptr, so a stream may outlive the host. One mutex
 * guards the slots and stays locked during callbacks, so a callback that starts, pumps or releases
 * a stream here would deadlock.
 */
#include <kivra_win/ton.hpp>

namespace kivra_win {

using kivra_laufzeit::Ergebnis;

// The running streams; a stream's release empties its slot, so pumping after it does nothing.
struct SynthetischerTonwirt::Zustand {
  std::mutex sperre;  // the fake's own: held while a callback runs, as a device thread would
  Eingaberuf eingabe;
  Ausgaberuf ausgabe;
  Stromfehlerruf eingabe_fehler, ausgabe_fehler;
};

namespace {

class SynthetischerStrom final : public Tonstrom {
 public:
  SynthetischerStrom(std::shared_ptr<SynthetischerTonwirt::Zustand> z, bool eingabe)
      : z_(std::move(z)), eingabe_(eingabe) {}
  // Takes the lock first, so a release waits for a callback that is still running in another
  // thread.
  ~SynthetischerStrom() override {
    std::lock_guard l(z_->sperre);
    if (eingabe_) {
      z_->eingabe = nullptr;
      z_->eingabe_fehler = nullptr;
    } else {
      z_->ausgabe = nullptr;
      z_->ausgabe_fehler = nullptr;
    }
  }

 private:
  std::shared_ptr<SynthetischerTonwirt::Zustand> z_;
  bool eingabe_;
};

}  // namespace

SynthetischerTonwirt::SynthetischerTonwirt() : z_(std::make_shared<Zustand>()) {}
SynthetischerTonwirt::~SynthetischerTonwirt() = default;

// While `eingabe` is empty this reports a missing device; setting it later makes the next call
// succeed.
Ergebnis<Geraeteangaben> SynthetischerTonwirt::standard_eingabe() {
  if (!eingabe) return kivra_laufzeit::fehler("kein Gerät");
  return *eingabe;
}

Ergebnis<Geraeteangaben> SynthetischerTonwirt::standard_ausgabe() {
  if (!ausgabe) return kivra_laufzeit::fehler("kein Gerät");
  return *ausgabe;
}

Ergebnis<std::unique_ptr<Tonstrom>> SynthetischerTonwirt::starte_eingabe(const Geraeteangaben&, Eingaberuf ruf,
                                                                         Stromfehlerruf fehler) {
  std::lock_guard l(z_->sperre);
  z_->eingabe = std::move(ruf);
  z_->eingabe_fehler = std::move(fehler);
  return std::unique_ptr<Tonstrom>(std::make_unique<SynthetischerStrom>(z_, true));
}

Ergebnis<std::unique_ptr<Tonstrom>> SynthetischerTonwirt::starte_ausgabe(const Geraeteangaben&, Ausgaberuf ruf,
                                                                         Stromfehlerruf fehler) {
  std::lock_guard l(z_->sperre);
  z_->ausgabe = std::move(ruf);
  z_->ausgabe_fehler = std::move(fehler);
  return std::unique_ptr<Tonstrom>(std::make_unique<SynthetischerStrom>(z_, false));
}

bool SynthetischerTonwirt::pumpe_eingabe(std::span<const float> daten) {
  std::lock_guard l(z_->sperre);
  if (!z_->eingabe) return false;
  z_->eingabe(daten);
  return true;
}

// Without an output callback `daten` is left as it was, so false also tells the caller that no
// samples were written.
bool SynthetischerTonwirt::pumpe_ausgabe(std::span<float> daten) {
  std::lock_guard l(z_->sperre);
  if (!z_->ausgabe) return false;
  z_->ausgabe(daten);
  return true;
}

// Reaches both directions in turn, input first; a direction without an error callback is skipped.
void SynthetischerTonwirt::melde_stromfehler(const std::string& text) {
  std::lock_guard l(z_->sperre);
  if (z_->eingabe_fehler) z_->eingabe_fehler(text);
  if (z_->ausgabe_fehler) z_->ausgabe_fehler(text);
}

}  // namespace kivra_win
