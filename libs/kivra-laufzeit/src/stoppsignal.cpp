/*
 * A stop signal that stores at most one permit in state shared by the handles: melde() sets it and
 * wakes the registered waiters, and nimm() uses it up, so two signals before a take count as one.
 */
#include <kivra_laufzeit/stoppsignal.hpp>

namespace kivra_laufzeit {

namespace {
// By value: the coroutine starts later and must not borrow the caller's handle.
Aufgabe<void> warte_auf_erlaubnis(Stoppsignal s) { co_await warte_auf(s); }
}  // namespace

Stoppsignal::Stoppsignal() : z_(std::make_shared<Zustand>()) {}

void Stoppsignal::melde() const {
  std::lock_guard l(z_->sperre);
  z_->erlaubnis = true;
  z_->wartende.wecke_alle();
}

Aufgabe<void> Stoppsignal::warte() const { return warte_auf_erlaubnis(*this); }

bool Stoppsignal::warte_hoechstens(std::chrono::steady_clock::duration dauer) const {
  Stoppsignal s(*this);
  return kivra_laufzeit::warte_hoechstens(s, dauer).has_value();
}

bool Stoppsignal::bereit() const {
  std::lock_guard l(z_->sperre);
  return z_->erlaubnis;
}

bool Stoppsignal::melde_an(const WeckerZeiger& w) const {
  std::lock_guard l(z_->sperre);
  // Only reports the permit; nimm() takes it. Check and registration share one lock, so no melde()
  // can slip between them unnoticed.
  if (z_->erlaubnis) return true;
  z_->wartende.trage_ein(w);
  return false;
}

void Stoppsignal::melde_ab(const WeckerZeiger& w) const {
  std::lock_guard l(z_->sperre);
  z_->wartende.trage_aus(w.get());
}

std::optional<std::monostate> Stoppsignal::nimm() const {
  std::lock_guard l(z_->sperre);
  if (!z_->erlaubnis) return std::nullopt;
  z_->erlaubnis = false;
  return std::monostate{};
}

}  // namespace kivra_laufzeit
