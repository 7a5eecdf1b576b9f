#pragma once
// Wake-ups: the one primitive every wait of this library stands on.
//
// A waiter (a coroutine or a plain thread) hands a Wecker to each source it waits for; a source
// that may have become ready calls wecke(). The waiter then looks again and takes from the source
// itself. Nothing travels inside a wake-up, so a waiter that gives up loses nothing: this is what
// lets waehle() (auswahl.hpp) wait for several sources and take from exactly one.
//
// Making a source selectable (the concept `Waehlbar`):
//   using Wert = ...;                         what nimm() yields
//   bool bereit() const;                      a hint: nimm() would yield now
//   bool melde_an(const WeckerZeiger& w);     under the source's own lock: ready now -> return true
//                                             and keep nothing; otherwise keep w and call w->wecke()
//                                             once it may be ready (also when it closes) -> false.
//                                             Never blocks, never takes data.
//   void melde_ab(const WeckerZeiger& w);     forget w (may be a no-op when fired ones are pruned)
//   std::optional<Wert> nimm();               take the value if ready, otherwise nullopt and
//                                             nothing taken. Only the owner of the receiving end
//                                             calls it.
// A source that can end (the channels of kanal.hpp) returns an Abholung<X> from nimm() instead and
// adds  static std::optional<Wert> als_wert(Abholung<X>)  saying what the waits yield for it.
// A spurious wake-up is harmless: the waiter looks again and waits again.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kivra_laufzeit {

// A task: a C++20 coroutine on Asio.
template <class T = void>
using Aufgabe = asio::awaitable<T>;

// The value a task of T yields; void becomes std::monostate.
template <class T>
using Wert_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

class Wecker {
 public:
  virtual ~Wecker() = default;
  // Wakes the waiter. Thread-safe; only the first call counts.
  virtual void wecke() = 0;
  bool geweckt() const { return geweckt_.load(std::memory_order_acquire); }
  // The executor of a waiting coroutine (sources such as timers arm on it); empty for a thread.
  virtual asio::any_io_executor executor() const { return {}; }

