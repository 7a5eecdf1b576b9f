/*
 * Sets up an Opus encoder and turns 20 ms frames into packets. The encoder keeps state between
 * frames, so the frames of one stream must go through the same Tonkodierer in order.
 */
#include <kivra_ton/tonkodierer.hpp>

#include <opus.h>

#include <fmt/format.h>

#include <kivra_ton/rahmenpuffer.hpp>

namespace kivra_ton {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::Fehler;

namespace {
constexpr int kBitrate = 32'000;
constexpr int kVerlustProzent = 5;
constexpr int kPaketMax = 1'000;  // what a Tonpaket may carry

Fehler opus_fehler(int code, std::string kontext) {
  return Fehler(opus_strerror(code)).mit_kontext(std::move(kontext));
}
}  // namespace

// Owns the encoder and frees it on every path, including the early returns during setup.
struct Tonkodierer::Kern {
  OpusEncoder* enc = nullptr;
  ~Kern() {
    if (enc) opus_encoder_destroy(enc);
  }
};

Tonkodierer::Tonkodierer(std::unique_ptr<Kern> kern) : kern_(std::move(kern)) {}
Tonkodierer::Tonkodierer(Tonkodierer&&) noexcept = default;
Tonkodierer& Tonkodierer::operator=(Tonkodierer&&) noexcept = default;
// Defaulted here rather than in the header because deleting a Kern needs its full definition.
Tonkodierer::~Tonkodierer() = default;

Ergebnis<Tonkodierer> erzeuge_tonkodierer() {
  auto kern = std::make_unique<Tonkodierer::Kern>();
  int fehler = OPUS_OK;
  kern->enc = opus_encoder_create(48'000, 1, OPUS_APPLICATION_VOIP, &fehler);
  if (fehler != OPUS_OK || !kern->enc) {
    kern->enc = nullptr;
    return std::unexpected(opus_fehler(fehler, "Opus-Kodierer lässt sich nicht anlegen"));
  }
  if (int e = opus_encoder_ctl(kern->enc, OPUS_SET_BITRATE(kBitrate)); e != OPUS_OK)
    return std::unexpected(opus_fehler(e, "Opus: Bitrate lässt sich nicht setzen"));
  if (int e = opus_encoder_ctl(kern->enc, OPUS_SET_INBAND_FEC(1)); e != OPUS_OK)
    return std::unexpected(opus_fehler(e, "Opus: Fehlerkorrektur lässt sich nicht einschalten"));
  // Belongs with the FEC switch above: libopus spends bits on in-band FEC only when it expects
  // some loss.
  if (int e = opus_encoder_ctl(kern->enc, OPUS_SET_PACKET_LOSS_PERC(kVerlustProzent)); e != OPUS_OK)
    return std::unexpected(opus_fehler(e, "Opus: erwarteter Verlust lässt sich nicht setzen"));
  return Tonkodierer(std::move(kern));
}

Ergebnis<std::vector<uint8_t>> kodiere_tonrahmen(Tonkodierer& kodierer, std::span<const float> samples) {
  // The encoder reads 960 floats from the pointer without knowing the span's length, so a shorter
  // span would be read past its end.
  if (samples.size() != rahmen_werte)
    return kivra_laufzeit::fehler(fmt::format("Opus: {} Werte statt {} (20 ms)", samples.size(), rahmen_werte));
  std::vector<uint8_t> paket(kPaketMax);
  // Needs a kodierer that has not been moved from, since moving leaves kern_ null.
  const int n = opus_encode_float(kodierer.kern_->enc, samples.data(), int(rahmen_werte), paket.data(), kPaketMax);
  if (n < 0) return std::unexpected(opus_fehler(n, "Opus: Kodieren fehlgeschlagen"));
  // On success n is the number of bytes written, so the 1,000-byte buffer shrinks to the packet.
  paket.resize(size_t(n));
  return paket;
}

}  // namespace kivra_ton
