#pragma once
// A multi-threaded runtime built on demand: worker threads around one asio::io_context, tasks
// (each on its own strand), task handles with their result, a pool of threads for blocking work,
// and a shutdown that gives tasks a grace period and then abandons the rest safely.
//
//   auto lz = Laufzeit::baue(4, "kivra");           // threads named "kivra" in /proc/self/task/*/comm
//   Griff<int> g = (*lz)->starte(rechne());          // also fine to ignore the handle
//   auto r = g.warte_hoechstens(3000ms);             // from a plain thread; co_await g.warte() in a task
//   auto lies = [pfad] { return lies_datei(pfad); };   // named: see the g++ 12 note below
//   auto inhalt = co_await blockierend(std::move(lies));
//   (*lz)->beende(500ms);                            // also run by the destructor
//
// Abandoning: after the grace period the workers stop, and every task still suspended is destroyed
// (its local objects are destroyed, it never runs again). A sender that later wakes such a task does
// nothing. Blocking functions still running are left to finish on their own threads; their results
// are dropped. A handle of an abandoned task yields the error "Aufgabe aufgegeben".
//
// g++ 12 destroys an aggregate temporary twice when it stands inside a co_await expression: a
// lambda with captures (`co_await blockierend([p] {...})`) or a braced `T{...}` with a non-trivial
// member. Name such a value first (`auto f = [p] {...}; co_await blockierend(std::move(f));`).

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/wecker.hpp>

#include <asio/post.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kivra_laufzeit {

namespace detail {

// The end of a task or of a blocking function, shared by whoever waits for it.
template <class T>
struct Ausgang {
  enum class Stand { Laeuft, Fertig, Ausnahme, Aufgegeben, Abgeholt };
  std::mutex sperre;
  Stand stand = Stand::Laeuft;
  std::optional<Wert_t<T>> wert;
  std::exception_ptr ausnahme;
  Weckliste wartende;
  bool fertig_gesperrt() const { return stand != Stand::Laeuft; }
  void setze(Stand s) {
    std::lock_guard l(sperre);
    if (stand != Stand::Laeuft) return;
    stand = s;
    wartende.wecke_alle();
  }
  // Keeps the value (none for void), then marks the end.
  template <class... W>
  void fertig_mit(W&&... w) {
    {
      std::lock_guard l(sperre);
      wert.emplace(std::forward<W>(w)...);
    }
    setze(Stand::Fertig);
  }
  void fertig_mit_ausnahme(std::exception_ptr e) {
    {
      std::lock_guard l(sperre);
      ausnahme = std::move(e);
    }
    setze(Stand::Ausnahme);
  }
};

// A job for the blocking pool; run once, or destroyed unrun when the runtime is gone.
struct Auftrag {
  virtual ~Auftrag() = default;
  virtual void fuehre_aus() = 0;
};
template <class F>
struct AuftragVon final : Auftrag {
  explicit AuftragVon(F f) : fn(std::move(f)) {}
  void fuehre_aus() override { fn(); }
  F fn;
};

std::shared_ptr<Kern> aktueller_kern();
// Runs the job on the kern's blocking pool (dropped after its shutdown); without a kern on the
// process's own pool, whose threads are reused and never capped.
void reiche_blockierend_ein(const std::shared_ptr<Kern>& kern, std::unique_ptr<Auftrag> auftrag);
// Starts the wrapped task on a fresh strand of the kern; false after shutdown (nothing started).
bool starte_im_kern(const std::shared_ptr<Kern>& kern, std::function<void(asio::any_io_executor)> start);
asio::any_io_executor kern_executor(const std::shared_ptr<Kern>& kern);
// Posts fn to ex while the kern still runs; afterwards fn is dropped. Without a kern: plain post.
void poste_sicher(const std::shared_ptr<Kern>& kern, const asio::any_io_executor& ex, std::function<void()> fn);
// Counts a live task; the runtime's grace period waits for the count to reach zero.
class Zaehlmarke {
 public:
  explicit Zaehlmarke(std::shared_ptr<Kern> kern);
  Zaehlmarke(Zaehlmarke&& o) noexcept : kern_(std::move(o.kern_)) {}
  Zaehlmarke(const Zaehlmarke&) = delete;
  ~Zaehlmarke();

