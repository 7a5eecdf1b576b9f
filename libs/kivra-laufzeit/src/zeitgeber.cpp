#include <kivra_laufzeit/zeitgeber.hpp>

namespace kivra_laufzeit {

Aufgabe<void> schlafe(Uhr::duration dauer) {
  asio::steady_timer t(co_await asio::this_coro::executor, dauer);
  co_await t.async_wait(asio::use_awaitable);
}

Aufgabe<void> schlafe_bis(Uhr::time_point zeitpunkt) {
  asio::steady_timer t(co_await asio::this_coro::executor, zeitpunkt);
  co_await t.async_wait(asio::use_awaitable);
}

namespace detail {

struct Wecktimer::Innen {
  // First: the timer and its strand executor must not outlive the runtime's io_context object.
  std::shared_ptr<Kern> kern = aktueller_kern();
  asio::any_io_executor ex;
  std::optional<asio::steady_timer> uhr;
};

Wecktimer::Wecktimer() = default;
Wecktimer::Wecktimer(Wecktimer&&) noexcept = default;
Wecktimer& Wecktimer::operator=(Wecktimer&&) noexcept = default;
Wecktimer::~Wecktimer() = default;

bool Wecktimer::arme(const WeckerZeiger& w, Uhr::time_point zeitpunkt) {
  auto ex = w->executor();
  if (!ex) return false;
  if (!innen_) innen_ = std::make_unique<Innen>();
  if (!innen_->uhr || innen_->ex != ex) {
    innen_->uhr.reset();
    innen_->ex = ex;
    innen_->uhr.emplace(ex);
  }
  innen_->uhr->expires_at(zeitpunkt);
  innen_->uhr->async_wait([w](std::error_code ec) {
    if (!ec) w->wecke();
  });
  return true;
}

void Wecktimer::entwaffne() {
  if (innen_ && innen_->uhr) innen_->uhr->cancel();
}

}  // namespace detail

bool Frist::melde_an(const WeckerZeiger& w) {
  if (abgelaufen()) return true;
  timer_.arme(w, zeitpunkt_);
  return false;
}

void Frist::melde_ab(const WeckerZeiger&) { timer_.entwaffne(); }

Takt::Takt(Uhr::duration periode) : periode_(periode), naechster_(Uhr::now()) {
  if (periode <= Uhr::duration::zero()) throw std::invalid_argument("Takt braucht eine Periode über 0");
}

bool Takt::melde_an(const WeckerZeiger& w) {
  if (bereit()) return true;
  timer_.arme(w, naechster_);
  return false;
}

void Takt::melde_ab(const WeckerZeiger&) { timer_.entwaffne(); }

std::optional<Uhr::time_point> Takt::nimm() {
  auto jetzt = Uhr::now();
  if (jetzt < naechster_) return std::nullopt;
  auto faellig = naechster_;
  // Late by less than a period: keep the rhythm. A whole period or more missed: one late tick now,
  // the next one a period later, never a burst.
  naechster_ = (jetzt - faellig >= periode_) ? jetzt + periode_ : faellig + periode_;
  return faellig;
}

}  // namespace kivra_laufzeit
