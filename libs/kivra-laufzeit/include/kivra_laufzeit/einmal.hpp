#pragma once
// einmal<T>(): one value; the receiver also wakes when the sender is dropped. (kanal.hpp)

#include <kivra_laufzeit/kanal_basis.hpp>
#include <kivra_laufzeit/wecker.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kivra_laufzeit {

namespace detail {

template <class T>
struct EinmalZustand {
  std::mutex sperre;
  std::optional<T> wert;
  bool sender_da = true;
  bool empfaenger_da = true;
  bool abgeholt = false;
  Weckliste wartende;
};

}  // namespace detail

template <class T>
class EinmalEmpfaenger;
template <class T>
class EinmalSender;
template <class T>
std::pair<EinmalSender<T>, EinmalEmpfaenger<T>> einmal();

template <class T>
class EinmalSender {
 public:
  EinmalSender() = default;
  EinmalSender(const EinmalSender&) = delete;
  EinmalSender& operator=(const EinmalSender&) = delete;
  EinmalSender(EinmalSender&& o) noexcept : z_(std::move(o.z_)) {}
  EinmalSender& operator=(EinmalSender&& o) noexcept {
    if (this != &o) {
      loese();
      z_ = std::move(o.z_);
    }
    return *this;
  }
  ~EinmalSender() { loese(); }

  // Sends the one value; false when the receiver is gone or a value was sent already.
  bool sende(T wert) {
    if (!z_) return false;
    bool ok;
    {
      std::lock_guard l(z_->sperre);
      ok = z_->empfaenger_da && !z_->wert && !z_->abgeholt;
      if (ok) {
        z_->wert = std::move(wert);
        z_->wartende.wecke_alle();
      }
    }
    loese();
    z_.reset();
    return ok;
  }
  bool empfaenger_da() const {
    if (!z_) return false;
    std::lock_guard l(z_->sperre);
    return z_->empfaenger_da;
  }

 private:
  friend std::pair<EinmalSender<T>, EinmalEmpfaenger<T>> einmal<T>();
  explicit EinmalSender(std::shared_ptr<detail::EinmalZustand<T>> z) : z_(std::move(z)) {}
  void loese() {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    z_->sender_da = false;
    z_->wartende.wecke_alle();
  }
  std::shared_ptr<detail::EinmalZustand<T>> z_;
};

template <class T>
class EinmalEmpfaenger {
 public:
  using Wert = std::optional<T>;  // nullopt: the sender was dropped without sending

  EinmalEmpfaenger() = default;
  EinmalEmpfaenger(const EinmalEmpfaenger&) = delete;
  EinmalEmpfaenger& operator=(const EinmalEmpfaenger&) = delete;
  EinmalEmpfaenger(EinmalEmpfaenger&& o) noexcept : z_(std::move(o.z_)) {}
  EinmalEmpfaenger& operator=(EinmalEmpfaenger&& o) noexcept {
    if (this != &o) {
      loese();
      z_ = std::move(o.z_);
    }
    return *this;
  }
  ~EinmalEmpfaenger() { loese(); }

  Aufgabe<Wert> empfange() { return warte_auf(*this); }
  Abholung<T> empfange_hoechstens(std::chrono::steady_clock::duration d) { return warte_hoechstens(*this, d); }
  Wert empfange_blockierend() { return warte_blockierend(*this); }

  bool bereit() const {
    if (!z_) return true;
    std::lock_guard l(z_->sperre);
    return z_->wert || !z_->sender_da || z_->abgeholt;
  }
  bool melde_an(const WeckerZeiger& w) {
    if (!z_) return true;
    std::lock_guard l(z_->sperre);
    if (z_->wert || !z_->sender_da || z_->abgeholt) return true;
    z_->wartende.trage_ein(w);
    return false;
  }
  void melde_ab(const WeckerZeiger& w) {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    z_->wartende.trage_aus(w.get());
  }
  // geschlossen(): the sender was dropped without sending, or the value was taken already.
  Abholung<T> nimm() {
    if (!z_) return Geschlossen{};
    std::lock_guard l(z_->sperre);
    if (z_->wert) {
      auto e = Abholung<T>::mit(std::move(*z_->wert));
      z_->wert.reset();
      z_->abgeholt = true;
      return e;
    }
    if (!z_->sender_da || z_->abgeholt) return Geschlossen{};
    return {};
  }
  static std::optional<Wert> als_wert(Abholung<T> e) { return detail::als_optional(std::move(e)); }

 private:
  friend std::pair<EinmalSender<T>, EinmalEmpfaenger<T>> einmal<T>();
  explicit EinmalEmpfaenger(std::shared_ptr<detail::EinmalZustand<T>> z) : z_(std::move(z)) {}
  void loese() {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    z_->empfaenger_da = false;
  }
  std::shared_ptr<detail::EinmalZustand<T>> z_;
};

template <class T>
std::pair<EinmalSender<T>, EinmalEmpfaenger<T>> einmal() {
  auto z = std::make_shared<detail::EinmalZustand<T>>();
  return {EinmalSender<T>(z), EinmalEmpfaenger<T>(z)};
}

}  // namespace kivra_laufzeit
