/*
 * Runs a camera on its own thread and passes its pictures, stamped with the current time, to a
 * Rohbildsender. starte_kamera opens the source on that thread and returns only once the opening
 * has been reported, so opening errors reach the caller while later read errors only go to the
 * log. The thread then reads in short waits until halt is set, the source ends or fails, or the
 * sender refuses a picture. stoppe_kamera, which the destructor also runs, sets halt and waits a
 * limited time for the thread.
 */
#include <kivra_win/kamera.hpp>

#include <kivra_laufzeit/faden.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_win/dienste.hpp>

#include "faden_start.hpp"
#include "kamera_intern.hpp"

namespace kivra_win {

using kivra_laufzeit::Ergebnis;
namespace protokoll = kivra_laufzeit::protokoll;

namespace {

constexpr const char* kamera_ziel = "kivra_win::kamera";
// How long one read waits, and so how soon the thread sees halt.
constexpr auto lesewartezeit = std::chrono::milliseconds(100);
constexpr auto stopp_frist = std::chrono::seconds(2);

class Synthetisch final : public Kameraquelle {
 public:
  explicit Synthetisch(SynthetischeKamera v) : v_(std::move(v)) {}
  Ergebnis<void> oeffne() override {
    std::this_thread::sleep_for(v_.oeffnungsdauer);
    if (v_.oeffnungsfehler) return kivra_laufzeit::fehler(*v_.oeffnungsfehler);
    naechstes_ = std::chrono::steady_clock::now();
    return {};
  }
  Ergebnis<Lesung> lies(std::chrono::milliseconds frist) override {
    if (v_.lesefehler) return kivra_laufzeit::fehler(*v_.lesefehler);
    auto jetzt = std::chrono::steady_clock::now();
    // Zero for bilder_bis_stille means the camera never falls silent; 3 gives three pictures and
    // then only empty readings.
    bool still = v_.bilder_bis_stille && gezaehlt_ >= v_.bilder_bis_stille;
    if (still || naechstes_ > jetzt + frist) {
      std::this_thread::sleep_for(frist);  // a camera that delivers nothing just waits
      return Lesung{};
    }
    std::this_thread::sleep_until(naechstes_);
    // Counts on from the planned time, not from now, so a late reader gets the missed pictures
    // without waiting. 30 fps gives steps of 33,333,333 ns.
    naechstes_ += std::chrono::nanoseconds(1'000'000'000 / std::max<uint32_t>(v_.fps, 1));
    Lesung l;
    l.art = Lesung::Art::Bild;
    l.bild = kivra_core::erzeuge_nv12_bild(v_.breite & ~1u, v_.hoehe & ~1u);
    // A bright bar that walks down, so consecutive pictures differ.
    uint32_t w = l.bild.breite, h = l.bild.hoehe;
    for (uint32_t y = 0; h && y < h; ++y)
      if ((y + gezaehlt_ * 4) % h < h / 8)
        for (uint32_t x = 0; x < w; ++x) l.bild.y[static_cast<size_t>(y) * w + x] = 200;
    ++gezaehlt_;
    return l;
  }

 private:
  SynthetischeKamera v_;
  std::chrono::steady_clock::time_point naechstes_;
  uint32_t gezaehlt_ = 0;
};

void lese_schleife(Kameraquelle& quelle, Rohbildsender& sender, const std::atomic<bool>& halt) {
  while (!halt.load()) {
    auto l = quelle.lies(lesewartezeit);
    if (!l) {
      protokoll::warn(kamera_ziel, fmt::format("Kamera: {}", l.error()));
      return;
    }
    if (l->art == Kameraquelle::Lesung::Art::Ende) return;
    if (l->art == Kameraquelle::Lesung::Art::Nichts) continue;
    auto bild = std::make_shared<const kivra_core::Nv12Bild>(std::move(l->bild));
    if (!sender.sende(Rohbild{std::move(bild), jetzt_us()})) return;
  }
}

}  // namespace

std::unique_ptr<Kameraquelle> synthetische_kamera(SynthetischeKamera vorgabe) {
  return std::make_unique<Synthetisch>(std::move(vorgabe));
}

Kameraaufnahme::Kameraaufnahme(std::shared_ptr<std::atomic<bool>> halt, std::thread faden, std::shared_ptr<void> ende)
    : halt_(std::move(halt)), faden_(std::move(faden)), ende_(std::move(ende)) {}

Kameraaufnahme::~Kameraaufnahme() { stoppe_kamera(*this); }

namespace detail {

Ergebnis<std::shared_ptr<Kameraaufnahme>> starte_kamera(Rohbildsender sender, std::unique_ptr<Kameraquelle> quelle,
                                                        std::chrono::milliseconds frist) {
  auto halt = std::make_shared<std::atomic<bool>>(false);
  auto ende = std::make_shared<Ende>();
  std::thread faden;
  std::shared_ptr<Kameraquelle> q(std::move(quelle));
  // Captures only shared or moved state, since the thread may be detached and outlive this call.
  // The source became a shared_ptr because std::function needs a copyable callable.
  auto koerper = [q, sender = std::move(sender), halt](Startmelder<bool> melder) mutable {
    kivra_laufzeit::benenne_faden("kivra-kamera");
    sichere_codecs();
    if (auto r = q->oeffne(); !r) {
      melder.sende(kivra_laufzeit::fehler(std::move(r.error())));
      return;
    }
    // An opening that finishes after the time limit finds halt set and leaves without reading.
    if (halt->load() || !melder.sende(true)) return;  // the starter gave up on us
    lese_schleife(*q, sender, *halt);
  };
  // On a timeout this can take frist plus two more seconds, which starte_faden gives the thread to
  // end.
  auto r = starte_faden<bool>(faden, halt, frist, "Kamera antwortet nicht", std::move(koerper), ende);
  if (!r) return kivra_laufzeit::fehler(std::move(r.error()));
  return std::make_shared<Kameraaufnahme>(halt, std::move(faden), ende);
}

}  // namespace detail

Ergebnis<std::shared_ptr<Kameraaufnahme>> starte_kamera(Rohbildsender sender, std::unique_ptr<Kameraquelle> quelle) {
  return detail::starte_kamera(std::move(sender), std::move(quelle), std::chrono::seconds(10));
}

Ergebnis<std::shared_ptr<Kameraaufnahme>> starte_kamera(Rohbildsender sender) {
  return starte_kamera(std::move(sender), v4l2_kamera());
}

void stoppe_kamera(Kameraaufnahme& k) {
  k.halt_->store(true);
  std::thread t;
  {
    // Moving the thread out under the lock lets only one caller join it; a second call, such as
    // the destructor after an explicit stop, finds it not joinable and returns at once.
    std::lock_guard sperre(k.faden_sperre_);
    t = std::move(k.faden_);
  }
  if (!t.joinable()) return;
  // ende_ is a shared_ptr<void>, so this cast relies on starte_kamera having stored an Ende there.
  auto* ende = static_cast<detail::Ende*>(k.ende_.get());
  if (ende->warte(std::chrono::duration_cast<std::chrono::milliseconds>(stopp_frist))) {
    t.join();
  } else {
    protokoll::warn(kamera_ziel, "Kamera antwortet nicht, ihr Faden endet später");
    t.detach();  // it owns everything it touches and ends at its next look at halt
  }
}

}  // namespace kivra_win
