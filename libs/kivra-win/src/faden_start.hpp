#pragma once
// Starting a media thread that reports once, shared by screen and camera capture.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_laufzeit/kanal.hpp>

namespace kivra_win::detail {

// Set by the thread as its very last act, so a starter can tell whether it really ended.
struct Ende {
  std::mutex sperre;
  std::condition_variable cv;
  bool fertig = false;
  void melde() {
    std::lock_guard l(sperre);
    fertig = true;
    cv.notify_all();
  }
  bool warte(std::chrono::milliseconds d) {
    std::unique_lock l(sperre);
    return cv.wait_for(l, d, [&] { return fertig; });
  }
};

template <class T>
using Startmelder = kivra_laufzeit::EinmalSender<kivra_laufzeit::Ergebnis<T>>;

// Runs `koerper(melder)` on a new thread and waits at most `frist` for its report. Without a
// report in time the thread is told to stop (halt) and given a moment to end; the error then
// is `zeitfehler` wrapping the reason. Once `abbruch` is set the wait ends the same way, with
// "Start abgebrochen". On success `faden` holds the running thread.
template <class T>
kivra_laufzeit::Ergebnis<T> starte_faden(std::thread& faden, const std::shared_ptr<std::atomic<bool>>& halt,
                                         std::chrono::milliseconds frist, const std::string& zeitfehler,
                                         std::function<void(Startmelder<T>)> koerper,
                                         std::shared_ptr<Ende> ende = std::make_shared<Ende>(),
                                         std::shared_ptr<const std::atomic<bool>> abbruch = nullptr) {
  auto [melder, bericht] = kivra_laufzeit::einmal<kivra_laufzeit::Ergebnis<T>>();
  std::thread t([koerper = std::move(koerper), melder = std::move(melder), ende]() mutable {
    koerper(std::move(melder));
    ende->melde();
  });
  using Uhr = std::chrono::steady_clock;
  constexpr auto blick = std::chrono::milliseconds(20);  // how soon a cancel is seen
  const auto bis = Uhr::now() + frist;
  decltype(bericht.empfange_hoechstens(frist)) antwort;
  bool abgebrochen = false;
  for (;;) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(bis - Uhr::now());
    if (rest <= std::chrono::milliseconds(0)) break;
    antwort = bericht.empfange_hoechstens(abbruch ? std::min(rest, std::chrono::milliseconds(blick)) : rest);
    if (!antwort.leer()) break;
    if (abbruch && abbruch->load()) {
      abgebrochen = true;
      break;
    }
  }
  if (antwort.hat_wert()) {
    if (*antwort) {
      faden = std::move(t);
      return std::move(*antwort);
    }
    t.join();  // the thread reported its error and is ending by itself
    return kivra_laufzeit::fehler(std::move(antwort->error()));
  }
  halt->store(true);
  if (abgebrochen) {
    // The thread gives up its wait within moments and closes what it opened.
    if (ende->warte(std::chrono::seconds(2))) t.join();
    else t.detach();
    return kivra_laufzeit::fehler("Start abgebrochen");
  }
  std::string grund = antwort.geschlossen() ? "Meldekanal ohne Meldung geschlossen"
                                            : fmt::format("keine Meldung binnen {} ms", frist.count());
  if (ende->warte(std::chrono::seconds(2))) t.join();
  else t.detach();  // still stuck in the device: it ends at its next look at halt
  return kivra_laufzeit::fehler(kivra_laufzeit::Fehler(grund).mit_kontext(zeitfehler));
}

}  // namespace kivra_win::detail