 private:
  std::shared_ptr<Kern> kern_;
};
void melde_ausnahme(std::exception_ptr e);

// Completion of a spawned coroutine that was given a cancellation signal. The signal's handler
// memory holds the coroutine's cancellation state, so the signal must outlive the coroutine: it is
// released by a job posted behind the coroutine's last step on its strand.
struct HalteSignal {
  std::shared_ptr<asio::cancellation_signal> signal;
  asio::any_io_executor ex;
  void operator()(std::exception_ptr) {
    auto e = ex;
    asio::post(e, [s = std::move(signal)] {});
  }
};
std::string ausnahme_text(std::exception_ptr e);

// Waits for an Ausgang (Waehlbar).
template <class T>
class AusgangsQuelle {
 public:
  using Wert = std::monostate;
  explicit AusgangsQuelle(std::shared_ptr<Ausgang<T>> a) : a_(std::move(a)) {}
  bool bereit() const {
    std::lock_guard l(a_->sperre);
    return a_->fertig_gesperrt();
  }
  bool melde_an(const WeckerZeiger& w) {
    std::lock_guard l(a_->sperre);
    if (a_->fertig_gesperrt()) return true;
    a_->wartende.trage_ein(w);
    return false;
  }
  void melde_ab(const WeckerZeiger& w) {
    std::lock_guard l(a_->sperre);
    a_->wartende.trage_aus(w.get());
  }
  std::optional<std::monostate> nimm() {
    if (bereit()) return std::monostate{};
    return std::nullopt;
  }

 private:
  std::shared_ptr<Ausgang<T>> a_;
};

}  // namespace detail

// The handle of a started task. Dropping it leaves the task running. Move-only; the result is
// handed out once.
template <class T>
class Griff {
 public:
  // The task's value; or the errors "Aufgabe mit Ausnahme beendet: <what>", "Aufgabe abgebrochen",
  // "Aufgabe aufgegeben" (runtime shut down), "Ergebnis schon abgeholt".
  using Wert = Ergebnis<T>;

  Griff() = default;
  Griff(Griff&&) noexcept = default;
  Griff& operator=(Griff&&) noexcept = default;
  Griff(const Griff&) = delete;
  Griff& operator=(const Griff&) = delete;

  // In a task.
  Aufgabe<Ergebnis<T>> warte() { return warte_auf(*this); }
  // In a plain thread; nullopt when the time ran out (the task keeps running).
  std::optional<Ergebnis<T>> warte_hoechstens(std::chrono::steady_clock::duration d) {
    return kivra_laufzeit::warte_hoechstens(*this, d);
  }
  Ergebnis<T> warte_blockierend() { return kivra_laufzeit::warte_blockierend(*this); }
  bool fertig() const { return !a_ || detail::AusgangsQuelle<T>(a_).bereit(); }
  // Cancels the task at its current wait (asio operations and every wait of this library end with
  // operation_aborted); its handle then yields "Aufgabe abgebrochen" unless it catches that.
  void abbrechen() {
    if (abbruch_) abbruch_();
  }

  // Waehlbar
  bool bereit() const { return fertig(); }
  bool melde_an(const WeckerZeiger& w) { return !a_ || detail::AusgangsQuelle<T>(a_).melde_an(w); }
  void melde_ab(const WeckerZeiger& w) {
    if (a_) detail::AusgangsQuelle<T>(a_).melde_ab(w);
  }
  std::optional<Wert> nimm();

 private:
  friend class Laufzeit;
  template <class U>
  friend Griff<U> starte_auf(const std::shared_ptr<detail::Kern>&, Aufgabe<U>);
  std::shared_ptr<detail::Ausgang<T>> a_;
  std::function<void()> abbruch_;
};

class Laufzeit : public std::enable_shared_from_this<Laufzeit> {
 public:
  // Starts `arbeiter` worker threads named `name` (at most 15 bytes are shown) and waits until all
  // run. Error: "Laufzeit konnte nicht starten".
  static Ergebnis<std::shared_ptr<Laufzeit>> baue(size_t arbeiter, std::string name);
  // The runtime whose worker thread calls this, else nullptr.
  static std::shared_ptr<Laufzeit> aktuelle();

