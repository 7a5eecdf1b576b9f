#pragma once
// What the three wire formats of the meeting protocol share: the error FrameFehler, the outcome
// Dekodiert of one decoding attempt, and the strict UTF-8 check for text from the wire.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <kivra_core/entweder.hpp>

namespace kivra_core {

// Every frame and every audio datagram starts with this byte.
inline constexpr uint8_t protokollversion = 2;

struct FrameFehler {
  enum class Art : uint8_t {
    UnbekannteVersion,  // byte: the version byte found
    UnbekannterTyp,     // byte: the type byte found
    ZuGross,            // laenge, grenze (bytes, or NAL units for a unit count)
    LeererFrame,
    UngueltigerText,
    UnbekannterCodec,  // byte: the codec byte found
    UnbekannteSpur,    // byte: the track byte found
    Beschaedigt,
  };
  Art art = Art::Beschaedigt;
  uint8_t byte = 0;
  uint64_t laenge = 0;
  uint64_t grenze = 0;

  static constexpr FrameFehler unbekannte_version(uint8_t b) { return {Art::UnbekannteVersion, b, 0, 0}; }
  static constexpr FrameFehler unbekannter_typ(uint8_t b) { return {Art::UnbekannterTyp, b, 0, 0}; }
  static constexpr FrameFehler zu_gross(uint64_t laenge, uint64_t grenze) { return {Art::ZuGross, 0, laenge, grenze}; }
  static constexpr FrameFehler leerer_frame() { return {Art::LeererFrame, 0, 0, 0}; }
  static constexpr FrameFehler ungueltiger_text() { return {Art::UngueltigerText, 0, 0, 0}; }
  static constexpr FrameFehler unbekannter_codec(uint8_t b) { return {Art::UnbekannterCodec, b, 0, 0}; }
  static constexpr FrameFehler unbekannte_spur(uint8_t b) { return {Art::UnbekannteSpur, b, 0, 0}; }
  static constexpr FrameFehler beschaedigt() { return {Art::Beschaedigt, 0, 0, 0}; }

  bool operator==(const FrameFehler&) const = default;
};

// "unbekannte Protokollversion 3", "65537 Bytes, erlaubt sind 65536", …
std::string anzeige_text(const FrameFehler& f);
// "UnbekannteVersion(3)", "ZuGross { laenge: 65537, grenze: 65536 }", "LeererFrame", …
std::string debug_text(const FrameFehler& f);

// The buffer does not yet hold a whole frame; nothing is consumed.
struct BrauchtMehr {
  bool operator==(const BrauchtMehr&) const = default;
};

// A decoded frame and the bytes it took from the front of the buffer (6 + payload length).
template <class T>
struct Fertig {
  T wert;
  size_t verbraucht = 0;
  bool operator==(const Fertig&) const = default;
};

// A decoder never consumes bytes: the caller drops `verbraucht` bytes after Fertig, reads more
// after BrauchtMehr and ends the stream on FrameFehler.
template <class T>
using Dekodiert = std::variant<BrauchtMehr, FrameFehler, Fertig<T>>;

using Bytes = Entweder<std::vector<uint8_t>, FrameFehler>;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ist_utf8(std::string_view text);

}  // namespace kivra_core

// "{}" gives the display text, "{:?}" the debug form.
template <>
struct fmt::formatter<kivra_core::FrameFehler> {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const kivra_core::FrameFehler& f, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? kivra_core::debug_text(f) : kivra_core::anzeige_text(f));
  }
};
