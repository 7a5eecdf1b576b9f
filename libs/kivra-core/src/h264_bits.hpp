#pragma once
// Bit-level reading and writing of H.264 RBSPs, and the parse of a sequence parameter set up to
// the place the rewrite needs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kivra_core::h264_bits {

class Bitleser {
 public:
  explicit Bitleser(std::span<const uint8_t> daten, size_t start_bit = 0) : daten_(daten), pos_(start_bit) {}
  std::optional<uint32_t> bit();
  std::optional<uint32_t> bits(unsigned n);  // n ≤ 32
  bool ueberspringe(size_t n);
  std::optional<uint32_t> ue();  // fails with 32 or more leading zeros
  std::optional<int32_t> se();
  bool ueberspringe_skalierungsliste(unsigned groesse);
  size_t position() const { return pos_; }

 private:
  std::span<const uint8_t> daten_;
  size_t pos_;
};

class Bitschreiber {
 public:
  void bit(uint32_t b);
  void bits(uint32_t wert, unsigned n);
  void ue(uint32_t wert);
  void kopiere(std::span<const uint8_t> quelle, size_t von_bit, size_t bis_bit);
  // Stop bit and zero bits to the byte boundary.
  void schliesse_ab();
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

std::vector<uint8_t> entferne_emulation(std::span<const uint8_t> nalu);
std::vector<uint8_t> fuege_emulation_ein(std::span<const uint8_t> rbsp);

struct SpsLage {
  uint32_t max_num_ref_frames = 0;
  size_t vui_flag_bit = 0;  // position of vui_parameters_present_flag
  bool vui = false;
  size_t vui_ende_bit = 0;  // behind pic_struct_present_flag, when vui
};

// Parses an RBSP (header byte included) by the SPS and VUI syntax; nothing when it is cut off
// or malformed.
std::optional<SpsLage> lies_sps(std::span<const uint8_t> rbsp);

}  // namespace kivra_core::h264_bits
