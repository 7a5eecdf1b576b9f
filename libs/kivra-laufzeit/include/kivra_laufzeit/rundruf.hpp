#pragma once
// Rundruf<T>: broadcast, capacity N, overwrites its oldest item; a lagging receiver gets
// Verpasst{n} and goes on with the oldest kept item. T is copied per receiver. (kanal.hpp)

#include <kivra_laufzeit/kanal_basis.hpp>
#include <kivra_laufzeit/wecker.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace kivra_laufzeit {

// A lagging broadcast receiver missed this many items.
struct Verpasst {
  uint64_t anzahl = 0;
  bool operator==(const Verpasst&) const = default;
};
template <class T>
using RundrufErgebnis = std::variant<T, Verpasst, Geschlossen>;
// What a broadcast's nimm() hands out; the end is the Abholung's geschlossen().
template <class T>
using RundrufStueck = std::variant<T, Verpasst>;

namespace detail {

// Shared by all ends of one channel; every field under `sperre`.
template <class T>
struct RundrufZustand {
  std::mutex sperre;
  std::vector<std::optional<T>> ring;
  uint64_t naechste = 0;  // sequence number of the next item sent
  size_t sender = 0;
  size_t empfaenger = 0;
  Weckliste wartende;
};

}  // namespace detail

template <class T>
class RundrufEmpfaenger;

// The sending end of a broadcast; every copy is a sender, the channel closes with the last one.
template <class T>
class Rundruf {
 public:
  Rundruf() = default;
  explicit Rundruf(size_t kapazitaet) : z_(std::make_shared<detail::RundrufZustand<T>>()) {
    if (kapazitaet == 0) throw std::invalid_argument("Rundruf braucht eine Kapazität über 0");
    z_->ring.resize(kapazitaet);
    z_->sender = 1;
  }
  Rundruf(const Rundruf& o) : z_(o.z_) {
    if (z_) {
      std::lock_guard l(z_->sperre);
      ++z_->sender;
    }
  }
  Rundruf(Rundruf&& o) noexcept : z_(std::move(o.z_)) {}
  Rundruf& operator=(Rundruf o) noexcept {
    std::swap(z_, o.z_);
    return *this;
  }
  ~Rundruf() { loese(); }

  // Sends to every current receiver; returns how many will see the item. With none the item is
  // dropped (0). A receiver that has not taken the oldest item yet loses it.
  size_t sende(T wert) const {
    if (!z_) return 0;
    std::lock_guard l(z_->sperre);
    if (z_->empfaenger == 0) return 0;
    auto& ring = z_->ring;
    ring[z_->naechste % ring.size()] = std::move(wert);
    ++z_->naechste;
    z_->wartende.wecke_alle();
    return z_->empfaenger;
  }

  // A new receiver that sees items sent from now on.
  RundrufEmpfaenger<T> abonniere() const;
  size_t empfaenger_zahl() const {
    if (!z_) return 0;
    std::lock_guard l(z_->sperre);
    return z_->empfaenger;
  }

 private:
  void loese() {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    if (--z_->sender == 0) z_->wartende.wecke_alle();
  }
  std::shared_ptr<detail::RundrufZustand<T>> z_;
};

template <class T>
class RundrufEmpfaenger {
 public:
  using Wert = RundrufErgebnis<T>;

  RundrufEmpfaenger() = default;
  RundrufEmpfaenger(const RundrufEmpfaenger&) = delete;
  RundrufEmpfaenger& operator=(const RundrufEmpfaenger&) = delete;
  RundrufEmpfaenger(RundrufEmpfaenger&& o) noexcept : z_(std::move(o.z_)), pos_(o.pos_) {}
  RundrufEmpfaenger& operator=(RundrufEmpfaenger&& o) noexcept {
    if (this != &o) {
      loese();
      z_ = std::move(o.z_);
      pos_ = o.pos_;
    }
    return *this;
  }
  ~RundrufEmpfaenger() { loese(); }

  Aufgabe<Wert> empfange() { return warte_auf(*this); }
  Abholung<RundrufStueck<T>> empfange_hoechstens(std::chrono::steady_clock::duration d) {
    return warte_hoechstens(*this, d);
  }
  Wert empfange_blockierend() { return warte_blockierend(*this); }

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
  Abholung<RundrufStueck<T>> nimm() {
    using Stueck = RundrufStueck<T>;
    if (!z_) return Geschlossen{};
    std::lock_guard l(z_->sperre);
    const uint64_t kap = z_->ring.size();
    const uint64_t aelteste = z_->naechste > kap ? z_->naechste - kap : 0;
    if (pos_ < aelteste) {
      uint64_t verpasst = aelteste - pos_;
      pos_ = aelteste;
      return Abholung<Stueck>::mit(Stueck(std::in_place_index<1>, Verpasst{verpasst}));
    }
    if (pos_ < z_->naechste) {
      auto e = Abholung<Stueck>::mit(Stueck(std::in_place_index<0>, *z_->ring[pos_ % kap]));
      ++pos_;
      return e;
    }
    if (z_->sender == 0) return Geschlossen{};
    return {};
  }
  static std::optional<Wert> als_wert(Abholung<RundrufStueck<T>> e) {
    if (e.leer()) return std::nullopt;
    if (e.geschlossen()) return Wert(std::in_place_index<2>);
    if (e->index() == 1) return Wert(std::in_place_index<1>, std::get<1>(*e));
    return Wert(std::in_place_index<0>, std::get<0>(std::move(*e)));
  }

 private:
  friend class Rundruf<T>;
  RundrufEmpfaenger(std::shared_ptr<detail::RundrufZustand<T>> z, uint64_t pos) : z_(std::move(z)), pos_(pos) {}
  bool bereit_gesperrt() const { return pos_ < z_->naechste || z_->sender == 0; }
  void loese() {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    --z_->empfaenger;
  }

  std::shared_ptr<detail::RundrufZustand<T>> z_;
  uint64_t pos_ = 0;
};

template <class T>
RundrufEmpfaenger<T> Rundruf<T>::abonniere() const {
  if (!z_) return {};
  std::lock_guard l(z_->sperre);
  ++z_->empfaenger;
  return RundrufEmpfaenger<T>(z_, z_->naechste);
}

template <class T>
std::pair<Rundruf<T>, RundrufEmpfaenger<T>> rundruf(size_t kapazitaet) {
  Rundruf<T> s(kapazitaet);
  auto e = s.abonniere();
  return {std::move(s), std::move(e)};
}

}  // namespace kivra_laufzeit
