/*
 * Passes a single value between two move-only ends that share one mutex-guarded state. Sending
 * stores the value, wakes the waiters and then gives up the sending end, so the channel is closed
 * from then on whether or not the value was accepted. The receiver looks for a value before it
 * looks for the end, so a value sent just before closing still arrives.
 */
#pragma once
// einmal<T>(): one value; the receiver also wakes when the sender is dropped. (kanal.hpp)

#include <kivra_laufzeit/kanal_basis.hpp>
#include <kivra_laufzeit/wecker.hpp>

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
  void loese_empfaenger() { empfaenger_da = false; }
};

}  // namespace detail

template <class T>
class EinmalEmpfaenger;
template <class T>
class EinmalSender;
template <class T>
std::pair<EinmalSender<T>, EinmalEmpfaenger<T>> einmal();

template <class T>
class EinmalSender : public detail::Einzelsender<detail::EinmalZustand<T>> {
 public:
  EinmalSender() = default;

  // Sends the one value; false when the receiver is gone or a value was sent already.
  bool sende(T wert) {
    // Also the case on a second call, since the first one resets z_.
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
    // Must run after the block above: loese() locks the same non-recursive mutex again.
    this->loese();
    // Keeps the destructor from reporting the sender's end a second time.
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
  using detail::Einzelsender<detail::EinmalZustand<T>>::z_;
  explicit EinmalSender(std::shared_ptr<detail::EinmalZustand<T>> z)
      : detail::Einzelsender<detail::EinmalZustand<T>>(std::move(z)) {}
};

template <class T>
class EinmalEmpfaenger : public detail::Empfangsbasis<EinmalEmpfaenger<T>, detail::EinmalZustand<T>, T> {
  using Basis = detail::Empfangsbasis<EinmalEmpfaenger<T>, detail::EinmalZustand<T>, T>;

 public:
  using Wert = std::optional<T>;  // nullopt: the sender was dropped without sending

  EinmalEmpfaenger() = default;

  using Basis::empfange;
  using Basis::empfange_blockierend;
  using Basis::empfange_hoechstens;

  // Two layers: an outer nullopt means nothing there yet, so keep waiting; an outer value holding
  // nullopt means closed.
  static std::optional<Wert> als_wert(Abholung<T> e) { return detail::als_optional(std::move(e)); }

 private:
  friend std::pair<EinmalSender<T>, EinmalEmpfaenger<T>> einmal<T>();
  friend Basis;
  using Basis::z_;
  explicit EinmalEmpfaenger(std::shared_ptr<detail::EinmalZustand<T>> z) : Basis(std::move(z)) {}

  bool hat_gesperrt() const { return z_->wert.has_value(); }
  // The sender was dropped without sending, or the value was taken already.
  bool zu_gesperrt() const { return !z_->sender_da || z_->abgeholt; }
  T hole_gesperrt() {
    T e = std::move(*z_->wert);
    // A moved-from optional still has a value, so without the reset hat_gesperrt() would stay true
    // and hand out the emptied item again.
    z_->wert.reset();
    z_->abgeholt = true;
    return e;
  }
};

template <class T>
std::pair<EinmalSender<T>, EinmalEmpfaenger<T>> einmal() {
  auto z = std::make_shared<detail::EinmalZustand<T>>();
  return {EinmalSender<T>(z), EinmalEmpfaenger<T>(z)};
}

}  // namespace kivra_laufzeit
