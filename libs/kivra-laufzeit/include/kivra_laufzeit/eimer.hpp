#pragma once
// A token bucket: tokens come at a fixed rate up to a burst, and every event takes one. The rule
// (rate, burst) is kept apart from a bucket's state, so a table of many buckets holds it once.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kivra_laufzeit {

struct Markenregel {
  double rate_pro_s;
  double stoss;
};

// One bucket's state. `Dauer` is a std::chrono duration: the time since a fixed point of one
// clock. A time earlier than the last one seen adds nothing and leaves the bucket's time where it
// was, so tokens are never counted twice.
template <class Dauer>
class Markeneimer {
 public:
  // Full at `jetzt`: a newcomer gets its burst.
  static Markeneimer voll(const Markenregel& r, Dauer jetzt) { return Markeneimer(r.stoss, jetzt); }

  // Refills by the time passed; returns the tokens there are now.
  double fuelle(const Markenregel& r, Dauer jetzt) {
    if (jetzt > zeit_) {
      marken_ = std::min(r.stoss, marken_ + double((jetzt - zeit_).count()) * r.rate_pro_s / ticks_je_s);
      zeit_ = jetzt;
    }
    return marken_;
  }
  // Takes one token; false when there is none.
  bool nimm(const Markenregel& r, Dauer jetzt) {
    if (fuelle(r, jetzt) < 1.0) return false;
    marken_ -= 1.0;
    return true;
  }

 private:
  Markeneimer(double marken, Dauer zeit) : marken_(marken), zeit_(zeit) {}
  static constexpr double ticks_je_s = double(Dauer::period::den) / double(Dauer::period::num);
  double marken_;
  Dauer zeit_;
};

// Time as jetzt_us() counts it.
using Mikros = std::chrono::duration<uint64_t, std::micro>;

// For a table of buckets by key: forgets those that have filled up again (a newcomer would start
// full anyway), so it holds only keys that are using up their tokens.
template <class Tabelle, class Dauer>
void vergiss_volle(Tabelle& tabelle, const Markenregel& r, Dauer jetzt) {
  for (auto it = tabelle.begin(); it != tabelle.end();) {
    if (it->second.fuelle(r, jetzt) >= r.stoss) it = tabelle.erase(it);
    else ++it;
  }
}

}  // namespace kivra_laufzeit
