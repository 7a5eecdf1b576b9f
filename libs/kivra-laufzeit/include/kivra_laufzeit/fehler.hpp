#pragma once
// Failures as values: a chain of German context texts, outermost first.
// fmt: "{}" gives the outermost text, "{:#}" the whole chain joined by ": ".

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kivra_laufzeit {

class Fehler {
 public:
  explicit Fehler(std::string text) { kette_.push_back(std::move(text)); }

  // A platform error beneath a context text: the cause keeps its own wording.
  static Fehler aus_system(std::string kontext, const std::error_code& ursache) {
    Fehler f(ursache.message());
    return std::move(f).mit_kontext(std::move(kontext));
  }
  static Fehler aus_errno(std::string kontext, int fehlernummer) {
    return aus_system(std::move(kontext), std::error_code(fehlernummer, std::generic_category()));
  }

  // Adds an outer context text.
  Fehler&& mit_kontext(std::string text) && {
    kette_.insert(kette_.begin(), std::move(text));
    return std::move(*this);
  }
  Fehler& kontext(std::string text) & {
    kette_.insert(kette_.begin(), std::move(text));
    return *this;
  }

  const std::vector<std::string>& kette() const { return kette_; }
  const std::string& text() const { return kette_.front(); }
  // The alternate form: every text of the chain, joined by ": ".
  std::string voll() const {
    std::string s;
    for (size_t i = 0; i < kette_.size(); ++i) {
      if (i) s += ": ";
      s += kette_[i];
    }
    return s;
  }

  bool operator==(const Fehler&) const = default;

 private:
  std::vector<std::string> kette_;
};

template <class T>
using Ergebnis = std::expected<T, Fehler>;

inline std::unexpected<Fehler> fehler(std::string text) { return std::unexpected(Fehler(std::move(text))); }
inline std::unexpected<Fehler> fehler(Fehler f) { return std::unexpected(std::move(f)); }

// Wraps a failed result beneath a context text; passes a success through unchanged.
template <class T>
Ergebnis<T> mit_kontext(Ergebnis<T> e, std::string text) {
  if (!e) return std::unexpected(std::move(e.error()).mit_kontext(std::move(text)));
  return e;
}

}  // namespace kivra_laufzeit

template <>
struct fmt::formatter<kivra_laufzeit::Fehler> {
  bool alternativ = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternativ = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const kivra_laufzeit::Fehler& f, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternativ ? f.voll() : f.text());
  }
};