  ~Laufzeit();
  Laufzeit(const Laufzeit&) = delete;
  Laufzeit& operator=(const Laufzeit&) = delete;

  // The io_context's executor, for sockets and timers. Tasks started with starte() run on a strand of it.
  asio::any_io_executor executor() const;
  const std::string& name() const { return name_; }
  size_t arbeiter() const { return arbeiter_; }
  bool beendet() const;

  // Starts a task on its own strand. An exception that escapes it is logged (target
  // "kivra_laufzeit", "Aufgabe mit Ausnahme beendet") and reaches the handle; it never terminates.
  // After beende() nothing starts and the handle yields "Aufgabe aufgegeben".
  template <class T>
  Griff<T> starte(Aufgabe<T> aufgabe);

  // Runs fn on the blocking pool (threads named "<name>-block"); awaitable result. An exception of
  // fn is rethrown in the awaiting task.
  template <class F>
  Aufgabe<std::invoke_result_t<F>> blockierend(F fn);

  // Waits up to `gnade` for all tasks and blocking functions to end, then abandons the rest (see
  // above) and joins the workers. Idempotent; safe from any thread, also from a worker of this
  // runtime (then the final part runs on a helper thread).
  void beende(std::chrono::milliseconds gnade = std::chrono::milliseconds(500));

 private:
  Laufzeit(std::shared_ptr<detail::Kern> kern, std::string name, size_t arbeiter);
  std::shared_ptr<detail::Kern> kern_;
  std::string name_;
  size_t arbeiter_;
};

namespace detail {

// Runs a task into its Ausgang. A task of a runtime carries its Zaehlmarke and has an exception
// that escapes it logged (`melden`); a Vorhaben neither.
template <class T>
Aufgabe<void> fuehre_aufgabe(std::shared_ptr<Ausgang<T>> a, Aufgabe<T> aufgabe, std::optional<Zaehlmarke> marke,
                             bool melden) {
  // Frame destroyed unrun (runtime abandoned): the handle learns it from this guard.
  struct Waechter {
    std::shared_ptr<Ausgang<T>> a;
    ~Waechter() { a->setze(Ausgang<T>::Stand::Aufgegeben); }
  } waechter{a};
  (void)marke;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(aufgabe);
      a->fertig_mit();
    } else {
      auto w = co_await std::move(aufgabe);
      a->fertig_mit(std::move(w));
    }
  } catch (...) {
    auto e = std::current_exception();
    if (melden) melde_ausnahme(e);
    a->fertig_mit_ausnahme(e);
  }
}

// Cancels a task at its current wait. The signal is emitted on the task's strand, never beside it,
// and only while the task runs.
template <class T>
void breche_aufgabe_ab(const std::shared_ptr<Kern>& kern, const asio::any_io_executor& ex,
                       std::shared_ptr<Ausgang<T>> a, std::shared_ptr<asio::cancellation_signal> signal) {
  poste_sicher(kern, ex, [a, signal] {
    bool laeuft;
    {
      std::lock_guard l(a->sperre);
      laeuft = !a->fertig_gesperrt();
    }
    if (laeuft) signal->emit(asio::cancellation_type::terminal);
  });
}

}  // namespace detail

template <class T>
Griff<T> starte_auf(const std::shared_ptr<detail::Kern>& kern, Aufgabe<T> aufgabe) {
  Griff<T> g;
  g.a_ = std::make_shared<detail::Ausgang<T>>();
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto ex_halter = std::make_shared<asio::any_io_executor>();
  auto a = g.a_;
  // The task is moved into the start function; if the runtime is gone it is destroyed unstarted.
  auto aufgabe_zeiger = std::make_shared<Aufgabe<T>>(std::move(aufgabe));
  bool gestartet = detail::starte_im_kern(kern, [=](asio::any_io_executor strang) {
    *ex_halter = strang;
    auto marke = std::make_shared<detail::Zaehlmarke>(kern);
    // Posted, never dispatched: called from a worker of this runtime, co_spawn would run the
    // task's first steps inline while the runtime's lock is held, and its first wait would take
    // that lock again.
    asio::post(strang, [=] {
      asio::co_spawn(strang, detail::fuehre_aufgabe<T>(a, std::move(*aufgabe_zeiger), std::move(*marke), true),
                     asio::bind_cancellation_slot(signal->slot(), detail::HalteSignal{signal, strang}));
    });
  });
  if (!gestartet) {
    a->setze(detail::Ausgang<T>::Stand::Aufgegeben);
    return g;
  }
  // Holds the kern: the strand executor must not outlive the io_context object.
  g.abbruch_ = [kern, a, signal, ex_halter] { detail::breche_aufgabe_ab(kern, *ex_halter, a, signal); };
  return g;
}

