/*
 * Checks the byte formats behind a collection: varints, the names blob, and the hash sequence,
 * which starts with the hash of the names blob and goes on with one hash per name, in the same
 * order. The tests build bytes with the baue functions, compare them with layouts worked out by
 * hand and read them back with the lies functions. They share no state, and malformed input has to
 * come back as a failed result.
 */
#include "kivra_blobs/sammlung.hpp"

#include <gtest/gtest.h>

using namespace kivra_blobs;

namespace {
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Varint, grenzen_hin_und_zurueck) {
  for (uint64_t w : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{200}, uint64_t{16383},
                     uint64_t{16384}, UINT64_MAX}) {
    std::vector<uint8_t> v;
    schreibe_varint(v, w);
    auto r = lies_varint(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->wert, w);
    EXPECT_EQ(r->laenge, v.size());
  }
  std::vector<uint8_t> v;
  schreibe_varint(v, 200);
  // The low seven bits go first: 200 = 128 + 72, so 72 with the continuation bit set gives 0xC8,
  // and the remaining 1 follows as 0x01.
  EXPECT_EQ(v, (std::vector<uint8_t>{0xC8, 0x01}));
  schreibe_varint(v = {}, UINT64_MAX);
  EXPECT_EQ(v.size(), 10u);
  // cut off, eleven bytes, more than 64 bits
  EXPECT_FALSE(lies_varint(std::vector<uint8_t>{0x80}));
  EXPECT_FALSE(lies_varint(std::vector<uint8_t>(11, 0x80)));
  // Nine bytes carry 63 bits, which leaves room for a single bit in the tenth; 0x02 there would be
  // bit 64.
  std::vector<uint8_t> zu_gross(9, 0xFF);
  zu_gross.push_back(0x02);
  EXPECT_FALSE(lies_varint(zu_gross));
}

TEST(Sammlung, leerer_ordner_hat_14_und_32_bytes) {
  auto namen = baue_namensblob({});
  // 13 bytes of header plus one byte for the count 0.
  EXPECT_EQ(namen.size(), 14u);
  EXPECT_EQ(namen.back(), 0);
  Hash nh = blake3(namen);
  auto wurzel = baue_hashfolge(std::vector<Hash>{nh});
  EXPECT_EQ(wurzel.size(), 32u);
  auto gelesen = lies_sammlung(*lies_hashfolge(wurzel), namen);
  ASSERT_TRUE(gelesen);
  EXPECT_TRUE(gelesen->empty());
}

TEST(Sammlung, beispiel_mit_zwei_dateien) {
  std::vector<std::string> namen = {"a.txt", "sub/b.txt"};
  auto blob = baue_namensblob(namen);
  // 13 header + 1 count + (1 + 5) + (1 + 9) = 30; each name follows its own length.
  ASSERT_EQ(blob.size(), 30u);
  auto erwartet = bytes("CollectionV0.");
  erwartet.insert(erwartet.end(), {0x02, 0x05, 'a', '.', 't', 'x', 't', 0x09});
  auto rest = bytes("sub/b.txt");
  erwartet.insert(erwartet.end(), rest.begin(), rest.end());
  EXPECT_EQ(blob, erwartet);
  Hash a = blake3(bytes("abc")), b = blake3(bytes("zweite"));
  std::vector<Hash> wurzel = {blake3(blob), a, b};
  EXPECT_EQ(baue_hashfolge(wurzel).size(), 96u);
  auto e = lies_sammlung(wurzel, blob);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Eintraege{{"a.txt", a}, {"sub/b.txt", b}}));
}

TEST(Sammlung, name_von_200_bytes_hat_zwei_byte_laenge) {
  std::vector<std::string> namen = {std::string(200, 'x')};
  auto blob = baue_namensblob(namen);
  // Index 13 holds the count, so the length starts at 14.
  EXPECT_EQ(blob[14], 0xC8);
  EXPECT_EQ(blob[15], 0x01);
  EXPECT_EQ(lies_namensblob(blob).value(), namen);
}

TEST(Sammlung, fehlerfaelle) {
  EXPECT_FALSE(lies_hashfolge(std::vector<uint8_t>(33)));
  EXPECT_TRUE(lies_hashfolge(std::vector<uint8_t>(64)));

  auto ein_name = baue_namensblob(std::vector<std::string>{"a"});
  // Three hashes mean one for the names blob and two links, against a single name.
  std::vector<Hash> drei(3);
  EXPECT_EQ(lies_sammlung(drei, ein_name).error().text(), "names and links length mismatch");
  EXPECT_EQ(lies_sammlung({}, ein_name).error().text(), "empty hash seq");

  struct Fall {
    std::vector<uint8_t> blob;
    const char* warum;
  };
  auto kopf = bytes("CollectionV0.");
  auto mit = [&](std::vector<uint8_t> rest) {
    auto b = kopf;
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  for (auto& f : std::vector<Fall>{{bytes("Collect"), "zu kurz"},
                                   {mit({}), "ohne Anzahl"},
                                   {mit({0x05, 0x01, 'a'}), "Anzahl grösser als der Rest"},
                                   {mit({0x01, 0x09, 'a'}), "Name über das Ende"},
                                   {mit({0x01, 0x02, 0xC3, 0x28}), "kein UTF-8"},
                                   {mit({0x01, 0x80}), "Länge abgeschnitten"}})
    EXPECT_FALSE(lies_namensblob(f.blob)) << f.warum;
}

TEST(Sammlung, fremder_kopf_wird_angenommen) {
  auto blob = baue_namensblob(std::vector<std::string>{"ä/ö.txt"});
  // Exactly the 13 header bytes are replaced, and before hashing, so the root matches the changed
  // blob.
  std::copy_n("SomethingElse", 13, blob.begin());
  std::vector<Hash> wurzel = {blake3(blob), blake3(bytes("x"))};
  auto e = lies_sammlung(wurzel, blob);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->at(0).first, "ä/ö.txt");
}
