#include <kivra_laufzeit/wecker.hpp>

#include "kern.hpp"

#include <algorithm>

namespace kivra_laufzeit {

void Weckliste::trage_ein(WeckerZeiger w) {
  std::erase_if(eintraege_, [](const WeckerZeiger& e) { return e->geweckt(); });
  eintraege_.push_back(std::move(w));
}

void Weckliste::trage_aus(const Wecker* w) {
  std::erase_if(eintraege_, [w](const WeckerZeiger& e) { return e.get() == w; });
}

void Weckliste::wecke_alle() {
  auto alle = std::move(eintraege_);
  eintraege_.clear();
  for (auto& w : alle) w->wecke();
}

void FadenWecker::wecke() {
  if (!erstmals()) return;
  std::lock_guard l(sperre_);
  wach_ = true;
  cv_.notify_all();
}

bool FadenWecker::warte_bis(std::chrono::steady_clock::time_point frist) {
  std::unique_lock l(sperre_);
  return cv_.wait_until(l, frist, [this] { return wach_; });
}

void FadenWecker::warte() {
  std::unique_lock l(sperre_);
  cv_.wait(l, [this] { return wach_; });
}

namespace detail {

KoroutinenWecker::KoroutinenWecker(std::unique_ptr<Fortsetzung> f, asio::any_io_executor ex)
    : fortsetzung_(std::move(f)), ex_(std::move(ex)) {
  if (auto k = aktueller_kern()) {
    std::lock_guard l(k->sperre);
    // Workers are joined before a runtime closes, so a coroutine running here sees it open.
    if (k->offen) {
      k->wecker.insert(this);
      kern_ = std::move(k);
    }
  }
}

KoroutinenWecker::~KoroutinenWecker() {
  if (!kern_) return;
  std::lock_guard l(kern_->sperre);
  kern_->wecker.erase(this);
  // Never woken and nobody left to wake it: the coroutine ends here. Destroying it posts its
  // unwinding to its executor, so it happens under the lock that keeps the io_context alive.
  fortsetzung_.reset();
}

void KoroutinenWecker::setze_fort(std::error_code ec) {
  if (!erstmals()) return;
  if (!kern_) {
    auto f = std::move(fortsetzung_);
    if (f) asio::post(ex_, [f = std::move(f), ec]() mutable { f->fuehre_aus(ec); });
    return;
  }
  std::lock_guard l(kern_->sperre);
  // A closed runtime has destroyed the coroutine already; a late sender must not touch it.
  if (!kern_->offen || !fortsetzung_) return;
  kern_->wecker.erase(this);
  auto f = std::move(fortsetzung_);
  asio::post(ex_, [f = std::move(f), ec]() mutable { f->fuehre_aus(ec); });
}

}  // namespace detail
}  // namespace kivra_laufzeit
