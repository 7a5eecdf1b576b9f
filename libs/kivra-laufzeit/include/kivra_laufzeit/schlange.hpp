#pragma once
// begrenzte_schlange<T>(n): multi-producer queue of at most n items, put without waiting.
// schlange<T>(): unbounded multi-producer queue. (kanal.hpp)

#include <kivra_laufzeit/kanal_basis.hpp>
#include <kivra_laufzeit/wecker.hpp>

#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace kivra_laufzeit {

// Outcome of a put that does not wait.
enum class Senden { Ok, Voll, Geschlossen };

namespace detail {

template <class T>
struct SchlangeZustand {
  std::mutex sperre;
  std::deque<T> eintraege;
  size_t kapazitaet = std::numeric_limits<size_t>::max();
  size_t sender = 0;
  bool empfaenger_da = true;
  Weckliste wartende;         // the receiver
  Weckliste wartende_sender;  // senders waiting for room
  void loese_empfaenger() {
    empfaenger_da = false;
    wartende_sender.wecke_alle();
  }
};

}  // namespace detail

template <class T>
class SchlangeEmpfaenger;
template <class T>
class BegrenztSender;
template <class T>
class SchlangeSender;
template <class T>
std::pair<BegrenztSender<T>, SchlangeEmpfaenger<T>> begrenzte_schlange(size_t kapazitaet);
template <class T>
std::pair<SchlangeSender<T>, SchlangeEmpfaenger<T>> schlange();
namespace detail {
template <class T>
Aufgabe<bool> sende_mit_warten(BegrenztSender<T> selbst, T wert);
}

namespace detail {
// What both queue kinds' senders offer beside the sender count.
template <class T>
class SchlangeSenderBasis : public Mehrsender<SchlangeZustand<T>> {
 public:
  SchlangeSenderBasis() = default;
  // The receiver is gone: further sends fail.
  bool geschlossen() const {
    if (!z_) return true;
    std::lock_guard l(z_->sperre);
    return !z_->empfaenger_da;
  }
  size_t laenge() const {
    if (!z_) return 0;
    std::lock_guard l(z_->sperre);
    return z_->eintraege.size();
  }

 protected:
  explicit SchlangeSenderBasis(std::shared_ptr<SchlangeZustand<T>> z) : Mehrsender<SchlangeZustand<T>>(std::move(z)) {}
  Senden lege_ab(T& wert) const {
    if (!z_) return Senden::Geschlossen;
    std::lock_guard l(z_->sperre);
    if (!z_->empfaenger_da) return Senden::Geschlossen;
    if (z_->eintraege.size() >= z_->kapazitaet) return Senden::Voll;
    z_->eintraege.push_back(std::move(wert));
    z_->wartende.wecke_alle();
    return Senden::Ok;
  }
  using Mehrsender<SchlangeZustand<T>>::z_;
};
}  // namespace detail

// Sending end of a bounded queue.
template <class T>
class BegrenztSender : public detail::SchlangeSenderBasis<T> {
 public:
  BegrenztSender() = default;
  // Puts without waiting; on Voll or Geschlossen the value is dropped.
  Senden versuche_sende(T wert) const { return this->lege_ab(wert); }
  // Waits for room; false when the receiver is gone (the value is dropped).
  Aufgabe<bool> sende(T wert) const;

  // Waehlbar for "room or closed" (used by sende()).
  using Wert = std::monostate;
  bool bereit() const {
    if (!this->z_) return true;
    std::lock_guard l(this->z_->sperre);
    return raum_gesperrt();
  }
  bool melde_an(const WeckerZeiger& w) {
    if (!this->z_) return true;
    std::lock_guard l(this->z_->sperre);
    if (raum_gesperrt()) return true;
    this->z_->wartende_sender.trage_ein(w);
    return false;
  }
  void melde_ab(const WeckerZeiger& w) {
    if (!this->z_) return;
    std::lock_guard l(this->z_->sperre);
    this->z_->wartende_sender.trage_aus(w.get());
  }
  std::optional<std::monostate> nimm() {
    if (bereit()) return std::monostate{};
    return std::nullopt;
  }

