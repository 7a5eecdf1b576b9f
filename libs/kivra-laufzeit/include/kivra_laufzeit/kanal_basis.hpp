#pragma once
// What every channel kind of kanal.hpp shares: the receiving protocol (waiting, the Abholung, the
// waiters, the end), and the bookkeeping of their sending ends.

#include <kivra_laufzeit/wecker.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kivra_laufzeit::detail {

// What dropping an end tells its channel's state, under the state's lock.
struct EmpfaengerGeht {
  template <class Zustand>
  static void melde(Zustand& z) {
    z.loese_empfaenger();
  }
};
// The one sender of a watch or a one-shot: the channel closes.
struct SenderGeht {
  template <class Zustand>
  static void melde(Zustand& z) {
    z.sender_da = false;
    z.wartende.wecke_alle();
  }
};

// A move-only end of a channel; dropping it tells the state through `Geht`.
template <class Zustand, class Geht>
class Ende {
 public:
  Ende(const Ende&) = delete;
  Ende& operator=(const Ende&) = delete;
  Ende(Ende&& o) noexcept : z_(std::move(o.z_)) {}
  Ende& operator=(Ende&& o) noexcept {
    if (this != &o) {
      loese();
      z_ = std::move(o.z_);
    }
    return *this;
  }
  ~Ende() { loese(); }

 protected:
  Ende() = default;
  explicit Ende(std::shared_ptr<Zustand> z) : z_(std::move(z)) {}
  void loese() {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    Geht::melde(*z_);
  }
  std::shared_ptr<Zustand> z_;
};

// The receiving end of every kind. The end `Art` derives from it and supplies, each called under
// the state's lock:
//   bool hat_gesperrt() const    something is there to take
//   bool zu_gesperrt() const     nothing more will come
//   Stueck hole_gesperrt()       takes it; only after hat_gesperrt()
// The state `Zustand` holds `sperre`, the receivers' waiters `wartende`, and
//   void loese_empfaenger()      under the lock: one receiving end is gone
// An end of no channel (no state) behaves as closed. Move-only, as the ends are; a watch's ends
// are copied, as counted copies.
template <class Art, class Zustand, class Stueck>
class Empfangsbasis : public Ende<Zustand, EmpfaengerGeht> {
  using Basis = Ende<Zustand, EmpfaengerGeht>;

 public:
  bool bereit() const {
    if (!z_) return true;
    std::lock_guard l(z_->sperre);
    return bereit_gesperrt();
  }
  bool melde_an(const WeckerZeiger& w) {
    if (!z_) return true;
    std::lock_guard l(z_->sperre);
    if (bereit_gesperrt()) return true;
    z_->wartende.trage_ein(w);
    return false;
  }
  void melde_ab(const WeckerZeiger& w) {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    z_->wartende.trage_aus(w.get());
  }
  Abholung<Stueck> nimm() {
    if (!z_) return Geschlossen{};
    std::lock_guard l(z_->sperre);
    if (art().hat_gesperrt()) return Abholung<Stueck>::mit(art().hole_gesperrt());
    if (art().zu_gesperrt()) return Geschlossen{};
    return {};
  }

 protected:
  Empfangsbasis() = default;
  explicit Empfangsbasis(std::shared_ptr<Zustand> z) : Basis(std::move(z)) {}
  // A copy of `o`, for kinds that count their receivers in the state's `empfaenger`: one more.
  struct Kopie {};
  Empfangsbasis(Kopie, const Empfangsbasis& o) : Basis(o.z_) {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    ++z_->empfaenger;
  }

  // The waits; each kind offers them under its own names. Deduced: Art is complete only here.
  auto empfange() { return warte_auf(art()); }
  Abholung<Stueck> empfange_hoechstens(std::chrono::steady_clock::duration d) { return warte_hoechstens(art(), d); }
  auto empfange_blockierend() { return warte_blockierend(art()); }

  using Basis::z_;

 private:
  Art& art() { return static_cast<Art&>(*this); }
  const Art& art() const { return static_cast<const Art&>(*this); }
  bool bereit_gesperrt() const { return art().hat_gesperrt() || art().zu_gesperrt(); }
};

// The waits' view of a queue's or one-shot's take: the item, or nullopt for the end.
template <class T>
std::optional<std::optional<T>> als_optional(Abholung<T> e) {
  if (e.leer()) return std::nullopt;
  if (e.geschlossen()) return std::optional<T>();
  return std::optional<T>(std::move(*e));
}

// Kinds with many receivers (broadcast, watch) count them in the state's `empfaenger`. A new one
// is counted and made (with its mark of what it has seen) under one lock, so a send either counts
// it and reaches it or does neither.
template <class Zustand, class Mache>
auto neuer_empfaenger(const std::shared_ptr<Zustand>& z, Mache mache) -> decltype(mache()) {
  if (!z) return {};
  std::lock_guard l(z->sperre);
  ++z->empfaenger;
  return mache();
}
template <class Zustand>
size_t empfaenger_zahl(const std::shared_ptr<Zustand>& z) {
  if (!z) return 0;
  std::lock_guard l(z->sperre);
  return z->empfaenger;
}
// A sender and the first receiver of a kind with many.
template <class Sender>
auto mit_erstem_empfaenger(Sender s) {
  auto e = s.abonniere();
  return std::pair<Sender, decltype(e)>{std::move(s), std::move(e)};
}

// Senders of kinds with many (broadcast, queues): every copy is a sender; the last one closes.
template <class Zustand>
class Mehrsender {
 public:
  Mehrsender() = default;
  Mehrsender(const Mehrsender& o) : z_(o.z_) {
    if (z_) {
      std::lock_guard l(z_->sperre);
      ++z_->sender;
    }
  }
  Mehrsender(Mehrsender&& o) noexcept : z_(std::move(o.z_)) {}
  Mehrsender& operator=(Mehrsender o) noexcept {
    std::swap(z_, o.z_);
    return *this;
  }
  ~Mehrsender() {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    if (--z_->sender == 0) z_->wartende.wecke_alle();
  }

 protected:
  explicit Mehrsender(std::shared_ptr<Zustand> z) : z_(std::move(z)) { z_->sender = 1; }
  std::shared_ptr<Zustand> z_;
};

// The one sender of a watch or a one-shot; dropping it closes the channel.
template <class Zustand>
using Einzelsender = Ende<Zustand, SenderGeht>;

}  // namespace kivra_laufzeit::detail
