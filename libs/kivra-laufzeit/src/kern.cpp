#include "kern.hpp"

#include <kivra_laufzeit/faden.hpp>
#include <kivra_laufzeit/protokoll.hpp>

#include <latch>
#include <limits>
#include <random>
#include <system_error>

namespace kivra_laufzeit {
namespace detail {

namespace {

thread_local std::weak_ptr<Kern> eigener_kern;

constexpr auto blockpool_leerlauf = std::chrono::seconds(10);
constexpr size_t blockpool_hoechstens = 64;

}  // namespace

std::shared_ptr<Kern> aktueller_kern() { return eigener_kern.lock(); }

// ------------------------------------------------------------------ blocking pool

BlockPool::BlockPool(std::string fadenname, std::shared_ptr<Zaehler> zaehler, size_t hoechstens)
    : fadenname_(std::move(fadenname)), zaehler_(std::move(zaehler)), hoechstens_(hoechstens) {}

std::shared_ptr<BlockPool> BlockPool::neu(std::string fadenname, std::shared_ptr<Zaehler> zaehler, size_t hoechstens) {
  auto p = std::make_shared<BlockPool>(std::move(fadenname), std::move(zaehler), hoechstens);
  p->selbst_ = p;
  return p;
}

bool BlockPool::reiche_ein(std::unique_ptr<Auftrag> auftrag) {
  std::lock_guard l(sperre_);
  if (stopp_) return false;
  {
    std::lock_guard z(zaehler_->sperre);
    ++zaehler_->blockierende;
  }
  auftraege_.push_back(std::move(auftrag));
  // A new thread unless an idle one is free for every queued job: blocking jobs may wait for each
  // other, so none may sit behind a busy one while threads are allowed.
  if (auftraege_.size() <= leerlauf_ || faeden_.size() >= hoechstens_) {
    cv_.notify_one();
    return true;
  }
  uint64_t nummer = naechste_nummer_++;
  try {
    auto selbst = selbst_.lock();
    faeden_[nummer].t = std::thread([selbst, nummer] { selbst->arbeite(nummer); });
  } catch (const std::system_error& e) {
    // Without a new thread the job waits for a busy one to come free.
    faeden_.erase(nummer);
    protokoll::warn("kivra_laufzeit", "Blockierender Faden nicht gestartet", {{"grund", e.what()}});
  }
  return true;
}

void BlockPool::arbeite(uint64_t nummer) {
  benenne_faden(fadenname_);
  std::unique_lock l(sperre_);
  for (;;) {
    if (auftraege_.empty()) {
      if (stopp_) break;
      ++leerlauf_;
      bool etwas = cv_.wait_for(l, blockpool_leerlauf, [this] { return stopp_ || !auftraege_.empty(); });
      --leerlauf_;
      if (!etwas) break;
      continue;
    }
    auto auftrag = std::move(auftraege_.front());
    auftraege_.pop_front();
    auto it = faeden_.find(nummer);
    if (it != faeden_.end()) it->second.beschaeftigt = true;
    l.unlock();
    try {
      auftrag->fuehre_aus();
    } catch (...) {
      // The job records its own exception; nothing may escape a pool thread.
    }
    auftrag.reset();
    {
      std::lock_guard z(zaehler_->sperre);
      --zaehler_->blockierende;
      zaehler_->cv.notify_all();
    }
    l.lock();
    it = faeden_.find(nummer);
    if (it != faeden_.end()) it->second.beschaeftigt = false;
  }
  // Leaving on our own (idle, or stopped): nobody joins us, so let go of our handle.
  auto it = faeden_.find(nummer);
  if (it != faeden_.end()) {
    if (it->second.t.joinable()) it->second.t.detach();
    faeden_.erase(it);
  }
}

void BlockPool::stoppe() {
  std::deque<std::unique_ptr<Auftrag>> verworfen;
  std::vector<std::thread> beenden;
  {
    std::lock_guard l(sperre_);
    if (stopp_) return;
    stopp_ = true;
    verworfen.swap(auftraege_);
    // Idle threads are joined below; busy ones finish their job on their own and then let go of
    // their handle. They hold the pool alive, so nothing they touch goes away under them.
    for (auto it = faeden_.begin(); it != faeden_.end();) {
      if (!it->second.beschaeftigt) {
        beenden.push_back(std::move(it->second.t));
        it = faeden_.erase(it);
      } else {
        ++it;
      }
    }
    cv_.notify_all();
  }
  {
    std::lock_guard z(zaehler_->sperre);
    zaehler_->blockierende -= verworfen.size();
    zaehler_->cv.notify_all();
  }
  verworfen.clear();
  for (auto& t : beenden)
    if (t.joinable()) t.join();
}

// ------------------------------------------------------------------ kern

Kern::Kern(std::string n, size_t arbeiter) : name(std::move(n)), arbeiter_(arbeiter) {
  io.emplace(static_cast<int>(arbeiter));
  pool = BlockPool::neu(name + "-block", zaehler, blockpool_hoechstens);
}

Kern::~Kern() {
  // beende() ran (the Laufzeit calls it); the last waiter or handle holding us is gone.
  beende(std::chrono::milliseconds(0));
  io.reset();
}

Ergebnis<void> Kern::starte_arbeiter() {
  arbeit_.emplace(io->get_executor());
  std::latch bereit(static_cast<std::ptrdiff_t>(arbeiter_));
  try {
    for (size_t i = 0; i < arbeiter_; ++i) {
      faeden_.emplace_back([this, &bereit, selbst = weak_from_this()] {
        benenne_faden(name);
        eigener_kern = selbst;
        bereit.count_down();
        arbeite();
      });
    }
  } catch (const std::system_error& e) {
    for (size_t i = faeden_.size(); i < arbeiter_; ++i) bereit.count_down();
    bereit.wait();
    arbeit_.reset();
    io->stop();
    for (auto& t : faeden_) t.join();
    faeden_.clear();
    return fehler(Fehler::aus_system("Laufzeit konnte nicht starten", e.code()));
  }
  bereit.wait();
  std::lock_guard l(beende_sperre_);
  for (auto& t : faeden_) faden_ids_.push_back(t.get_id());
  return {};
}

void Kern::arbeite() {
  for (;;) {
    try {
      io->run();
      return;
    } catch (...) {
      // A handler posted straight to the executor threw; the worker goes on.
      melde_ausnahme(std::current_exception());
    }
  }
}

bool Kern::ist_eigener_faden() const {
  auto ich = std::this_thread::get_id();
  std::lock_guard l(beende_sperre_);
  for (auto& id : faden_ids_)
    if (id == ich) return true;
  return false;
}

bool Kern::beendet() const {
  std::lock_guard l(beende_sperre_);
  return beendet_;
}

void Kern::beende(std::chrono::milliseconds gnade) {
  {
    std::lock_guard l(beende_sperre_);
    if (beendet_) return;
    beendet_ = true;
  }
  {
    std::unique_lock z(zaehler->sperre);
    zaehler->cv.wait_for(z, gnade, [this] { return zaehler->aufgaben == 0 && zaehler->blockierende == 0; });
  }
  // Stop the workers first: afterwards no coroutine runs, and none can suspend anew.
  arbeit_.reset();
  io->stop();
  for (auto& t : faeden_)
    if (t.joinable()) t.join();
  std::vector<std::unique_ptr<Fortsetzung>> verlassen;
  {
    std::lock_guard l(sperre);
    offen = false;
    for (auto* w : wecker)
      if (w->fortsetzung_) verlassen.push_back(std::move(w->fortsetzung_));
    wecker.clear();
  }
  size_t anzahl_verlassen = verlassen.size();
  // Destroying a suspended coroutine posts its unwinding; the shutdown below then destroys it
  // together with everything else still queued, on this thread. The io_context object itself
  // stays until the last strand executor held by a waiter or handle is gone.
  verlassen.clear();
  io->schliesse();
  pool->stoppe();
  if (anzahl_verlassen > 0)
    protokoll::debug("kivra_laufzeit", "Laufzeit beendet, wartende Aufgaben aufgegeben",
                     {{"name", name}, {"aufgegeben", anzahl_verlassen}});
}

// ------------------------------------------------------------------ helpers of the header

void reiche_blockierend_ein(const std::shared_ptr<Kern>& kern, std::unique_ptr<Auftrag> auftrag) {
  if (kern) {
    // After shutdown the job is dropped: its waiter went with the runtime.
    kern->pool->reiche_ein(std::move(auftrag));
    return;
  }
  // Outside any runtime: one pool for the process, so a stream of jobs reuses its threads instead
  // of starting one each. No cap, as with a thread per job: jobs may wait for each other. Never
  // stopped nor destroyed (a detached job may still hand in work while the process exits); idle
  // threads end on their own.
  static auto* frei = new std::shared_ptr<BlockPool>(
      BlockPool::neu("kivra-block", std::make_shared<Zaehler>(), std::numeric_limits<size_t>::max()));
  (*frei)->reiche_ein(std::move(auftrag));
}

bool starte_im_kern(const std::shared_ptr<Kern>& kern, std::function<void(asio::any_io_executor)> start) {
  if (!kern) return false;
  std::lock_guard l(kern->sperre);
  if (!kern->offen || !kern->io) return false;
  start(asio::make_strand(kern->io->get_executor()));
  return true;
}

asio::any_io_executor kern_executor(const std::shared_ptr<Kern>& kern) {
  std::lock_guard l(kern->sperre);
  if (!kern->io) return {};
  return kern->io->get_executor();
}

void poste_sicher(const std::shared_ptr<Kern>& kern, const asio::any_io_executor& ex, std::function<void()> fn) {
  if (!ex) return;
  if (!kern) {
    asio::post(ex, std::move(fn));
    return;
  }
  std::lock_guard l(kern->sperre);
  if (kern->offen) asio::post(ex, std::move(fn));
}

Zaehlmarke::Zaehlmarke(std::shared_ptr<Kern> kern) : kern_(std::move(kern)) {
  std::lock_guard z(kern_->zaehler->sperre);
  ++kern_->zaehler->aufgaben;
}

Zaehlmarke::~Zaehlmarke() {
  if (!kern_) return;
  std::lock_guard z(kern_->zaehler->sperre);
  --kern_->zaehler->aufgaben;
  kern_->zaehler->cv.notify_all();
}

std::string ausnahme_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unbekannte Ausnahme";
  }
}

