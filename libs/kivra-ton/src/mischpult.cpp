#include <kivra_ton/mischpult.hpp>

#include <array>
#include <cmath>

#include <opus.h>

#include <fmt/format.h>

namespace kivra_ton {

namespace {
// Opus frames are at most 120 ms; decoding into this much lets a longer packet be told apart
// from a broken one.
constexpr int kGroessterRahmen = 5'760;
}  // namespace

float begrenze(float s) {
  const float betrag = std::fabs(s);
  if (betrag <= 0.8f) return s;
  return std::copysign(0.8f + 0.2f * std::tanh((betrag - 0.8f) / 0.2f), s);
}

struct Mischpult::Sprecher {
  kivra_core::Jitterpuffer puffer;
  OpusDecoder* tondekoder = nullptr;
  ~Sprecher() {
    if (tondekoder) opus_decoder_destroy(tondekoder);
  }
};

Mischpult::Mischpult() = default;
Mischpult::~Mischpult() = default;

void Mischpult::empfange_tonpaket(const kivra_core::Tonpaket& paket) {
  uint64_t ankunft_us;
  {
    std::lock_guard l(beginn_lock_);
    const auto jetzt = std::chrono::steady_clock::now();
    if (!beginn_) beginn_ = jetzt;
    ankunft_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(jetzt - *beginn_).count());
  }
  empfange_tonpaket(paket, ankunft_us);
}

void Mischpult::empfange_tonpaket(const kivra_core::Tonpaket& paket, uint64_t ankunft_us) {
  std::lock_guard l(lock_);
  auto it = sprecher_.find(paket.sender);
  if (it == sprecher_.end()) {
    int fehler = OPUS_OK;
    OpusDecoder* dec = opus_decoder_create(48'000, 1, &fehler);
    if (fehler != OPUS_OK || !dec) return;  // dropped; the sender's next packet tries again
    auto s = std::make_unique<Sprecher>();
    s->tondekoder = dec;
    it = sprecher_.emplace(paket.sender, std::move(s)).first;
  }
  it->second->puffer.lege_paket_ab(paket.folge, paket.daten, ankunft_us);
}

void Mischpult::entferne_sprecher(uint16_t id) {
  std::lock_guard l(lock_);
  sprecher_.erase(id);
}

size_t Mischpult::sprecherzahl() const {
  std::lock_guard l(lock_);
  return sprecher_.size();
}

void Mischpult::mische(std::span<float, rahmen_werte> out) {
  // Summing sender by sender into one accumulator adds in the same order per position as
  // summing the collected frames, without keeping them.
  std::array<float, rahmen_werte> summe;
  summe.fill(-0.0f);
  std::array<float, kGroessterRahmen> rahmen;
  std::lock_guard l(lock_);
  for (auto& [id, s] : sprecher_) {
    auto e = s->puffer.entnimm_paket();
    int n;
    switch (e.art) {
      case kivra_core::Entnahme::Art::Paket:
        n = opus_decode_float(s->tondekoder, e.daten.data(), int(e.daten.size()), rahmen.data(), kGroessterRahmen, 0);
        break;
      case kivra_core::Entnahme::Art::Verloren:
        // Concealment: libopus extrapolates one frame from what it has decoded.
        n = opus_decode_float(s->tondekoder, nullptr, 0, rahmen.data(), int(rahmen_werte), 0);
        break;
      case kivra_core::Entnahme::Art::Warten:
      default:
        rahmen.fill(0.0f);
        n = int(rahmen_werte);
        break;
    }
    // A broken packet, or one of another length ("Opus: Paket mit {} Werten statt 960"),
    // leaves this sender out of this frame.
    if (n != int(rahmen_werte)) continue;
    for (size_t k = 0; k < rahmen_werte; ++k) summe[k] += rahmen[k];
  }
  for (size_t k = 0; k < rahmen_werte; ++k) out[k] = begrenze(summe[k]);
}

}  // namespace kivra_ton
