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
};

}  // namespace detail

template <class T>
class WacheEmpfaenger;

// The one sending end of a watch channel; dropping it closes the channel.
template <class T>
class Wache {
 public:
  Wache() = default;
  explicit Wache(T anfang) : z_(std::make_shared<detail::WacheZustand<T>>(std::move(anfang))) {}
  Wache(const Wache&) = delete;
  Wache& operator=(const Wache&) = delete;
  Wache(Wache&& o) noexcept : z_(std::move(o.z_)) {}
  Wache& operator=(Wache&& o) noexcept {
    if (this != &o) {
      loese();
      z_ = std::move(o.z_);
    }
    return *this;
  }
  ~Wache() { loese(); }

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
  size_t empfaenger_zahl() const {
    if (!z_) return 0;
    std::lock_guard l(z_->sperre);
    return z_->empfaenger;
  }

 private:
  void loese() {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    z_->sender_da = false;
    z_->wartende.wecke_alle();
  }
  std::shared_ptr<detail::WacheZustand<T>> z_;
};

// A receiving end; every copy keeps its own mark of what it has seen.
template <class T>
class WacheEmpfaenger {
 public:
  // true: a change since the last one seen (now marked seen); false: the sender is gone and
  // nothing unseen is left.
  using Wert = bool;

  WacheEmpfaenger() = default;
  WacheEmpfaenger(const WacheEmpfaenger& o) : z_(o.z_), gesehen_(o.gesehen_) { haenge_an(); }
  WacheEmpfaenger& operator=(const WacheEmpfaenger& o) {
    WacheEmpfaenger k(o);
    *this = std::move(k);
    return *this;
  }
  WacheEmpfaenger(WacheEmpfaenger&& o) noexcept : z_(std::move(o.z_)), gesehen_(o.gesehen_) {}
  WacheEmpfaenger& operator=(WacheEmpfaenger&& o) noexcept {
    if (this != &o) {
      loese();
      z_ = std::move(o.z_);
      gesehen_ = o.gesehen_;
    }
    return *this;
  }
  ~WacheEmpfaenger() { loese(); }

  // Waits for the next change.
  Aufgabe<bool> geaendert() { return warte_auf(*this); }
  // hat_wert(): a change (now marked seen); leer(): d ran out.
  Abholung<std::monostate> geaendert_hoechstens(std::chrono::steady_clock::duration d) {
    return warte_hoechstens(*this, d);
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
    return z_->fassung != gesehen_;
  }
  bool geschlossen() const {
    if (!z_) return true;
    std::lock_guard l(z_->sperre);
    return !z_->sender_da;
  }

  bool bereit() const {
    if (!z_) return true;
    std::lock_guard l(z_->sperre);
    return z_->fassung != gesehen_ || !z_->sender_da;
  }
  bool melde_an(const WeckerZeiger& w) {
    if (!z_) return true;
    std::lock_guard l(z_->sperre);
    if (z_->fassung != gesehen_ || !z_->sender_da) return true;
    z_->wartende.trage_ein(w);
    return false;
  }
  void melde_ab(const WeckerZeiger& w) {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    z_->wartende.trage_aus(w.get());
  }
  Abholung<std::monostate> nimm() {
    if (!z_) return Geschlossen{};
    std::lock_guard l(z_->sperre);
    if (z_->fassung != gesehen_) {
      gesehen_ = z_->fassung;
      return Abholung<std::monostate>::mit({});
    }
    if (!z_->sender_da) return Geschlossen{};
    return {};
  }
  static std::optional<bool> als_wert(const Abholung<std::monostate>& e) {
    if (e.leer()) return std::nullopt;
    return e.hat_wert();
  }

 private:
  friend class Wache<T>;
  WacheEmpfaenger(std::shared_ptr<detail::WacheZustand<T>> z, uint64_t gesehen) : z_(std::move(z)), gesehen_(gesehen) {}
  void haenge_an() {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    ++z_->empfaenger;
  }
  void loese() {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    --z_->empfaenger;
  }
  std::shared_ptr<detail::WacheZustand<T>> z_;
  uint64_t gesehen_ = 0;
};

template <class T>
WacheEmpfaenger<T> Wache<T>::abonniere() const {
  if (!z_) return {};
  std::lock_guard l(z_->sperre);
  ++z_->empfaenger;
  return WacheEmpfaenger<T>(z_, z_->fassung);
}

template <class T>
std::pair<Wache<T>, WacheEmpfaenger<T>> wache(T anfang) {
  Wache<T> s(std::move(anfang));
  auto e = s.abonniere();
  return {std::move(s), std::move(e)};
}

}  // namespace kivra_laufzeit