void melde_ausnahme(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    // A cancelled task ends this way by design.
    if (se.code() == asio::error::operation_aborted) return;
  } catch (...) {
  }
  protokoll::warn("kivra_laufzeit", "Aufgabe mit Ausnahme beendet", {{"grund", ausnahme_text(e)}});
}

size_t zufall_unter(size_t n) {
  thread_local std::minstd_rand zufall(std::random_device{}() ^
                                       static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  return n <= 1 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(zufall);
}

}  // namespace detail

// ------------------------------------------------------------------ Laufzeit

Laufzeit::Laufzeit(std::shared_ptr<detail::Kern> kern, std::string name, size_t arbeiter)
    : kern_(std::move(kern)), name_(std::move(name)), arbeiter_(arbeiter) {}

Ergebnis<std::shared_ptr<Laufzeit>> Laufzeit::baue(size_t arbeiter, std::string name) {
  if (arbeiter == 0) return fehler(Fehler("keine Arbeitsfäden").mit_kontext("Laufzeit konnte nicht starten"));
  std::shared_ptr<detail::Kern> kern;
  try {
    kern = std::make_shared<detail::Kern>(name, arbeiter);
  } catch (const std::system_error& e) {
    return fehler(Fehler::aus_system("Laufzeit konnte nicht starten", e.code()));
  }
  std::shared_ptr<Laufzeit> lz(new Laufzeit(kern, std::move(name), arbeiter));
  kern->besitzer = lz;
  if (auto r = kern->starte_arbeiter(); !r) {
    kern->beende(std::chrono::milliseconds(0));
    return std::unexpected(std::move(r.error()));
  }
  return lz;
}

std::shared_ptr<Laufzeit> Laufzeit::aktuelle() {
  auto k = detail::aktueller_kern();
  return k ? k->besitzer.lock() : nullptr;
}

Laufzeit::~Laufzeit() { beende(); }

asio::any_io_executor Laufzeit::executor() const { return detail::kern_executor(kern_); }

bool Laufzeit::beendet() const { return kern_->beendet(); }

void Laufzeit::beende(std::chrono::milliseconds gnade) {
  if (kern_->beendet()) return;
  if (kern_->ist_eigener_faden()) {
    // A worker cannot join itself: the rest runs beside it, holding the core alive.
    std::thread([k = kern_, gnade] {
      benenne_faden(k->name + "-ende");
      k->beende(gnade);
    }).detach();
    return;
  }
  kern_->beende(gnade);
}

}  // namespace kivra_laufzeit
