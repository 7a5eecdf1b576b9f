#pragma once
// Wache<T>: latest value only; every send is a change, also of an equal value. (kanal.hpp)

#include <kivra_laufzeit/kanal_basis.hpp>
#include <kivra_laufzeit/wecker.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace kivra_laufzeit {

namespace detail {

template <class T>
struct WacheZustand {
  std::mutex sperre;
  T wert;
  uint64_t fassung = 0;  // counts every send
  bool sender_da = true;
  size_t empfaenger = 0;
  Weckliste wartende;
  explicit WacheZustand(T w) : wert(std::move(w)) {}
  void loese_empfaenger() { --empfaenger; }
};

}  // namespace detail

template <class T>
class WacheEmpfaenger;

// The one sending end of a watch channel; dropping it closes the channel.
template <class T>
class Wache : public detail::Einzelsender<detail::WacheZustand<T>> {
 public:
  Wache() = default;
  explicit Wache(T anfang)
      : detail::Einzelsender<detail::WacheZustand<T>>(std::make_shared<detail::WacheZustand<T>>(std::move(anfang))) {}

  // Replaces the value; always counts as a change, even when equal. Returns the receiver count.
  size_t sende(T wert) const {
    if (!z_) return 0;
    std::lock_guard l(z_->sperre);
    z_->wert = std::move(wert);
    ++z_->fassung;
    z_->wartende.wecke_alle();
    return z_->empfaenger;
  }
  T aktuell() const {
    std::lock_guard l(z_->sperre);
    return z_->wert;
  }
  // A receiver that counts the current value as seen.
  WacheEmpfaenger<T> abonniere() const;
  size_t empfaenger_zahl() const { return detail::empfaenger_zahl(z_); }

 private:
  using detail::Einzelsender<detail::WacheZustand<T>>::z_;
};

// A receiving end; every copy keeps its own mark of what it has seen.
template <class T>
class WacheEmpfaenger : public detail::Empfangsbasis<WacheEmpfaenger<T>, detail::WacheZustand<T>, std::monostate> {
  using Basis = detail::Empfangsbasis<WacheEmpfaenger<T>, detail::WacheZustand<T>, std::monostate>;

 public:
  // true: a change since the last one seen (now marked seen); false: the sender is gone and
  // nothing unseen is left.
  using Wert = bool;

  WacheEmpfaenger() = default;
  WacheEmpfaenger(const WacheEmpfaenger& o) : Basis(typename Basis::Kopie{}, o), gesehen_(o.gesehen_) {}
  WacheEmpfaenger& operator=(const WacheEmpfaenger& o) {
    WacheEmpfaenger k(o);
    *this = std::move(k);
    return *this;
  }
  WacheEmpfaenger(WacheEmpfaenger&&) noexcept = default;
  WacheEmpfaenger& operator=(WacheEmpfaenger&&) noexcept = default;

  // Waits for the next change.
  Aufgabe<bool> geaendert() { return Basis::empfange(); }
  // hat_wert(): a change (now marked seen); leer(): d ran out.
  Abholung<std::monostate> geaendert_hoechstens(std::chrono::steady_clock::duration d) {
    return Basis::empfange_hoechstens(d);
  }
  // The current value; does not mark it seen. An end of no channel holds the default value.
  T aktuell() const {
    if (!z_) return T{};
    std::lock_guard l(z_->sperre);
    return z_->wert;
  }
  // The current value, marked seen.
  T nimm_aktuell() {
    if (!z_) return T{};
    std::lock_guard l(z_->sperre);
    gesehen_ = z_->fassung;
    return z_->wert;
  }
  bool hat_neues() const {
    if (!z_) return false;
    std::lock_guard l(z_->sperre);
    return hat_gesperrt();
  }
  bool geschlossen() const {
    if (!z_) return true;
    std::lock_guard l(z_->sperre);
    return zu_gesperrt();
  }

  static std::optional<bool> als_wert(const Abholung<std::monostate>& e) {
    if (e.leer()) return std::nullopt;
    return e.hat_wert();
  }

 private:
  friend class Wache<T>;
  friend Basis;
  using Basis::z_;
  WacheEmpfaenger(std::shared_ptr<detail::WacheZustand<T>> z, uint64_t gesehen)
      : Basis(std::move(z)), gesehen_(gesehen) {}

  bool hat_gesperrt() const { return z_->fassung != gesehen_; }
  bool zu_gesperrt() const { return !z_->sender_da; }
  std::monostate hole_gesperrt() {
    gesehen_ = z_->fassung;
    return {};
  }

  uint64_t gesehen_ = 0;
};

template <class T>
WacheEmpfaenger<T> Wache<T>::abonniere() const {
  return detail::neuer_empfaenger(z_, [this] { return WacheEmpfaenger<T>(z_, z_->fassung); });
}

template <class T>
std::pair<Wache<T>, WacheEmpfaenger<T>> wache(T anfang) {
  return detail::mit_erstem_empfaenger(Wache<T>(std::move(anfang)));
}

}  // namespace kivra_laufzeit
