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
  void loese_empfaenger() { --empfaenger; }
};

}  // namespace detail

template <class T>
class RundrufEmpfaenger;

// The sending end of a broadcast; every copy is a sender, the channel closes with the last one.
template <class T>
class Rundruf : public detail::Mehrsender<detail::RundrufZustand<T>> {
 public:
  Rundruf() = default;
  explicit Rundruf(size_t kapazitaet) : detail::Mehrsender<detail::RundrufZustand<T>>(neuer_zustand(kapazitaet)) {}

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
  size_t empfaenger_zahl() const { return detail::empfaenger_zahl(z_); }

 private:
  using detail::Mehrsender<detail::RundrufZustand<T>>::z_;
  static std::shared_ptr<detail::RundrufZustand<T>> neuer_zustand(size_t kapazitaet) {
    auto z = std::make_shared<detail::RundrufZustand<T>>();
    if (kapazitaet == 0) throw std::invalid_argument("Rundruf braucht eine Kapazität über 0");
    z->ring.resize(kapazitaet);
    return z;
  }
};

template <class T>
class RundrufEmpfaenger
    : public detail::Empfangsbasis<RundrufEmpfaenger<T>, detail::RundrufZustand<T>, RundrufStueck<T>> {
  using Basis = detail::Empfangsbasis<RundrufEmpfaenger<T>, detail::RundrufZustand<T>, RundrufStueck<T>>;

 public:
  using Wert = RundrufErgebnis<T>;

  RundrufEmpfaenger() = default;

  using Basis::empfange;
  using Basis::empfange_blockierend;
  using Basis::empfange_hoechstens;

  static std::optional<Wert> als_wert(Abholung<RundrufStueck<T>> e) {
    if (e.leer()) return std::nullopt;
    if (e.geschlossen()) return Wert(std::in_place_index<2>);
    if (e->index() == 1) return Wert(std::in_place_index<1>, std::get<1>(*e));
    return Wert(std::in_place_index<0>, std::get<0>(std::move(*e)));
  }

 private:
  friend class Rundruf<T>;
  friend Basis;
  using Basis::z_;
  RundrufEmpfaenger(std::shared_ptr<detail::RundrufZustand<T>> z, uint64_t pos) : Basis(std::move(z)), pos_(pos) {}

  bool hat_gesperrt() const { return pos_ < z_->naechste; }
  bool zu_gesperrt() const { return z_->sender == 0; }
  // The oldest kept item, or first how many were overwritten before this receiver took them.
  RundrufStueck<T> hole_gesperrt() {
    const uint64_t kap = z_->ring.size();
    const uint64_t aelteste = z_->naechste > kap ? z_->naechste - kap : 0;
    if (pos_ < aelteste) {
      uint64_t verpasst = aelteste - pos_;
      pos_ = aelteste;
      return RundrufStueck<T>(std::in_place_index<1>, Verpasst{verpasst});
    }
    RundrufStueck<T> s(std::in_place_index<0>, *z_->ring[pos_ % kap]);
    ++pos_;
    return s;
  }

  uint64_t pos_ = 0;
};

template <class T>
RundrufEmpfaenger<T> Rundruf<T>::abonniere() const {
  return detail::neuer_empfaenger(z_, [this] { return RundrufEmpfaenger<T>(z_, z_->naechste); });
}

template <class T>
std::pair<Rundruf<T>, RundrufEmpfaenger<T>> rundruf(size_t kapazitaet) {
  return detail::mit_erstem_empfaenger(Rundruf<T>(kapazitaet));
}

}  // namespace kivra_laufzeit
