#pragma once
// A notification with one stored permit: melde() from any thread wakes a waiter; when nobody waits
// the permit is kept, so the next wait returns at once. Several melde() before a wait leave one
// permit. Copies share one signal.

#include <kivra_laufzeit/wecker.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace kivra_laufzeit {

class Stoppsignal {
 public:
  using Wert = std::monostate;

  Stoppsignal();

  void melde() const;
  // Waits for the permit and consumes it.
  Aufgabe<void> warte() const;
  // In a plain thread: true when the permit came within `dauer` (and is consumed).
  bool warte_hoechstens(std::chrono::steady_clock::duration dauer) const;
  // Consumes a kept permit without waiting.
  bool versuche() const { return nimm().has_value(); }

  // Waehlbar: ready while a permit is kept; nimm() consumes it.
  bool bereit() const;
  bool melde_an(const WeckerZeiger& w) const;
  void melde_ab(const WeckerZeiger& w) const;
  std::optional<std::monostate> nimm() const;

 private:
  struct Zustand {
    std::mutex sperre;
    bool erlaubnis = false;
    Weckliste wartende;
  };
  std::shared_ptr<Zustand> z_;
};

}  // namespace kivra_laufzeit
