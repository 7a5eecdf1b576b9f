/*
 * Audio runs in two directions between device callbacks and the rest of the program. Captured
 * buffers are averaged to mono in the device callback, pass through a lock-free ring and are
 * framed and sent by a separate thread; for playback, the callback itself pulls single samples
 * from the shared `Wiedergabe` and interpolates them to the device rate. Both open functions
 * follow the same order: ask the `Tonwirt` for the format, refuse anything but 32-bit float, build
 * the object, start the stream with callbacks pointing at it, then hand it the stream. The object
 * owns its stream and stops it before its own state goes away.
 */
#include <kivra_win/ton.hpp>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include <kivra_laufzeit/faden.hpp>
#include <kivra_laufzeit/protokoll.hpp>

namespace kivra_win {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::Fehler;
namespace protokoll = kivra_laufzeit::protokoll;

namespace {

constexpr const char* ton_ziel = "kivra_win::ton";

// Single producer (the device callback), single consumer (the framing thread), no locks.
class Ring {
 public:
  // The size must be a power of two, since the mask replaces a modulo: 8 slots give mask 7, and
  // counter 10 lands in slot 2.
  explicit Ring(size_t zweierpotenz) : werte_(zweierpotenz), maske_(zweierpotenz - 1) {}
  // Device thread. What does not fit is dropped: a stalled consumer must not stall the device.
  void lege_ab(float v) {
    size_t s = schreib_.load(std::memory_order_relaxed);
    // Both counters only grow and are masked on access, so their difference is the fill level.
    // With 8 slots, s = 10 and l = 2 give 8 > 7: full, and the new sample is dropped.
    if (s - lese_.load(std::memory_order_acquire) > maske_) {
      verloren_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    werte_[s & maske_] = v;
    // Release publishes the sample written above; the consumer's acquire load of this counter
    // makes it visible before it is read.
    schreib_.store(s + 1, std::memory_order_release);
  }
  // Consumer thread: up to out.size() samples.
  size_t nimm(std::span<float> out) {
    size_t l = lese_.load(std::memory_order_relaxed);
    size_t n = std::min(out.size(), schreib_.load(std::memory_order_acquire) - l);
    for (size_t i = 0; i < n; ++i) out[i] = werte_[(l + i) & maske_];
    // Frees the slots only after they are copied out, so the producer cannot overwrite a sample
    // still being read.
    lese_.store(l + n, std::memory_order_release);
    return n;
  }
  uint64_t verloren() const { return verloren_.load(); }

 private:
  std::vector<float> werte_;
  size_t maske_;
  std::atomic<size_t> schreib_{0}, lese_{0};
  std::atomic<uint64_t> verloren_{0};
};

// The microphone: the callback averages each frame to mono into the ring; a thread of its own
// resamples, frames and sends, where allocating and waiting do no harm.
class Mikrofon final : public Tonstrom {
 public:
  Mikrofon(int kanaele, kivra_ton::Rahmenpuffer puffer, Tonrahmensender sender)
      : kanaele_(std::max(kanaele, 1)), puffer_(std::move(puffer)), sender_(std::move(sender)), ring_(1u << 17) {}

  void starte_faden() {
    faden_ = std::thread([this] { rahme(); });
  }
  // Kept here so that the destructor can stop the device before anything the callback uses is
  // gone.
  void setze_strom(std::unique_ptr<Tonstrom> strom) { strom_ = std::move(strom); }

  ~Mikrofon() override {
    strom_.reset();  // the device stops first, so no callback runs into a dying ring
    halt_.store(true);
    // Cuts short the 50 ms wait, so that the join returns promptly.
    wecker_.release();
    if (faden_.joinable()) faden_.join();
  }

  // Device thread.
  void nimm_auf(std::span<const float> daten) {
    const size_t k = static_cast<size_t>(kanaele_);
    for (size_t i = 0; i + k <= daten.size(); i += k) {
      // Negative zero is the neutral element of float addition: a frame of -0.0 samples stays
      // -0.0, where a start at +0.0 would turn it into +0.0.
      float summe = -0.0f;
      for (size_t c = 0; c < k; ++c) summe += daten[i + c];
      ring_.lege_ab(summe / static_cast<float>(kanaele_));
    }
    wecker_.release();
  }

  void melde_fehler(const std::string& text) { protokoll::warn(ton_ziel, "Mikrofon: " + text); }

 private:
  void rahme() {
    kivra_laufzeit::benenne_faden("kivra-mikrahmen");
    std::vector<float> mono(4096);
    while (!halt_.load()) {
      (void)wecker_.try_acquire_for(std::chrono::milliseconds(50));
      // Empties the ring in chunks of up to 4096 samples, however many wakes are pending; surplus
      // wakes then just find it empty.
      for (;;) {
        size_t n = ring_.nimm(mono);
        if (n == 0) break;
        for (auto& r : kivra_ton::fuelle_rahmenpuffer(puffer_, {mono.data(), n})) sender_.sende(r);
      }
    }
  }

