/*
 * Turns SIGINT into a stop signal: the constructor registers the signal and starts a wait whose
 * handler reports each arrival and waits again. If registration fails, it logs a warning and the
 * object stays idle instead of throwing.
 */
#include <kivra_laufzeit/strg_c.hpp>

#include <kivra_laufzeit/protokoll.hpp>

#include <csignal>

namespace kivra_laufzeit {

struct StrgC::Innen {
  explicit Innen(asio::any_io_executor ex) : menge(ex) {}
  asio::signal_set menge;
  Stoppsignal signal;
};

namespace {
void lausche(const std::shared_ptr<StrgC::Innen>& innen);
}

StrgC::StrgC(asio::any_io_executor ex) {
  try {
    innen_ = std::make_shared<Innen>(asio::make_strand(ex));
    innen_->signal = signal_;
    std::error_code ec;
    innen_->menge.add(SIGINT, ec);
    if (ec) {
      protokoll::warn("kivra_laufzeit", "Strg-C nicht verfügbar", {{"grund", ec.message()}});
      return;
    }
    lauscht_ = true;
    lausche(innen_);
  } catch (const std::exception& e) {
    protokoll::warn("kivra_laufzeit", "Strg-C nicht verfügbar", {{"grund", e.what()}});
  }
}

StrgC::~StrgC() {
  if (innen_) {
    std::error_code ec;
    innen_->menge.cancel(ec);
  }
}

namespace {
void lausche(const std::shared_ptr<StrgC::Innen>& innen) {
  // A weak pointer, so the pending wait does not keep Innen alive once StrgC is gone.
  innen->menge.async_wait([schwach = std::weak_ptr<StrgC::Innen>(innen)](std::error_code ec, int) {
    if (ec) return;
    auto i = schwach.lock();
    if (!i) return;
    i->signal.melde();
    // One async_wait delivers one signal, so the next needs a new wait.
    lausche(i);
  });
}
}  // namespace

}  // namespace kivra_laufzeit