template <class T>
std::optional<Ergebnis<T>> Griff<T>::nimm() {
  using Stand = typename detail::Ausgang<T>::Stand;
  if (!a_) return Ergebnis<T>(fehler("Aufgabe aufgegeben"));
  std::lock_guard l(a_->sperre);
  switch (a_->stand) {
    case Stand::Laeuft: return std::nullopt;
    case Stand::Fertig: {
      a_->stand = Stand::Abgeholt;
      if constexpr (std::is_void_v<T>) {
        return Ergebnis<T>{};
      } else {
        Ergebnis<T> e(std::move(*a_->wert));
        a_->wert.reset();
        return e;
      }
    }
    case Stand::Ausnahme: {
      a_->stand = Stand::Abgeholt;
      try {
        std::rethrow_exception(a_->ausnahme);
      } catch (const std::system_error& se) {
        if (se.code() == asio::error::operation_aborted) return Ergebnis<T>(fehler("Aufgabe abgebrochen"));
      } catch (...) {
      }
      return Ergebnis<T>(
          fehler(Fehler(detail::ausnahme_text(a_->ausnahme)).mit_kontext("Aufgabe mit Ausnahme beendet")));
    }
    case Stand::Aufgegeben: return Ergebnis<T>(fehler("Aufgabe aufgegeben"));
    case Stand::Abgeholt: return Ergebnis<T>(fehler("Ergebnis schon abgeholt"));
  }
  return std::nullopt;
}

template <class T>
Griff<T> Laufzeit::starte(Aufgabe<T> aufgabe) {
  return starte_auf(kern_, std::move(aufgabe));
}

namespace detail {

template <class F>
Aufgabe<std::invoke_result_t<F>> blockierend_auf(std::shared_ptr<Kern> kern, F fn) {
  using R = std::invoke_result_t<F>;
  auto a = std::make_shared<Ausgang<R>>();
  struct Lauf {
    std::shared_ptr<Ausgang<R>> a;
    std::optional<F> fn;
    // The callable and its captures die before the awaiting task resumes: it may tear down what
    // they hold (a store whose files it removes) right after.
    void operator()() {
      std::exception_ptr ausnahme;
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> w;
      try {
        if constexpr (std::is_void_v<R>) {
          (*fn)();
          w.emplace(true);
        } else {
          w.emplace((*fn)());
        }
      } catch (...) {
        ausnahme = std::current_exception();
      }
      fn.reset();
      if (ausnahme) {
        a->fertig_mit_ausnahme(ausnahme);
      } else if constexpr (std::is_void_v<R>) {
        a->fertig_mit();
      } else {
        a->fertig_mit(std::move(*w));
      }
    }
  };
  reiche_blockierend_ein(kern, std::make_unique<AuftragVon<Lauf>>(Lauf{a, std::optional<F>(std::move(fn))}));
  AusgangsQuelle<R> quelle(a);
  co_await warte_auf(quelle);
  std::lock_guard l(a->sperre);
  if (a->stand == Ausgang<R>::Stand::Ausnahme) std::rethrow_exception(a->ausnahme);
  if constexpr (!std::is_void_v<R>) co_return std::move(*a->wert);
}

}  // namespace detail

template <class F>
Aufgabe<std::invoke_result_t<F>> Laufzeit::blockierend(F fn) {
  return detail::blockierend_auf(kern_, std::move(fn));
}

// Blocking work from inside a task: on the current runtime's pool, outside any runtime on a pool of
// the process (no cap: each job still gets a thread when all are busy).
template <class F>
Aufgabe<std::invoke_result_t<F>> blockierend(F fn) {
  return detail::blockierend_auf(detail::aktueller_kern(), std::move(fn));
}

}  // namespace kivra_laufzeit