  int kanaele_;
  kivra_ton::Rahmenpuffer puffer_;
  Tonrahmensender sender_;
  Ring ring_;
  std::counting_semaphore<> wecker_{0};
  std::atomic<bool> halt_{false};
  std::thread faden_;
  std::unique_ptr<Tonstrom> strom_;
};

// Speaker callback state: linear interpolation from 48 kHz to the device rate, carried over
// from buffer to buffer.
class Lautsprecher final : public Tonstrom {
 public:
  // `schrittweite_` is the number of 48 kHz samples per device frame: 0.5 at 96 kHz, 2 at 24 kHz.
  // The rate must be above zero.
  Lautsprecher(int kanaele, double rate, std::shared_ptr<Wiedergabe> ausgabe)
      : kanaele_(std::max(kanaele, 1)), schrittweite_(48'000.0 / rate), ausgabe_(std::move(ausgabe)) {}
  ~Lautsprecher() override { strom_.reset(); }
  void setze_strom(std::unique_ptr<Tonstrom> strom) { strom_ = std::move(strom); }

  // Device thread: never waits; a busy queue means silence for this buffer.
  void spiele(std::span<float> daten) {
    std::unique_lock sperre(ausgabe_->sperre, std::try_to_lock);
    // `position_` stays put on this path, so playback resumes at the same point once the lock is
    // free.
    if (!sperre.owns_lock()) {
      std::fill(daten.begin(), daten.end(), 0.0f);
      return;
    }
    const size_t k = static_cast<size_t>(kanaele_);
    size_t i = 0;
    for (; i + k <= daten.size(); i += k) {
      // Starting at 1.0, the first frame pulls a sample. At step 0.5 the positions run 0, 0.5,
      // then 1.0 pulls the next one; at step 2, two samples are pulled per frame.
      while (position_ >= 1.0) {
        vorher_ = jetzt_;
        ausgabe_->puffer.entnimm_ausgabe({&jetzt_, 1});
        position_ -= 1.0;
      }
      float wert = static_cast<float>(position_) * (jetzt_ - vorher_) + vorher_;
      position_ += schrittweite_;
      for (size_t c = 0; c < k; ++c) daten[i + c] = wert;
    }
    // Silences a tail too short for a whole frame: 7 floats in stereo leave the last one.
    std::fill(daten.begin() + static_cast<long>(i), daten.end(), 0.0f);
  }

  void melde_fehler(const std::string& text) { protokoll::warn(ton_ziel, "Lautsprecher: " + text); }

 private:
  int kanaele_;
  double position_ = 1.0;
  double schrittweite_;
  float vorher_ = 0.0f, jetzt_ = 0.0f;
  std::shared_ptr<Wiedergabe> ausgabe_;
  std::unique_ptr<Tonstrom> strom_;
};

// Passes an error through unchanged and turns a non-float format into one that names it, such as
// I16.
Ergebnis<Geraeteangaben> pruefe(Ergebnis<Geraeteangaben> a) {
  if (a && !a->float32) return kivra_laufzeit::fehler(fmt::format("Format {} nicht unterstützt", a->formatname));
  return a;
}

}  // namespace

Ergebnis<std::unique_ptr<Tonstrom>> oeffne_mikrofon(Tonwirt& wirt, Tonrahmensender sender) {
  auto a = pruefe(wirt.standard_eingabe());
  if (!a) return kivra_laufzeit::fehler(std::move(a.error()));
  auto puffer = kivra_ton::erzeuge_rahmenpuffer(a->rate);
  if (!puffer) return kivra_laufzeit::fehler(std::move(puffer.error()));
  auto mikro = std::make_unique<Mikrofon>(a->kanaele, std::move(*puffer), std::move(sender));
  Mikrofon* m = mikro.get();
  auto strom = wirt.starte_eingabe(
      *a, [m](std::span<const float> d) { m->nimm_auf(d); }, [m](const std::string& t) { m->melde_fehler(t); });
  if (!strom) return kivra_laufzeit::fehler(std::move(strom.error()));
  // Started only once the stream runs, so a failed start leaves no thread to join. Samples
  // captured before this point wait in the ring.
  m->starte_faden();
  m->setze_strom(std::move(*strom));
  return std::unique_ptr<Tonstrom>(std::move(mikro));
}

Ergebnis<std::unique_ptr<Tonstrom>> oeffne_lautsprecher(Tonwirt& wirt, std::shared_ptr<Wiedergabe> ausgabe) {
  auto a = pruefe(wirt.standard_ausgabe());
  if (!a) return kivra_laufzeit::fehler(std::move(a.error()));
  // Written as a negation so that NaN is refused too. A rate of zero would make the step infinite
  // and the interpolation loop endless.
  if (!(a->rate > 0)) return kivra_laufzeit::fehler(fmt::format("Abtastrate {} nicht unterstützt", a->rate));
  auto laut = std::make_unique<Lautsprecher>(a->kanaele, a->rate, std::move(ausgabe));
  Lautsprecher* l = laut.get();
  auto strom = wirt.starte_ausgabe(
      *a, [l](std::span<float> d) { l->spiele(d); }, [l](const std::string& t) { l->melde_fehler(t); });
  if (!strom) return kivra_laufzeit::fehler(std::move(strom.error()));
  l->setze_strom(std::move(*strom));
  return std::unique_ptr<Tonstrom>(std::move(laut));
}

}  // namespace kivra_win