 private:
  friend std::pair<BegrenztSender<T>, SchlangeEmpfaenger<T>> begrenzte_schlange<T>(size_t);
  template <class U>
  friend Aufgabe<bool> detail::sende_mit_warten(BegrenztSender<U>, U);
  explicit BegrenztSender(std::shared_ptr<detail::SchlangeZustand<T>> z)
      : detail::SchlangeSenderBasis<T>(std::move(z)) {}
  bool raum_gesperrt() const { return !this->z_->empfaenger_da || this->z_->eintraege.size() < this->z_->kapazitaet; }
};

namespace detail {
// By value: the coroutine starts later and must not borrow the caller's handle.
template <class T>
Aufgabe<bool> sende_mit_warten(BegrenztSender<T> selbst, T wert) {
  for (;;) {
    switch (selbst.lege_ab(wert)) {
      case Senden::Ok: co_return true;
      case Senden::Geschlossen: co_return false;
      case Senden::Voll: break;
    }
    co_await warte_auf(selbst);
  }
}
}  // namespace detail

template <class T>
Aufgabe<bool> BegrenztSender<T>::sende(T wert) const {
  return detail::sende_mit_warten<T>(*this, std::move(wert));
}

// Sending end of an unbounded queue.
template <class T>
class SchlangeSender : public detail::SchlangeSenderBasis<T> {
 public:
  SchlangeSender() = default;
  // false when the receiver is gone (the value is dropped).
  bool sende(T wert) const { return this->lege_ab(wert) == Senden::Ok; }

 private:
  friend std::pair<SchlangeSender<T>, SchlangeEmpfaenger<T>> schlange<T>();
  explicit SchlangeSender(std::shared_ptr<detail::SchlangeZustand<T>> z)
      : detail::SchlangeSenderBasis<T>(std::move(z)) {}
};

// The one receiving end of either queue kind. After the last sender is gone it hands out what is
// left, then the end (a nullopt Wert, a geschlossen() Abholung). Dropping it closes the queue for
// the senders.
template <class T>
class SchlangeEmpfaenger : public detail::Empfangsbasis<SchlangeEmpfaenger<T>, detail::SchlangeZustand<T>, T> {
  using Basis = detail::Empfangsbasis<SchlangeEmpfaenger<T>, detail::SchlangeZustand<T>, T>;

 public:
  using Wert = std::optional<T>;  // nullopt: closed and drained

  SchlangeEmpfaenger() = default;

  using Basis::empfange;
  using Basis::empfange_blockierend;
  using Basis::empfange_hoechstens;

  // Refuses further sends; what is queued can still be taken.
  void schliesse() { this->loese(); }
  size_t laenge() const {
    if (!z_) return 0;
    std::lock_guard l(z_->sperre);
    return z_->eintraege.size();
  }

  static std::optional<Wert> als_wert(Abholung<T> e) { return detail::als_optional(std::move(e)); }

 private:
  friend std::pair<BegrenztSender<T>, SchlangeEmpfaenger<T>> begrenzte_schlange<T>(size_t);
  friend std::pair<SchlangeSender<T>, SchlangeEmpfaenger<T>> schlange<T>();
  friend Basis;
  using Basis::z_;
  explicit SchlangeEmpfaenger(std::shared_ptr<detail::SchlangeZustand<T>> z) : Basis(std::move(z)) {}

  bool hat_gesperrt() const { return !z_->eintraege.empty(); }
  bool zu_gesperrt() const { return z_->sender == 0; }
  T hole_gesperrt() {
    T e = std::move(z_->eintraege.front());
    z_->eintraege.pop_front();
    z_->wartende_sender.wecke_alle();
    return e;
  }
};

template <class T>
std::pair<BegrenztSender<T>, SchlangeEmpfaenger<T>> begrenzte_schlange(size_t kapazitaet) {
  if (kapazitaet == 0) throw std::invalid_argument("Schlange braucht eine Kapazität über 0");
  auto z = std::make_shared<detail::SchlangeZustand<T>>();
  z->kapazitaet = kapazitaet;
  return {BegrenztSender<T>(z), SchlangeEmpfaenger<T>(z)};
}

template <class T>
std::pair<SchlangeSender<T>, SchlangeEmpfaenger<T>> schlange() {
  auto z = std::make_shared<detail::SchlangeZustand<T>>();
  return {SchlangeSender<T>(z), SchlangeEmpfaenger<T>(z)};
}

}  // namespace kivra_laufzeit
