#pragma once
// Control messages on a meeting's bidirectional stream: frame 02, type 1–13, u32 payload length
// (at most 65,536), payload. All integers big-endian.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <kivra_core/einheit.hpp>
#include <kivra_core/frame.hpp>

namespace kivra_core {

inline constexpr uint32_t grenze_nachricht = 65536;  // payload bytes; exactly this is allowed
inline constexpr size_t grenze_name = 256;           // display name bytes

struct Vorstellung {  // 1
  std::string name;
  bool operator==(const Vorstellung&) const = default;
};
struct Bildformat {  // 2; the codec byte (always 1, H.264) has no field
  uint16_t breite = 0;
  uint16_t hoehe = 0;
  uint8_t bildrate = 0;
  bool operator==(const Bildformat&) const = default;
};
struct SchluesselbildAnfordern {  // 3
  uint16_t quelle = 0;
  Spur spur = Spur::Bildschirm;
  bool operator==(const SchluesselbildAnfordern&) const = default;
};
struct Abschied {  // 4
  bool operator==(const Abschied&) const = default;
};
struct Ping {         // 5
  uint64_t zeit = 0;  // µs on the sender's clock
  bool operator==(const Ping&) const = default;
};
struct Pong {         // 6
  uint64_t echo = 0;  // the answered Ping's zeit
  uint64_t zeit = 0;  // µs on the answerer's clock
  bool operator==(const Pong&) const = default;
};
struct Bericht {  // 7; 0xFFFFFFFF on the wire means absent, so a present 0xFFFFFFFF reads back absent
  std::optional<uint32_t> verzoegerung;      // ms, median
  std::optional<uint32_t> verzoegerung_max;  // ms, largest
  uint16_t bildrate_zehntel = 0;
  uint16_t verworfen = 0;
  bool operator==(const Bericht&) const = default;
};
struct Willkommen {  // 8
  uint16_t id = 0;
  bool operator==(const Willkommen&) const = default;
};
struct Teilnehmer {  // 9
  uint16_t id = 0;
  bool kamera = false;
  bool mikro = false;
  std::string name;
  bool operator==(const Teilnehmer&) const = default;
};
struct Gegangen {  // 10
  uint16_t id = 0;
  bool operator==(const Gegangen&) const = default;
};
struct Schalter {  // 11
  bool kamera = false;
  bool mikro = false;
  bool operator==(const Schalter&) const = default;
};
struct Ordnerangebot {  // 12
  uint16_t id = 0;
  std::array<uint8_t, 32> geraet{};
  std::optional<std::array<uint8_t, 32>> hash;
  bool operator==(const Ordnerangebot&) const = default;
};
struct Kamerarate {  // 13, host to guest: the mean bit rate (bit/s) its camera should be encoded at
  uint32_t bit_s = 0;
  bool operator==(const Kamerarate&) const = default;
};
// Any other type byte: the payload is skipped, so newer peers may add types.
struct Unbekannt {
  uint8_t typ = 0;
  bool operator==(const Unbekannt&) const = default;
};

// The wire type of a known message is its position here plus one.
using Nachricht = std::variant<Vorstellung, Bildformat, SchluesselbildAnfordern, Abschied, Ping, Pong, Bericht,
                               Willkommen, Teilnehmer, Gegangen, Schalter, Ordnerangebot, Kamerarate, Unbekannt>;

// The whole frame in one vector of exactly 6 + L bytes. Fails with ZuGross for a name above
// 256 bytes and with UngueltigerText for a name that is not UTF-8 (no peer could read it).
Bytes kodiere_nachricht(const Nachricht& n);

// Looks only at the front of `bytes`; bytes behind the first frame stay for the next call.
Dekodiert<Nachricht> dekodiere_nachricht(std::span<const uint8_t> bytes);

}  // namespace kivra_core
