#pragma once
// The in-memory forms shared by the wire formats, the encoder and the decoder.

#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kivra_core {

// Track of a media source; on the wire Bildschirm is 1, Kamera 2.
enum class Spur : uint8_t { Bildschirm, Kamera };

// The diagnostic text: the variant name.
constexpr std::string_view spur_text(Spur s) { return s == Spur::Bildschirm ? "Bildschirm" : "Kamera"; }

// One H.264 access unit: 1 to 1,024 NAL units without start codes, none empty.
// Units move through the system; they are never deep-copied.
struct Einheit {
  std::vector<std::vector<uint8_t>> nalus;
  uint64_t zeit = 0;  // µs since the sender's encoder took its first picture
  bool keyframe = false;
  bool operator==(const Einheit&) const = default;
};

}  // namespace kivra_core

// "{}" and "{:?}" both give "Bildschirm" or "Kamera".
template <>
struct fmt::formatter<kivra_core::Spur> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    return it;
  }
  template <class Ctx>
  auto format(kivra_core::Spur s, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", kivra_core::spur_text(s));
  }
};
