#pragma once
// Waiting on the endpoint's state from any executor.
//
// A coroutine checks its condition under the endpoint lock and, if it does not hold, registers in a
// Warteliste inside the same locked section, so no wake-up is lost. A wake-up carries nothing: the
// coroutine resumes on its own executor and looks again, so a cancelled wait takes nothing.

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace kivra_p2p {

class Warter {
 public:
  explicit Warter(std::move_only_function<void(std::error_code)> f) : fort_(std::move(f)) {}
  // Only the first call counts; the handler runs posted to its own executor.
  void feuere(std::error_code ec) {
    std::move_only_function<void(std::error_code)> f;
    {
      std::lock_guard l(m_);
      if (!fort_) return;
      f = std::move(fort_);
    }
    f(ec);
  }
  bool gefeuert() {
    std::lock_guard l(m_);
    return !fort_;
  }

 private:
  std::mutex m_;
  std::move_only_function<void(std::error_code)> fort_;
};

// Guarded by the endpoint lock.
class Warteliste {
 public:
  Warteliste() = default;
  Warteliste(const Warteliste&) = delete;
  Warteliste& operator=(const Warteliste&) = delete;
  ~Warteliste() { wecke_alle(); }
  // Prunes fired (cancelled) entries first, so a waiter that keeps giving up grows nothing here.
  void trage_ein(std::shared_ptr<Warter> w) {
    std::erase_if(w_, [](const std::shared_ptr<Warter>& x) { return x->gefeuert(); });
    w_.push_back(std::move(w));
  }
  void wecke_alle() {
    auto alle = std::move(w_);
    w_.clear();
    for (auto& w : alle) w->feuere({});
  }
  bool leer() const { return w_.empty(); }

 private:
  std::vector<std::shared_ptr<Warter>> w_;
};

// A cancelled coroutine fires its waiter with operation_aborted.
template <class Slot>
void bei_abbruch_feuern(Slot& slot, const std::shared_ptr<Warter>& w) {
  if (slot.is_connected())
    slot.assign([schwach = std::weak_ptr<Warter>(w)](asio::cancellation_type) {
      if (auto s = schwach.lock()) s->feuere(asio::error::operation_aborted);
    });
}

// Queues the waiter in the same locked section that finds `bereit()` unmet, so no wake-up is lost;
// fires it at once when the condition holds already.
template <class Bereit>
void trage_ein_oder_feuere(std::mutex& m, Warteliste& liste, Bereit& bereit, const std::shared_ptr<Warter>& w) {
  bool sofort;
  {
    std::lock_guard l(m);
    sofort = bereit();
    if (!sofort) liste.trage_ein(w);
  }
  if (sofort) w->feuere({});
}

// Suspends until `liste` is woken, unless `bereit()` already holds (checked under `m`).
// Throws system_error(operation_aborted) when the calling coroutine is cancelled.
template <class Bereit>
asio::awaitable<void> schlafe(std::mutex& m, Warteliste& liste, Bereit bereit) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = std::make_shared<Warter>([h = std::move(handler), ex](std::error_code ec) mutable {
          asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        });
        bei_abbruch_feuern(slot, w);
        trage_ein_oder_feuere(m, liste, bereit, w);
      },
      asio::use_awaitable);
}

// As schlafe, but resumes at `frist` at the latest; the caller looks at the clock itself.
// Kept apart from schlafe: one shared coroutine with an optional timer costs a stream about
// 13 % of its throughput (one more frame per wait).
template <class Bereit>
asio::awaitable<void> schlafe_bis(std::mutex& m, Warteliste& liste, Bereit bereit,
                                  std::chrono::steady_clock::time_point frist) {
  auto uhr = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, frist);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The timer lives on the caller's executor: it is cancelled there, never from the I/O thread.
        auto w = std::make_shared<Warter>([h = std::move(handler), ex, uhr](std::error_code ec) mutable {
          asio::post(ex, [h = std::move(h), ec, uhr]() mutable {
            uhr->cancel();
            std::move(h)(ec);
          });
        });
        bei_abbruch_feuern(slot, w);
        uhr->async_wait([schwach = std::weak_ptr<Warter>(w)](std::error_code ec) {
          if (ec) return;
          if (auto s = schwach.lock()) s->feuere({});
        });
        trage_ein_oder_feuere(m, liste, bereit, w);
      },
      asio::use_awaitable);
}

// Whether the calling coroutine was asked to stop: checked before anything is taken, so a branch that
// lost a race (e.g. asio's `||`) takes nothing even when its data was ready at once.
inline asio::awaitable<void> wirf_wenn_abgebrochen() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace kivra_p2p