 protected:
  bool erstmals() { return !geweckt_.exchange(true, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> geweckt_{false};
};

using WeckerZeiger = std::shared_ptr<Wecker>;

// Every sender is gone and everything sent has been received.
struct Geschlossen {
  bool operator==(const Geschlossen&) const = default;
};

// What a take that may come back without an item yields: an item, nothing (nothing there yet, or
// the time ran out), or the end. It has no conversion to bool on purpose: "nothing now" and
// "never again" must be told apart by name, or a drain loop spins on a closed channel for good.
template <class T>
class Abholung {
 public:
  Abholung() = default;  // nothing
  Abholung(Geschlossen) : z_(std::in_place_index<2>) {}
  static Abholung mit(T wert) {
    Abholung e;
    e.z_.template emplace<1>(std::move(wert));
    return e;
  }

  bool hat_wert() const { return z_.index() == 1; }
  bool leer() const { return z_.index() == 0; }
  bool geschlossen() const { return z_.index() == 2; }

  T& operator*() & { return std::get<1>(z_); }
  const T& operator*() const& { return std::get<1>(z_); }
  T&& operator*() && { return std::get<1>(std::move(z_)); }
  T* operator->() { return &std::get<1>(z_); }
  const T* operator->() const { return &std::get<1>(z_); }

  bool operator==(const Abholung&) const = default;

 private:
  std::variant<std::monostate, T, Geschlossen> z_;
};

namespace detail {

template <class R>
struct IstAbholung : std::false_type {};
template <class T>
struct IstAbholung<Abholung<T>> : std::true_type {};

// A source's take as the waits see it: nullopt while nothing is ready.
template <class Q>
auto nimm_bereit(Q& q) {
  if constexpr (IstAbholung<decltype(q.nimm())>::value) return Q::als_wert(q.nimm());
  else return q.nimm();
}

template <class R>
bool ist_bereit(const std::optional<R>& r) {
  return r.has_value();
}
template <class T>
bool ist_bereit(const Abholung<T>& e) {
  return !e.leer();
}

}  // namespace detail

// A source's list of waiters; guarded by the source's own lock.
class Weckliste {
 public:
  // Prunes fired entries first, so a waiter that keeps losing a select grows nothing here.
  void trage_ein(WeckerZeiger w);
  void trage_aus(const Wecker* w);
  // Wakes and forgets every waiter. Cheap and calls no user code, so it may run under the lock.
  void wecke_alle();
  bool leer() const { return eintraege_.empty(); }

 private:
  std::vector<WeckerZeiger> eintraege_;
};

template <class Q>
concept Waehlbar = requires(Q& q, const Q& cq, const WeckerZeiger& w) {
  typename Q::Wert;
  { cq.bereit() } -> std::convertible_to<bool>;
  { q.melde_an(w) } -> std::same_as<bool>;
  q.melde_ab(w);
  { detail::nimm_bereit(q) } -> std::same_as<std::optional<typename Q::Wert>>;
};

// A plain thread's waiter.
class FadenWecker final : public Wecker {
 public:
  void wecke() override;
  // false when the deadline passed first.
  bool warte_bis(std::chrono::steady_clock::time_point frist);
  void warte();

 private:
  std::mutex sperre_;
  std::condition_variable cv_;
  bool wach_ = false;
};

namespace detail {

class Kern;  // a runtime's core (src/kern.hpp)

// Type-erased completion handler of a suspended coroutine.
struct Fortsetzung {
  virtual ~Fortsetzung() = default;
  virtual void fuehre_aus(std::error_code ec) = 0;
};

template <class H>
struct FortsetzungVon final : Fortsetzung {
  explicit FortsetzungVon(H h) : handler(std::move(h)) {}
  void fuehre_aus(std::error_code ec) override { std::move(handler)(ec); }
  H handler;
};

// A suspended coroutine's waiter. It belongs to the runtime on whose worker it was made: when that
// runtime is abandoned, the runtime destroys the suspended coroutine itself and wecke() does nothing,
// so a late sender never touches a runtime that is gone. It keeps the runtime's io_context object
// (not its threads) alive, since its executor (a strand) must not outlive it.
class KoroutinenWecker final : public Wecker {
 public:
  KoroutinenWecker(std::unique_ptr<Fortsetzung> f, asio::any_io_executor ex);
  ~KoroutinenWecker() override;
  void wecke() override { setze_fort({}); }
  void breche_ab() { setze_fort(asio::error::operation_aborted); }
  asio::any_io_executor executor() const override { return ex_; }

 private:
  friend class Kern;
  void setze_fort(std::error_code ec);

  std::shared_ptr<Kern> kern_;                // declared first: outlives ex_
  std::unique_ptr<Fortsetzung> fortsetzung_;  // guarded by the runtime's lock when kern_ is set
  asio::any_io_executor ex_;
};

// Suspends the calling coroutine until a Wecker handed to `anmelden` fires.
// Cancellation of the coroutine ends the wait with system_error(operation_aborted).
template <class Anmelden>
Aufgabe<void> schlafe_bis_geweckt(Anmelden anmelden) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&anmelden](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        using H = decltype(handler);
        auto w =
            std::make_shared<KoroutinenWecker>(std::make_unique<FortsetzungVon<H>>(std::move(handler)), std::move(ex));
        // A weak reference: the slot lives in the coroutine, which the wecker holds until it fires.
        if (slot.is_connected())
          slot.assign([schwach = std::weak_ptr<KoroutinenWecker>(w)](asio::cancellation_type) {
            if (auto s = schwach.lock()) s->breche_ab();
          });
        anmelden(WeckerZeiger(w));
      },
      asio::use_awaitable);
}

}  // namespace detail

// Waits in a coroutine until the source yields.
template <Waehlbar Q>
Aufgabe<typename Q::Wert> warte_auf(Q& q) {
  for (;;) {
    if (auto v = detail::nimm_bereit(q)) co_return std::move(*v);
    auto anmelden = [&q](const WeckerZeiger& w) {
      if (q.melde_an(w)) w->wecke();
    };
    co_await detail::schlafe_bis_geweckt(anmelden);
  }
}

// Waits in a plain thread at most `dauer`; yields what nimm() does (nullopt or an empty Abholung
// when the time ran out).
template <Waehlbar Q>
auto warte_hoechstens(Q& q, std::chrono::steady_clock::duration dauer) -> decltype(q.nimm()) {
  auto frist = std::chrono::steady_clock::now() + dauer;
  for (;;) {
    if (auto v = q.nimm(); detail::ist_bereit(v)) return v;
    auto w = std::make_shared<FadenWecker>();
    bool sofort = q.melde_an(w);
    if (!sofort && !w->warte_bis(frist)) {
      q.melde_ab(w);
      return q.nimm();  // one last look: an item may have come with the deadline
    }
    q.melde_ab(w);
  }
}

// Waits in a plain thread without limit.
template <Waehlbar Q>
typename Q::Wert warte_blockierend(Q& q) {
  for (;;) {
    if (auto v = detail::nimm_bereit(q)) return std::move(*v);
    auto w = std::make_shared<FadenWecker>();
    if (!q.melde_an(w)) w->warte();
    q.melde_ab(w);
  }
}

}  // namespace kivra_laufzeit
