/*
 * Checks the splitting and joining of Annex-B streams and the rewriting of H.264 sequence
 * parameter sets (SPS), which must announce that no pictures are reordered. Small sets are built
 * bit by bit with `Bitschreiber` and compared byte for byte with the rewritten result. Then x264
 * encodes real streams, their SPS are rewritten or stripped of VUI, and libavcodec must decode the
 * same pixels, without delay where the restriction is present. Last come damaged and random
 * inputs, which may yield nothing but must not yield an unreadable set.
 */
#include <kivra_core/h264.hpp>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

#include "h264_bits.hpp"

namespace kivra_core {
namespace {

using Bytes = std::vector<uint8_t>;
using h264_bits::Bitschreiber;

TEST(Annexb, zerlegen) {
  struct Fall {
    Bytes ein;
    std::vector<Bytes> aus;
  };
  // Start codes of three and four bytes both count, zeros in front of a start code belong to no
  // unit, and an empty unit between two start codes is dropped. Callers may therefore read the
  // first byte of each unit unchecked.
  const std::vector<Fall> faelle = {
      {{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
      {{0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}, {{0x65}, {0x41}}},
      {{0, 0, 1, 0, 0, 0, 1, 0x41}, {{0x41}}},
      {{1, 2, 3}, {}},
      {{0, 0, 1}, {}},
      {{0, 0}, {}},
      {{0, 0, 1, 0x41, 0}, {{0x41, 0}}},                                  // trailing zero of the last unit stays
      {{9, 9, 0, 0, 1, 0x41, 0, 0, 0, 0, 0, 1, 0x42}, {{0x41}, {0x42}}},  // junk before, zeros between
      {{0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},                               // nothing behind the last start code
      {{0, 0, 1, 0x41, 0, 0, 3, 1}, {{0x41, 0, 0, 3, 1}}},                // escaped bytes are not a start code
  };
  for (auto& f : faelle) EXPECT_EQ(zerlege_annexb(f.ein), f.aus);
}

// Joining writes the four-byte start code before every unit, whatever form the units had
// originally.
TEST(Annexb, verbinden) {
  EXPECT_EQ(verbinde_annexb({{0x67, 0xAA}, {0x68, 0xBB}}), (Bytes{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB}));
  EXPECT_TRUE(verbinde_annexb({}).empty());
}

TEST(Sps, emulationsschutz) {
  // A 3 goes in wherever two zeros would be followed by a byte of 3 or less, and the count of
  // zeros restarts after it. The five zeros in the middle thus become 0 0 3 0 0 3 0, and the 4
  // after a single zero needs nothing.
  EXPECT_EQ(h264_bits::fuege_emulation_ein(Bytes{0, 0, 1, 0, 0, 0, 0, 0, 4}),
            (Bytes{0, 0, 3, 1, 0, 0, 3, 0, 0, 3, 0, 4}));
  EXPECT_EQ(h264_bits::entferne_emulation(Bytes{0, 0, 3, 1, 0, 0, 3, 0, 0, 3, 0, 4}),
            (Bytes{0, 0, 1, 0, 0, 0, 0, 0, 4}));
}

// A Baseline SPS of 320 × 240 written field by field; `vui` appends VUI bits before the stop bit.
Bytes baseline_sps(uint32_t ref, void (*vui)(Bitschreiber&) = nullptr) {
  Bitschreiber w;
  // The NAL header 0x67 carries type 7, an SPS; profile 66 (Baseline), the constraint flags and
  // level 30 (3.0) follow.
  w.bits(0x67, 8);
  w.bits(66, 8);
  w.bits(0, 8);
  w.bits(30, 8);
  w.ue(0);  // sps id
  w.ue(0);  // log2_max_frame_num_minus4
  // Type 2 has no further fields, so the number of reference frames comes directly after it.
  w.ue(2);  // pic_order_cnt_type
  w.ue(ref);
  w.bit(0);  // gaps
  // Sizes are stored in macroblocks minus one: (19 + 1) × 16 = 320 and (14 + 1) × 16 = 240.
  w.ue(19);
  w.ue(14);
  w.bit(1);  // frame_mbs_only
  w.bit(1);  // direct_8x8
  w.bit(0);  // cropping
  w.bit(vui != nullptr);
  if (vui) vui(w);
  w.schliesse_ab();
  // Escaping comes last because it works on finished bytes; the field writes above know nothing of
  // forbidden zero runs.
  return h264_bits::fuege_emulation_ein(w.bytes());
}

// What the rewrite must append behind the copied bits.
void einschraenkung(Bitschreiber& w, uint32_t reorder, uint32_t puffer) {
  // The order is that of the standard: restriction flag, vectors over picture edges, the two size
  // denominators, the two vector length limits, then reorder depth and buffer size. A reorder
  // depth of 0 is what lets a decoder release each picture at once.
  w.bit(1);
  w.bit(1);
  w.ue(0);
  w.ue(0);
  w.ue(16);
  w.ue(16);
  w.ue(reorder);
  w.ue(puffer);
}

TEST(Sps, ohne_vui_bekommt_vui_mit_einschraenkung) {
  for (uint32_t ref : {0u, 1u, 4u}) {
    auto neu = schreibe_sps_um(baseline_sps(ref));
    ASSERT_TRUE(neu) << ref;
    // `baseline_sps` takes a plain function pointer, and only a lambda without captures converts
    // to one. A static variable can be used inside it without capturing.
    static uint32_t r;
    r = ref;
    auto erwartet = baseline_sps(ref, [](Bitschreiber& w) {
      // Eight zero bits switch off every optional VUI part before the restriction. The buffer size
      // follows the reference count but is at least 1, so ref 0 expects 1.
      w.bits(0, 8);
      einschraenkung(w, 0, std::max(r, 1u));
    });
    EXPECT_EQ(*neu, erwartet) << ref;
  }
}

TEST(Sps, vorhandene_vui_bleibt_und_einschraenkung_wird_ersetzt) {
  // Timing info and an existing restriction with two reorder frames.
  auto zeit = [](Bitschreiber& w) {
    w.bits(0, 4);  // aspect, overscan, signal type, chroma location
    w.bit(1);
    // 1001 units per tick at a time scale of 60000 mean 60000 / (2 × 1001) = 29.97 frames per
    // second. These bits must survive the rewrite unchanged.
    w.bits(1001, 32);
    w.bits(60000, 32);
    w.bit(1);
    w.bits(0, 3);  // both HRDs, pic_struct
  };
  auto mit_alter = [](Bitschreiber& w) {
    w.bits(0, 4);
    w.bit(1);
    w.bits(1001, 32);
    w.bits(60000, 32);
    w.bit(1);
    w.bits(0, 3);
    einschraenkung(w, 2, 3);
  };
  auto zeit_neu = [](Bitschreiber& w) {
    w.bits(0, 4);
    w.bit(1);
    w.bits(1001, 32);
    w.bits(60000, 32);
    w.bit(1);
    w.bits(0, 3);
    einschraenkung(w, 0, 3);
  };
  // Both inputs must end in the same bytes: a missing restriction is added, an old one with
  // reorder depth 2 is replaced by depth 0, and the buffer size stays 3.
  EXPECT_EQ(schreibe_sps_um(baseline_sps(3, zeit)), baseline_sps(3, zeit_neu));
  EXPECT_EQ(schreibe_sps_um(baseline_sps(3, mit_alter)), baseline_sps(3, zeit_neu));
}

TEST(Sps, unlesbares_ergibt_nichts) {
  EXPECT_FALSE(schreibe_sps_um(Bytes{}));
  EXPECT_FALSE(schreibe_sps_um(Bytes{0x67, 66, 0}));
  EXPECT_FALSE(schreibe_sps_um(Bytes{0x67, 66, 0, 30}));  // ends before the sps id
  // Cut off inside the VUI (the timing fields).
  auto voll = baseline_sps(1, [](Bitschreiber& w) {
    w.bits(0, 4);
    w.bit(1);
    w.bits(1001, 32);
    w.bits(60000, 32);
    w.bit(1);
    w.bits(0, 3);
  });
  // Every prefix from the four header bytes up to three bytes short of the full set must be
  // refused, wherever the cut falls.
  for (size_t n = 4; n + 2 < voll.size(); ++n) EXPECT_FALSE(schreibe_sps_um(std::span(voll).first(n))) << n;
  // 32 leading zeros in a ue(v), and an HRD with 32 CPBs.
  EXPECT_FALSE(schreibe_sps_um(Bytes{0x67, 66, 0, 30, 0, 0, 0, 0, 0x80, 0x80}));
  auto hrd = baseline_sps(1, [](Bitschreiber& w) {
    w.bits(0, 5);
    w.bit(1);  // nal_hrd
    // The standard allows 31 at most here, so the count must be refused before it is used to walk
    // over the buffer entries.
    w.ue(32);  // cpb_cnt_minus1
    w.bits(0, 64);
  });
  EXPECT_FALSE(schreibe_sps_um(hrd));
}

// ---- Real encoder output, checked with a real decoder ----

constexpr int kBreite = 66, kHoehe = 50, kBilder = 12;  // not a multiple of 16: cropping

// Each variant puts other fields in front of the VUI or inside it: `cqm` adds scaling matrices to
// the SPS and `hrd` adds buffer parameters to the VUI, both of which the parser has to step over
// correctly.
struct Variante {
  const char* name;
  const char* profil;
  const char* preset;
  bool cqm = false;
  bool hrd = false;
};

// One Annex-B access unit per picture.
std::vector<Bytes> kodiere(const Variante& v) {
  x264_param_t p;
  EXPECT_EQ(x264_param_default_preset(&p, v.preset, "zerolatency"), 0);
  p.i_width = kBreite;
  p.i_height = kHoehe;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = 30;
  p.i_fps_den = 1;
  // A keyframe at least every 5 pictures, together with repeated headers, puts an SPS before
  // pictures 0, 5 and 10 of the 12.
  p.i_keyint_max = 5;
  p.i_threads = 1;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.i_log_level = X264_LOG_NONE;
  if (v.cqm) p.i_cqm_preset = X264_CQM_JVT;
  if (v.hrd) {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = 300;
    p.rc.i_vbv_max_bitrate = 300;
    p.rc.i_vbv_buffer_size = 300;
    p.i_nal_hrd = X264_NAL_HRD_CBR;
  }
  // The profile is applied after the other settings because it switches off what the profile does
  // not permit.
  EXPECT_EQ(x264_param_apply_profile(&p, v.profil), 0);
  x264_t* enc = x264_encoder_open(&p);
  EXPECT_NE(enc, nullptr);
  x264_picture_t bild;
  x264_picture_alloc(&bild, X264_CSP_I420, kBreite, kHoehe);
  std::vector<Bytes> einheiten;
  auto nimm = [&](x264_nal_t* nals, int n, int groesse) {
    // x264 lays the payloads of one call back to back in memory, so the first pointer and the
    // total size cover the whole access unit.
    if (groesse > 0) einheiten.emplace_back(nals[0].p_payload, nals[0].p_payload + groesse);
    (void)n;
  };
  for (int i = 0; i < kBilder; ++i) {
    // The gradient shifts with each picture, so pictures that are lost, repeated or swapped differ
    // in their pixels.
    for (int y = 0; y < kHoehe; ++y)
      for (int x = 0; x < kBreite; ++x)
        bild.img.plane[0][y * bild.img.i_stride[0] + x] = uint8_t(x * 3 + y * 2 + i * 7);
    for (int k = 1; k < 3; ++k)
      for (int y = 0; y < kHoehe / 2; ++y)
        for (int x = 0; x < kBreite / 2; ++x)
          bild.img.plane[k][y * bild.img.i_stride[k] + x] = uint8_t(128 + k * x - y + i);
    bild.i_pts = i;
    x264_nal_t* nals;
    int n;
    x264_picture_t aus;
    nimm(nals, n, x264_encoder_encode(enc, &nals, &n, &bild, &aus));
  }
  while (x264_encoder_delayed_frames(enc) > 0) {
    x264_nal_t* nals;
    int n;
    x264_picture_t aus;
    nimm(nals, n, x264_encoder_encode(enc, &nals, &n, nullptr, &aus));
  }
  x264_picture_clean(&bild);
  x264_encoder_close(enc);
  return einheiten;
}

// Replaces every SPS of the stream.
template <class F>
std::vector<Bytes> ersetze_sps(const std::vector<Bytes>& strom, F f) {
  std::vector<Bytes> neu;
  for (auto& e : strom) {
    // Splitting and joining may change the length of start codes but not the units, so whatever is
    // not an SPS passes through unchanged.
    auto nalus = zerlege_annexb(e);
    for (auto& n : nalus)
      if ((n[0] & 0x1F) == 7) n = f(n);
    neu.push_back(verbinde_annexb(nalus));
  }
  return neu;
}

Bytes ohne_vui(const Bytes& sps) {
  auto rbsp = h264_bits::entferne_emulation(sps);
  auto lage = h264_bits::lies_sps(rbsp);
  EXPECT_TRUE(lage && lage->vui);
  Bitschreiber w;
  // Copies everything before the VUI flag bit, writes the flag as 0 and closes the set again. This
  // works on unescaped bytes, since bit positions would be off with the inserted 3s still present.
  w.kopiere(rbsp, 0, lage->vui_flag_bit);
  w.bit(0);
  w.schliesse_ab();
  return h264_bits::fuege_emulation_ein(w.bytes());
}

struct Dekodiert {
  std::vector<Bytes> bilder;  // Y, U and V of each picture, cropped
  int sofort = 0;             // pictures out before the next unit went in
  int fehler = 0;
};

Dekodiert dekodiere(const std::vector<Bytes>& strom) {
  Dekodiert d;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // Frame threading would hold pictures back by itself and spoil the count in `sofort`.
  ctx->thread_count = 1;
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  // Takes out all pictures that are ready. Rows are copied one by one because `linesize` may
  // exceed the width, and chroma sizes round up: 66 × 50 gives planes of 33 × 25.
  auto hole = [&](bool zaehlen) {
    while (avcodec_receive_frame(ctx, f) == 0) {
      Bytes b;
      for (int k = 0; k < 3; ++k) {
        const int w = k ? (f->width + 1) / 2 : f->width, h = k ? (f->height + 1) / 2 : f->height;
        for (int y = 0; y < h; ++y)
          b.insert(b.end(), f->data[k] + y * f->linesize[k], f->data[k] + y * f->linesize[k] + w);
      }
      EXPECT_EQ(f->width, kBreite);
      EXPECT_EQ(f->height, kHoehe);
      d.bilder.push_back(std::move(b));
      if (zaehlen) ++d.sofort;
    }
  };
  for (auto& e : strom) {
    av_new_packet(pkt, int(e.size()));
    std::memcpy(pkt->data, e.data(), e.size());
    if (avcodec_send_packet(ctx, pkt) < 0) ++d.fehler;
    av_packet_unref(pkt);
    hole(true);
  }
  // A null packet starts draining: pictures the decoder still holds come out now and are kept, but
  // do not count as immediate.
  avcodec_send_packet(ctx, nullptr);
  hole(false);
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return d;
}

TEST(Sps, echte_strom_dekodieren_gleich_und_ohne_verzug) {
  const Variante varianten[] = {
      {"baseline", "baseline", "ultrafast"},
      {"main", "main", "fast"},
      {"high", "high", "medium"},
      {"high_cqm", "high", "medium", true},
      {"main_hrd", "main", "fast", false, true},
  };
  for (auto& v : varianten) {
    SCOPED_TRACE(v.name);
    const auto strom = kodiere(v);
    ASSERT_EQ(strom.size(), size_t(kBilder));
    const auto original = dekodiere(strom);
    ASSERT_EQ(original.bilder.size(), size_t(kBilder));
    ASSERT_EQ(original.fehler, 0);
    int sps_zahl = 0;
    auto umgeschrieben = ersetze_sps(strom, [&](const Bytes& sps) {
      ++sps_zahl;
      auto neu = schreibe_sps_um(sps);
      EXPECT_TRUE(neu);
      if (!neu) return sps;
      // The rewrite must be stable, so that a set passing through it twice is not extended a
      // second time.
      EXPECT_EQ(schreibe_sps_um(*neu), neu);  // a second pass changes nothing
      return *neu;
    });
    EXPECT_GE(sps_zahl, 3);
    auto nackt = ersetze_sps(strom, ohne_vui);
    // A refused set becomes an empty unit, which leaves the stream without its SPS, so the
    // comparison of decoded pictures fails.
    auto nackt_umgeschrieben =
        ersetze_sps(nackt, [](const Bytes& sps) { return schreibe_sps_um(sps).value_or(Bytes{}); });
    for (auto* s : {&umgeschrieben, &nackt, &nackt_umgeschrieben}) {
      auto d = dekodiere(*s);
      EXPECT_EQ(d.fehler, 0);
      EXPECT_EQ(d.bilder, original.bilder);
      // The stream without VUI says nothing about reordering, so the decoder may hold pictures
      // back; its pixels must match, but its delay is not checked.
      if (s != &nackt) {
        EXPECT_EQ(d.sofort, kBilder);  // no reordering: every picture comes out at once
      }
    }
  }
}

// Parameter sets come from peers: damaged ones must give nothing or a set that parses again,
// never a read outside the input.
TEST(Sps, beschaedigte_eingaben) {
  const Bytes echt{
      0x67, 0x64, 0x00, 0x28, 0xAC, 0xB2, 0x00, 0xF0, 0x04, 0x4F, 0xCB, 0x80, 0x88, 0x00,
      0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0xE4, 0x78, 0xC1, 0x92, 0x40};  // x264 High, --cqm jvt
  ASSERT_TRUE(schreibe_sps_um(echt));
  std::mt19937 z(5);
  int gelesen = 0;
  for (int runde = 0; runde < 20'000; ++runde) {
    Bytes b = echt;
    // Flips one to four random bits; a quarter of the inputs are then also cut to a random shorter
    // length, possibly to nothing.
    for (int k = int(z() % 4); k >= 0; --k) b[z() % b.size()] ^= uint8_t(1u << (z() % 8));
    if (z() % 4 == 0) b.resize(z() % b.size());
    auto neu = schreibe_sps_um(b);
    if (!neu) continue;
    ++gelesen;
    // Whatever the rewrite accepts must itself be readable, even when the damaged fields hold odd
    // values.
    ASSERT_TRUE(h264_bits::lies_sps(h264_bits::entferne_emulation(*neu)));
    for (auto& n : zerlege_annexb(verbinde_annexb({*neu}))) ASSERT_EQ(n, *neu);  // no start code inside
  }
  // Guards against an empty test: if nearly all damaged sets were refused, the checks in the loop
  // would hardly run.
  EXPECT_GT(gelesen, 1'000);
  for (int runde = 0; runde < 2'000; ++runde) {
    Bytes b(z() % 64);
    // At least about two thirds of the bytes are zero, so long zero runs, the hard case for
    // finding start codes, come up often.
    for (auto& x : b) x = uint8_t(z() % 3 == 0 ? z() : 0);
    for (auto& n : zerlege_annexb(b)) ASSERT_FALSE(n.empty());
  }
}

}  // namespace
}  // namespace kivra_core
