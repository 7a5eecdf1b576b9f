/*
 * Splits an Annex B byte stream into NAL units, joins them again, and rewrites a sequence
 * parameter set so that decoders need not hold pictures back for reordering. The rewrite removes
 * the emulation bytes, lets lies_sps find the bit positions, copies the leading bits unchanged,
 * appends its own restriction fields and escapes the result. The positions count bits of the
 * unescaped bytes, so they fit only that buffer. A failed read travels up through the parser, and
 * the rewrite then returns nothing.
 */
#include <kivra_core/h264.hpp>

#include <algorithm>

#include "h264_bits.hpp"

namespace kivra_core {

namespace h264_bits {

// Reads the most significant bit of each byte first, as H.264 orders them.
std::optional<uint32_t> Bitleser::bit() {
  if (pos_ >= daten_.size() * 8) return std::nullopt;
  const uint32_t b = (daten_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
  ++pos_;
  return b;
}

std::optional<uint32_t> Bitleser::bits(unsigned n) {
  // The first test keeps the unsigned subtraction from wrapping when the start position lies
  // behind the end. A failed read leaves the cursor where it was, and the check lets the loop
  // dereference bit() freely.
  if (pos_ > daten_.size() * 8 || daten_.size() * 8 - pos_ < n) return std::nullopt;
  uint64_t wert = 0;
  for (unsigned i = 0; i < n; ++i) wert = (wert << 1) | *bit();
  return uint32_t(wert);
}

bool Bitleser::ueberspringe(size_t n) {
  if (pos_ > daten_.size() * 8 || daten_.size() * 8 - pos_ < n) return false;
  pos_ += n;
  return true;
}

// Exp-Golomb code: n zeros, a one, then n more bits. For 00101, n is 2 and the rest is 1, so the
// value is 4 - 1 + 1 = 4. Unlike bits(), a failure can leave the cursor moved.
std::optional<uint32_t> Bitleser::ue() {
  unsigned nullen = 0;
  for (;;) {
    auto b = bit();
    if (!b) return std::nullopt;
    if (*b) break;
    if (++nullen >= 32) return std::nullopt;
  }
  auto rest = bits(nullen);
  if (!rest) return std::nullopt;
  return uint32_t((uint64_t{1} << nullen) - 1 + *rest);
}

std::optional<int32_t> Bitleser::se() {
  auto k = ue();
  if (!k) return std::nullopt;
  // Odd codes are positive and even ones negative or zero: 3 gives 2, 4 gives -2. The 64-bit sum
  // keeps the + 1 from wrapping.
  return (*k & 1) ? int32_t((uint64_t{*k} + 1) / 2) : -int32_t(*k / 2);
}

bool Bitleser::ueberspringe_skalierungsliste(unsigned groesse) {
  // delta_scale is se(v); a next_scale of 0 repeats the last value for the rest of the list.
  int64_t letzte = 8, naechste = 8;
  for (unsigned j = 0; j < groesse; ++j) {
    // Once the next value is 0, the stream holds no more deltas for this list, so reading on would
    // consume bits of later fields. A first delta of -8 does this at once: 8 - 8 + 256 is 0 modulo
    // 256.
    if (naechste != 0) {
      auto delta = se();
      if (!delta) return false;
      naechste = (letzte + *delta + 256) % 256;
    }
    letzte = naechste == 0 ? letzte : naechste;
  }
  return true;
}

void Bitschreiber::bit(uint32_t b) {
  // A new zero byte starts at each byte boundary, so only one bits need to be stored.
  if (pos_ % 8 == 0) bytes_.push_back(0);
  if (b) bytes_.back() |= uint8_t(0x80 >> (pos_ % 8));
  ++pos_;
}

void Bitschreiber::bits(uint32_t wert, unsigned n) {
  // Positions from 32 up are written as zero, since shifting a 32-bit value that far is undefined.
  for (unsigned i = n; i-- > 0;) bit(i < 32 ? (wert >> i) & 1 : 0);
}

void Bitschreiber::ue(uint32_t wert) {
  // 64 bits hold the + 1 even for the largest input. For 16, v is 17 (10001), so laenge is 4 and
  // the output is 0000 10001.
  const uint64_t v = uint64_t{wert} + 1;
  unsigned laenge = 0;
  while ((v >> laenge) > 1) ++laenge;
  for (unsigned i = 0; i < laenge; ++i) bit(0);
  for (unsigned i = laenge + 1; i-- > 0;) bit(uint32_t(v >> i) & 1);
}

void Bitschreiber::kopiere(std::span<const uint8_t> quelle, size_t von_bit, size_t bis_bit) {
  for (size_t p = von_bit; p < bis_bit; ++p) bit((quelle[p / 8] >> (7 - p % 8)) & 1);
}

void Bitschreiber::schliesse_ab() {
  // The one bit marks where the data ends, and it also keeps the last byte from being zero.
  bit(1);
  while (pos_ % 8) bit(0);
}

std::vector<uint8_t> entferne_emulation(std::span<const uint8_t> nalu) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(nalu.size());
  unsigned nullen = 0;
  for (uint8_t b : nalu) {
    // A 3 behind two zeros is an escape and is dropped. The count restarts, so the zeros before it
    // do not combine with those after it.
    if (b == 3 && nullen >= 2) {
      nullen = 0;
      continue;
    }
    nullen = b == 0 ? nullen + 1 : 0;
    rbsp.push_back(b);
  }
  return rbsp;
}

std::vector<uint8_t> fuege_emulation_ein(std::span<const uint8_t> rbsp) {
  std::vector<uint8_t> nalu;
  nalu.reserve(rbsp.size() + rbsp.size() / 64 + 4);
  unsigned nullen = 0;
  for (uint8_t b : rbsp) {
    // Without the inserted 3, the payload could imitate a start code. 00 00 01 becomes 00 00 03
    // 01, and four zeros become 00 00 03 00 00.
    if (nullen >= 2 && b <= 3) {
      nalu.push_back(3);
      nullen = 0;
    }
    nullen = b == 0 ? nullen + 1 : 0;
    nalu.push_back(b);
  }
  return nalu;
}

namespace {

// These profiles carry extra chroma, bit depth and scaling fields in the SPS. A wrong answer here
// would shift every field read afterwards.
bool ist_high_profil(uint32_t profil) {
  switch (profil) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: return true;
    default: return false;
  }
}

// Annex E.1.2; false on a cut-off input or a cpb_cnt_minus1 of 32 or more.
bool ueberspringe_hrd(Bitleser& r) {
  auto cpb_cnt_minus1 = r.ue();
  if (!cpb_cnt_minus1 || *cpb_cnt_minus1 >= 32) return false;
  if (!r.ueberspringe(8)) return false;  // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i <= *cpb_cnt_minus1; ++i)
    if (!r.ue() || !r.ue() || !r.bit()) return false;
  return r.ueberspringe(20);  // the four 5-bit length and delay fields
}

}  // namespace

// Walks the fields in stream order, because their variable lengths mean that a position is known
// only after everything before it has been read. Most values are discarded.
std::optional<SpsLage> lies_sps(std::span<const uint8_t> rbsp) {
  Bitleser r(rbsp);
  auto profil = r.bits(8 + 8);  // header byte, then profile_idc
  if (!profil) return std::nullopt;
  const uint32_t profile_idc = *profil & 0xFF;
  if (!r.ueberspringe(16) || !r.ue()) return std::nullopt;  // constraint flags, level_idc; seq_parameter_set_id
  if (ist_high_profil(profile_idc)) {
    auto chroma_format_idc = r.ue();
    if (!chroma_format_idc) return std::nullopt;
    if (*chroma_format_idc == 3 && !r.bit()) return std::nullopt;  // separate_colour_plane_flag
    if (!r.ue() || !r.ue() || !r.bit()) return std::nullopt;       // bit depths, qpprime_y_zero_transform_bypass_flag
    auto matrix = r.bit();
    if (!matrix) return std::nullopt;
    if (*matrix) {
      const unsigned listen = *chroma_format_idc != 3 ? 8 : 12;
      for (unsigned i = 0; i < listen; ++i) {
        auto vorhanden = r.bit();
        if (!vorhanden) return std::nullopt;
        // The first six lists are 4x4 with 16 entries, the others 8x8 with 64.
        if (*vorhanden && !r.ueberspringe_skalierungsliste(i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  if (!r.ue()) return std::nullopt;  // log2_max_frame_num_minus4
  auto poc_typ = r.ue();
  if (!poc_typ) return std::nullopt;
  if (*poc_typ == 0) {
    if (!r.ue()) return std::nullopt;
  } else if (*poc_typ == 1) {
    if (!r.bit() || !r.se() || !r.se()) return std::nullopt;
    auto zyklus = r.ue();
    if (!zyklus || *zyklus > 255) return std::nullopt;
    for (uint32_t i = 0; i < *zyklus; ++i)
      if (!r.se()) return std::nullopt;
  }
  SpsLage lage;
  auto ref = r.ue();
  if (!ref) return std::nullopt;
  lage.max_num_ref_frames = *ref;
  if (!r.bit() || !r.ue() || !r.ue()) return std::nullopt;  // gaps flag, width and height in macroblocks
  auto nur_frames = r.bit();
  // A stream that is not frames only has one more flag here, which must be consumed.
  if (!nur_frames || (!*nur_frames && !r.bit())) return std::nullopt;
  if (!r.bit()) return std::nullopt;  // direct_8x8_inference_flag
  auto beschnitt = r.bit();
  if (!beschnitt) return std::nullopt;
  if (*beschnitt && (!r.ue() || !r.ue() || !r.ue() || !r.ue())) return std::nullopt;
  // Taken before the flag is read, so that a copy up to here leaves the flag out and the writer
  // can set its own.
  lage.vui_flag_bit = r.position();
  auto vui = r.bit();
  if (!vui) return std::nullopt;
  lage.vui = *vui;
  if (!lage.vui) return lage;

  auto aspekt = r.bit();
  if (!aspekt) return std::nullopt;
  if (*aspekt) {
    auto idc = r.bits(8);
    // The value 255 announces an explicit ratio of two 16-bit numbers.
    if (!idc || (*idc == 255 && !r.ueberspringe(32))) return std::nullopt;
  }
  auto overscan = r.bit();
  if (!overscan || (*overscan && !r.bit())) return std::nullopt;
  auto signal = r.bit();
  if (!signal) return std::nullopt;
  if (*signal) {
    if (!r.ueberspringe(4)) return std::nullopt;  // video_format, video_full_range_flag
    auto farbe = r.bit();
    if (!farbe || (*farbe && !r.ueberspringe(24))) return std::nullopt;
  }
  auto chroma_ort = r.bit();
  if (!chroma_ort || (*chroma_ort && (!r.ue() || !r.ue()))) return std::nullopt;
  auto zeit = r.bit();
  // Two 32-bit timing values and one flag make 65 bits.
  if (!zeit || (*zeit && !r.ueberspringe(65))) return std::nullopt;
  auto nal_hrd = r.bit();
  if (!nal_hrd || (*nal_hrd && !ueberspringe_hrd(r))) return std::nullopt;
  auto vcl_hrd = r.bit();
  if (!vcl_hrd || (*vcl_hrd && !ueberspringe_hrd(r))) return std::nullopt;
  if ((*nal_hrd || *vcl_hrd) && !r.bit()) return std::nullopt;  // low_delay_hrd_flag
  if (!r.bit()) return std::nullopt;                            // pic_struct_present_flag
  lage.vui_ende_bit = r.position();
  return lage;
}

}  // namespace h264_bits

std::vector<std::vector<uint8_t>> zerlege_annexb(std::span<const uint8_t> bytes) {
  std::vector<std::vector<uint8_t>> nalus;
  if (bytes.size() <= 2) return nalus;
  // Offsets just behind each 00 00 01; a 4-byte code is the 3-byte one after its first zero.
  std::vector<size_t> anfaenge;
  for (size_t i = 0; i + 3 <= bytes.size();) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      anfaenge.push_back(i + 3);
      // Skipping the whole code is enough, as no other start code can overlap it.
      i += 3;
    } else {
      ++i;
    }
  }
  for (size_t k = 0; k < anfaenge.size(); ++k) {
    const size_t von = anfaenge[k];
    size_t bis = bytes.size();
    if (k + 1 < anfaenge.size()) {
      // Steps back over the next 3-byte code. In 00 00 00 01 67 00 00 01 68 the starts are 4 and
      // 8, so the first unit ends at 5 and holds just 67.
      bis = anfaenge[k + 1] - 3;
      while (bis > von && bytes[bis - 1] == 0) --bis;  // trailing zeros and a 4-byte code's first byte
    }
    if (bis > von) nalus.emplace_back(bytes.begin() + von, bytes.begin() + bis);
  }
  return nalus;
}

std::vector<uint8_t> verbinde_annexb(const std::vector<std::vector<uint8_t>>& nalus) {
  size_t groesse = 0;
  for (auto& n : nalus) groesse += 4 + n.size();
  std::vector<uint8_t> bytes;
  bytes.reserve(groesse);
  for (auto& n : nalus) {
    bytes.insert(bytes.end(), {0, 0, 0, 1});
    bytes.insert(bytes.end(), n.begin(), n.end());
  }
  return bytes;
}

// Takes one SPS unit with its header byte and without a start code, and returns it in the same
// form.
std::optional<std::vector<uint8_t>> schreibe_sps_um(std::span<const uint8_t> sps) {
  using namespace h264_bits;
  if (sps.empty()) return std::nullopt;
  const auto rbsp = entferne_emulation(sps);
  if (rbsp.size() < 4) return std::nullopt;
  const auto lage = lies_sps(rbsp);
  if (!lage) return std::nullopt;
  Bitschreiber w;
  if (lage->vui) {
    // Whatever followed this position, including an existing restriction block, is replaced by the
    // fields below.
    w.kopiere(rbsp, 0, lage->vui_ende_bit);
  } else {
    w.kopiere(rbsp, 0, lage->vui_flag_bit);
    // Announces a VUI whose eight leading flags are all zero, so none of their optional fields
    // follow.
    w.bit(1);
    w.bits(0, 8);  // aspect ratio, overscan, signal type, chroma location, timing, both HRDs, pic_struct
  }
  w.bit(1);  // bitstream_restriction_flag
  w.bit(1);  // motion_vectors_over_pic_boundaries_flag
  w.ue(0);   // max_bytes_per_pic_denom
  w.ue(0);   // max_bits_per_mb_denom
  w.ue(16);  // log2_max_mv_length_horizontal
  w.ue(16);  // log2_max_mv_length_vertical
  w.ue(0);   // max_num_reorder_frames: output each picture as soon as it is decoded
  // The buffer must hold at least all reference frames.
  w.ue(std::max<uint32_t>(lage->max_num_ref_frames, 1));  // max_dec_frame_buffering
  w.schliesse_ab();
  // Escaping comes last, since the new bits can shift or create zero runs.
  return fuege_emulation_ein(w.bytes());
}

}  // namespace kivra_core
