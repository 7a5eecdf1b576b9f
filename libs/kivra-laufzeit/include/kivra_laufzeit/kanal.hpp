#pragma once
// Channels between tasks and plain threads. Every sending end may be used from any thread and
// never waits (except BegrenztSender::sende, which waits for room). Every receiving end offers
//   Aufgabe<Wert> empfange()               in a coroutine
//   Wert empfange_blockierend()            in a plain thread
//   Abholung<X> nimm()                     without waiting (leer(): nothing there yet)
//   Abholung<X> empfange_hoechstens(d)     in a plain thread (leer(): d ran out)
// and is `Waehlbar`, so waehle() can wait for it beside other events without losing an item.
// Wert says "closed" on its own (a nullopt, Geschlossen, false); an Abholung says it by
// geschlossen(), apart from leer(), and cannot be tested as a bool.
// A default-constructed end belongs to no channel and behaves as closed.
//
//   Rundruf<T>        broadcast, capacity N, overwrites its oldest item; a lagging receiver gets
//                     Verpasst{n} and goes on with the oldest kept item. T is copied per receiver.
//   Wache<T>          latest value only; every send is a change, also of an equal value.
//   begrenzte_schlange<T>(n)  multi-producer queue of at most n items, put without waiting.
//   schlange<T>()     unbounded multi-producer queue.
//   einmal<T>()       one value; the receiver also wakes when the sender is dropped.

#include <kivra_laufzeit/wecker.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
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
// Outcome of a put that does not wait.
enum class Senden { Ok, Voll, Geschlossen };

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

template <class T>
struct SchlangeZustand {
  std::mutex sperre;
  std::deque<T> eintraege;
  size_t kapazitaet = std::numeric_limits<size_t>::max();
  size_t sender = 0;
  bool empfaenger_da = true;
  Weckliste wartende;        // the receiver
  Weckliste wartende_sender;  // senders waiting for room
};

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

// ---------------------------------------------------------------- broadcast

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

// ---------------------------------------------------------------- watch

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

// ---------------------------------------------------------------- queues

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
// The waits' view of a queue's or one-shot's take: the item, or nullopt for the end.
template <class T>
std::optional<std::optional<T>> als_optional(Abholung<T> e) {
  if (e.leer()) return std::nullopt;
  if (e.geschlossen()) return std::optional<T>();
  return std::optional<T>(std::move(*e));
}
}  // namespace detail

namespace detail {
// Sender bookkeeping shared by both queue kinds: every copy is a sender; the last one closes.
template <class T>
class SchlangeSenderBasis {
 public:
  SchlangeSenderBasis() = default;
  SchlangeSenderBasis(const SchlangeSenderBasis& o) : z_(o.z_) {
    if (z_) {
      std::lock_guard l(z_->sperre);
      ++z_->sender;
    }
  }
  SchlangeSenderBasis(SchlangeSenderBasis&& o) noexcept : z_(std::move(o.z_)) {}
  SchlangeSenderBasis& operator=(SchlangeSenderBasis o) noexcept {
    std::swap(z_, o.z_);
    return *this;
  }
  ~SchlangeSenderBasis() {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    if (--z_->sender == 0) z_->wartende.wecke_alle();
  }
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
  explicit SchlangeSenderBasis(std::shared_ptr<SchlangeZustand<T>> z) : z_(std::move(z)) { z_->sender = 1; }
  Senden lege_ab(T& wert) const {
    if (!z_) return Senden::Geschlossen;
    std::lock_guard l(z_->sperre);
    if (!z_->empfaenger_da) return Senden::Geschlossen;
    if (z_->eintraege.size() >= z_->kapazitaet) return Senden::Voll;
    z_->eintraege.push_back(std::move(wert));
    z_->wartende.wecke_alle();
    return Senden::Ok;
  }
  std::shared_ptr<SchlangeZustand<T>> z_;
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
  explicit BegrenztSender(std::shared_ptr<detail::SchlangeZustand<T>> z) : detail::SchlangeSenderBasis<T>(std::move(z)) {}
  bool raum_gesperrt() const {
    return !this->z_->empfaenger_da || this->z_->eintraege.size() < this->z_->kapazitaet;
  }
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
  explicit SchlangeSender(std::shared_ptr<detail::SchlangeZustand<T>> z) : detail::SchlangeSenderBasis<T>(std::move(z)) {}
};

// The one receiving end of either queue kind. After the last sender is gone it hands out what is
// left, then the end (a nullopt Wert, a geschlossen() Abholung). Dropping it closes the queue for
// the senders.
template <class T>
class SchlangeEmpfaenger {
 public:
  using Wert = std::optional<T>;  // nullopt: closed and drained

  SchlangeEmpfaenger() = default;
  SchlangeEmpfaenger(const SchlangeEmpfaenger&) = delete;
  SchlangeEmpfaenger& operator=(const SchlangeEmpfaenger&) = delete;
  SchlangeEmpfaenger(SchlangeEmpfaenger&& o) noexcept : z_(std::move(o.z_)) {}
  SchlangeEmpfaenger& operator=(SchlangeEmpfaenger&& o) noexcept {
    if (this != &o) {
      schliesse();
      z_ = std::move(o.z_);
    }
    return *this;
  }
  ~SchlangeEmpfaenger() { schliesse(); }

  Aufgabe<Wert> empfange() { return warte_auf(*this); }
  Abholung<T> empfange_hoechstens(std::chrono::steady_clock::duration d) { return warte_hoechstens(*this, d); }
  Wert empfange_blockierend() { return warte_blockierend(*this); }

  // Refuses further sends; what is queued can still be taken.
  void schliesse() {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    z_->empfaenger_da = false;
    z_->wartende_sender.wecke_alle();
  }
  size_t laenge() const {
    if (!z_) return 0;
    std::lock_guard l(z_->sperre);
    return z_->eintraege.size();
  }

  bool bereit() const {
    if (!z_) return true;
    std::lock_guard l(z_->sperre);
    return !z_->eintraege.empty() || z_->sender == 0;
  }
  bool melde_an(const WeckerZeiger& w) {
    if (!z_) return true;
    std::lock_guard l(z_->sperre);
    if (!z_->eintraege.empty() || z_->sender == 0) return true;
    z_->wartende.trage_ein(w);
    return false;
  }
  void melde_ab(const WeckerZeiger& w) {
    if (!z_) return;
    std::lock_guard l(z_->sperre);
    z_->wartende.trage_aus(w.get());
  }
  Abholung<T> nimm() {
    if (!z_) return Geschlossen{};
    std::lock_guard l(z_->sperre);
    if (!z_->eintraege.empty()) {
      auto e = Abholung<T>::mit(std::move(z_->eintraege.front()));
      z_->eintraege.pop_front();
      z_->wartende_sender.wecke_alle();
      return e;
    }
    if (z_->sender == 0) return Geschlossen{};
    return {};
  }
  static std::optional<Wert> als_wert(Abholung<T> e) { return detail::als_optional(std::move(e)); }

 private:
  friend std::pair<BegrenztSender<T>, SchlangeEmpfaenger<T>> begrenzte_schlange<T>(size_t);
  friend std::pair<SchlangeSender<T>, SchlangeEmpfaenger<T>> schlange<T>();
  explicit SchlangeEmpfaenger(std::shared_ptr<detail::SchlangeZustand<T>> z) : z_(std::move(z)) {}
  std::shared_ptr<detail::SchlangeZustand<T>> z_;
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

// ---------------------------------------------------------------- one-shot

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
