#pragma once
// A console Ctrl-C (SIGINT) listener. When the signal cannot be installed it logs a warning
// (target "kivra_laufzeit", "Strg-C nicht verfügbar") and simply never fires.
// Each Ctrl-C leaves one permit, as with Stoppsignal; usable as a branch of waehle().

#include <kivra_laufzeit/stoppsignal.hpp>
#include <kivra_laufzeit/wecker.hpp>

#include <memory>
#include <optional>
#include <variant>

namespace kivra_laufzeit {

class StrgC {
 public:
  using Wert = std::monostate;

  explicit StrgC(asio::any_io_executor ex);
  ~StrgC();
  StrgC(const StrgC&) = delete;
  StrgC& operator=(const StrgC&) = delete;

  // Whether the listener is installed.
  bool lauscht() const { return lauscht_; }
  Aufgabe<void> warte() const { return signal_.warte(); }
  // The permit source, to hand on (copies share it).
  const Stoppsignal& signal() const { return signal_; }

  bool bereit() const { return signal_.bereit(); }
  bool melde_an(const WeckerZeiger& w) const { return signal_.melde_an(w); }
  void melde_ab(const WeckerZeiger& w) const { signal_.melde_ab(w); }
  std::optional<std::monostate> nimm() const { return signal_.nimm(); }

  struct Innen;  // the listener itself (src/strg_c.cpp)

 private:
  std::shared_ptr<Innen> innen_;
  Stoppsignal signal_;
  bool lauscht_ = false;
};

}  // namespace kivra_laufzeit
