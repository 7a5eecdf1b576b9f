#pragma once
// Waiting for the first of several events without losing what the others would have taken.
//
//   auto r = co_await waehle(stopp, empfaenger, Frist(3s), takt);
//   switch (r.index()) { case 0: ...; case 1: auto& item = std::get<1>(r); ... }
//
// waehle() first waits until some branch is ready, then takes from exactly one ready branch; the
// branches are looked at in a new random order on every pass, so none has a fixed priority. A
// branch not chosen keeps its item for the next receive. The result is a std::variant whose index
// is the chosen branch's position (also when two branches yield the same type).
//
// A branch is anything `Waehlbar` (wecker.hpp): the receivers of kanal.hpp, Stoppsignal, Frist,
// Takt, Griff, StrgC, Vorhaben (any awaitable, its result kept if not chosen), and the sources other
// libraries define. Lvalue branches are used by reference, temporaries are moved into the wait.
// Cancellation of the calling task ends the wait with system_error(operation_aborted), taking nothing.

#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/wecker.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace kivra_laufzeit {

template <class... Qs>
using Auswahl = std::variant<typename std::remove_cvref_t<Qs>::Wert...>;

namespace detail {

size_t zufall_unter(size_t n);

template <size_t I, class Tup, class V>
bool nimm_zweig(Tup& t, std::optional<V>& aus) {
  if (auto v = nimm_bereit(std::get<I>(t))) {
    aus.emplace(std::in_place_index<I>, std::move(*v));
    return true;
  }
  return false;
}

template <class Tup, class V, size_t... Is>
bool nimm_einen(Tup& t, std::optional<V>& aus, std::index_sequence<Is...>) {
  constexpr size_t n = sizeof...(Is);
  const size_t start = zufall_unter(n);
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (start + k) % n;
    bool genommen = false;
    (void)((i == Is ? (genommen = nimm_zweig<Is>(t, aus), true) : false) || ...);
    if (genommen) return true;
  }
  return false;
}

template <class Tup, size_t... Is>
void melde_alle_an(Tup& t, const WeckerZeiger& w, std::index_sequence<Is...>) {
  // Stops at the first branch that is ready already: the wait returns at once anyway.
  bool bereit = (std::get<Is>(t).melde_an(w) || ...);
  if (bereit) w->wecke();
}

template <class Tup, size_t... Is>
void melde_alle_ab(Tup& t, const WeckerZeiger& w, std::index_sequence<Is...>) {
  (std::get<Is>(t).melde_ab(w), ...);
}

template <class V, class... Qs>
Aufgabe<V> waehle_aus(std::tuple<Qs...> zweige) {
  static_assert((Waehlbar<std::remove_cvref_t<Qs>> && ...), "jeder Zweig muss Waehlbar sein");
  constexpr auto idx = std::index_sequence_for<Qs...>{};
  for (;;) {
    std::optional<V> aus;
    if (nimm_einen(zweige, aus, idx)) co_return std::move(*aus);
    WeckerZeiger gemerkt;
    auto anmelden = [&](const WeckerZeiger& w) {
      gemerkt = w;
      melde_alle_an(zweige, w, idx);
    };
    try {
      co_await schlafe_bis_geweckt(anmelden);
    } catch (...) {
      if (gemerkt) melde_alle_ab(zweige, gemerkt, idx);
      throw;
    }
    melde_alle_ab(zweige, gemerkt, idx);
  }
}

}  // namespace detail

template <class... Qs>
Aufgabe<Auswahl<Qs...>> waehle(Qs&&... zweige) {
  static_assert(sizeof...(Qs) > 0, "waehle braucht mindestens einen Zweig");
  return detail::waehle_aus<Auswahl<Qs...>, Qs...>(std::tuple<Qs...>(std::forward<Qs>(zweige)...));
}

// An awaitable started at once as a child on `ex` (use the calling task's own executor, so the
// child never runs beside it); its result is kept until taken, so it can lose a select and win the
// next one. Dropping an unfinished Vorhaben lets the child run on and drops its result: the child
// must not borrow what may be gone by then (or call abbrechen() and co_await ende() first).
template <class T>
class Vorhaben {
 public:
  using Wert = Wert_t<T>;

  Vorhaben() = default;
  Vorhaben(asio::any_io_executor ex, Aufgabe<T> aufgabe)
      : kern_(detail::aktueller_kern()),
        a_(std::make_shared<detail::Ausgang<T>>()),
        signal_(std::make_shared<asio::cancellation_signal>()),
        ex_(ex) {
    asio::co_spawn(ex, detail::fuehre_aufgabe<T>(a_, std::move(aufgabe), std::nullopt, false),
                   asio::bind_cancellation_slot(signal_->slot(), detail::HalteSignal{signal_, ex}));
  }
  Vorhaben(Vorhaben&&) noexcept = default;
  Vorhaben& operator=(Vorhaben&&) noexcept = default;
  Vorhaben(const Vorhaben&) = delete;
  Vorhaben& operator=(const Vorhaben&) = delete;

  // Ended with a value or an exception (also when taken since).
  bool fertig() const { return !a_ || detail::AusgangsQuelle<T>(a_).bereit(); }
  // Cancels the child at its current wait; it ends soon after with operation_aborted (or its value).
  void abbrechen() {
    if (a_) detail::breche_aufgabe_ab(kern_, ex_, a_, signal_);
  }
  // Waits until the child has ended; its result stays to be taken.
  Aufgabe<void> ende() const { return warte_auf_ende(a_); }

  bool bereit() const {
    if (!a_) return false;
    std::lock_guard l(a_->sperre);
    return a_->stand == detail::Ausgang<T>::Stand::Fertig || a_->stand == detail::Ausgang<T>::Stand::Ausnahme;
  }
  bool melde_an(const WeckerZeiger& w) {
    if (!a_) return false;
    std::lock_guard l(a_->sperre);
    if (a_->stand == detail::Ausgang<T>::Stand::Fertig || a_->stand == detail::Ausgang<T>::Stand::Ausnahme) return true;
    if (a_->stand == detail::Ausgang<T>::Stand::Laeuft) a_->wartende.trage_ein(w);
    return false;
  }
  void melde_ab(const WeckerZeiger& w) {
    if (!a_) return;
    std::lock_guard l(a_->sperre);
    a_->wartende.trage_aus(w.get());
  }
  // The value once; rethrows the child's exception. Taken or never started: nullopt for ever.
  std::optional<Wert> nimm() {
    if (!a_) return std::nullopt;
    using Stand = typename detail::Ausgang<T>::Stand;
    std::lock_guard l(a_->sperre);
    if (a_->stand == Stand::Fertig) {
      a_->stand = Stand::Abgeholt;
      std::optional<Wert> w(std::move(*a_->wert));
      a_->wert.reset();
      return w;
    }
    if (a_->stand == Stand::Ausnahme) {
      a_->stand = Stand::Abgeholt;
      std::rethrow_exception(a_->ausnahme);
    }
    return std::nullopt;
  }

 private:
  // By value: the coroutine starts later and must not borrow this handle.
  static Aufgabe<void> warte_auf_ende(std::shared_ptr<detail::Ausgang<T>> a) {
    if (!a) co_return;
    detail::AusgangsQuelle<T> q(std::move(a));
    co_await warte_auf(q);
  }

  std::shared_ptr<detail::Kern> kern_;  // first: the executor must not outlive the io_context object
  std::shared_ptr<detail::Ausgang<T>> a_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  asio::any_io_executor ex_;
};

}  // namespace kivra_laufzeit
