#pragma once
// Timers: sleeping, a time limit around any awaitable, deadlines and repeating ticks for waehle().

#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/wecker.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace kivra_laufzeit {

using Uhr = std::chrono::steady_clock;

Aufgabe<void> schlafe(Uhr::duration dauer);
Aufgabe<void> schlafe_bis(Uhr::time_point zeitpunkt);

namespace detail {
// One timer that wakes a Wecker at a time point; armed on the waiting coroutine's executor.
class Wecktimer {
 public:
  Wecktimer();
  Wecktimer(Wecktimer&&) noexcept;
  Wecktimer& operator=(Wecktimer&&) noexcept;
  ~Wecktimer();
  // false when w has no executor (a plain thread's wait): then nothing is armed.
  bool arme(const WeckerZeiger& w, Uhr::time_point zeitpunkt);
  void entwaffne();

 private:
  struct Innen;
  std::unique_ptr<Innen> innen_;
};
}  // namespace detail

// A deadline as a branch of waehle(): ready from its time point on. Its timer runs on the waiting
// task's executor, so a plain thread's wait notices it only when woken for another reason.
class Frist {
 public:
  using Wert = std::monostate;
  explicit Frist(Uhr::duration dauer) : zeitpunkt_(Uhr::now() + dauer) {}
  explicit Frist(Uhr::time_point zeitpunkt) : zeitpunkt_(zeitpunkt) {}
  Frist(Frist&&) noexcept = default;
  Frist& operator=(Frist&&) noexcept = default;

  Uhr::time_point zeitpunkt() const { return zeitpunkt_; }
  bool abgelaufen() const { return Uhr::now() >= zeitpunkt_; }

  bool bereit() const { return abgelaufen(); }
  bool melde_an(const WeckerZeiger& w);
  void melde_ab(const WeckerZeiger& w);
  std::optional<std::monostate> nimm() {
    if (abgelaufen()) return std::monostate{};
    return std::nullopt;
  }

 private:
  Uhr::time_point zeitpunkt_;
  detail::Wecktimer timer_;
};

// A repeating timer. The first tick comes at once; a tick that is late fires at the next wait, and
// when a whole period or more was missed the rhythm starts again from that late tick, so there is
// never a burst of catch-up ticks. One owner; usable as a branch of waehle().
class Takt {
 public:
  using Wert = Uhr::time_point;  // the time the tick was due
  explicit Takt(Uhr::duration periode);
  Takt(Takt&&) noexcept = default;
  Takt& operator=(Takt&&) noexcept = default;

  Aufgabe<Uhr::time_point> tick() { return warte_auf(*this); }
  // The next tick one period from now.
  void setze_zurueck() { naechster_ = Uhr::now() + periode_; }
  Uhr::duration periode() const { return periode_; }
  Uhr::time_point naechster() const { return naechster_; }

  bool bereit() const { return Uhr::now() >= naechster_; }
  bool melde_an(const WeckerZeiger& w);
  void melde_ab(const WeckerZeiger& w);
  std::optional<Uhr::time_point> nimm();

 private:
  Uhr::duration periode_;
  Uhr::time_point naechster_;
  detail::Wecktimer timer_;
};

// Runs `aufgabe` with a time limit: its value, or nullopt when the time ran out first. At the
// deadline the awaitable is cancelled and awaited to its end, so it never outlives what it borrowed
// (every asio operation and every wait of this library ends at once on cancellation). A value that
// arrives together with the deadline is kept, not lost. Exceptions of the awaitable pass through.
template <class T>
Aufgabe<std::optional<Wert_t<T>>> mit_frist(Uhr::duration dauer, Aufgabe<T> aufgabe) {
  auto ex = co_await asio::this_coro::executor;
  Vorhaben<T> v(ex, std::move(aufgabe));
  std::exception_ptr abbruch;
  try {
    auto r = co_await waehle(v, Frist(dauer));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
  } catch (...) {
    // Our own task was cancelled, or the awaitable threw.
    abbruch = std::current_exception();
  }
  v.abbrechen();
  co_await asio::this_coro::reset_cancellation_state();
  co_await v.ende();
  if (abbruch) std::rethrow_exception(abbruch);
  try {
    if (auto w = v.nimm()) co_return std::move(*w);
  } catch (...) {
    // It ended by our cancellation (or failed on the way out): the time ran out.
  }
  co_return std::nullopt;
}

}  // namespace kivra_laufzeit
