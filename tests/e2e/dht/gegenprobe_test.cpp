// A record published by our DHT node, read by bittorrent-dht (node.js) with its own signature check:
// the records follow BEP 44, not merely what libtorrent accepts.

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_p2p/dht.hpp>

namespace kivra_p2p {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using Uhr = std::chrono::steady_clock;

const std::filesystem::path ordner = KIVRA_DHT_GEGENPROBE;

// Runs the command through the shell and returns everything it wrote to standard output. The exit
// status is dropped and a failed popen gives an empty string, so a caller can judge success only
// by the text.
std::string fuehre_aus(const std::string& befehl) {
  std::string aus;
  FILE* p = popen(befehl.c_str(), "r");
  if (!p) return aus;
  std::array<char, 4096> puffer;
  size_t n;
  while ((n = fread(puffer.data(), 1, puffer.size(), p)) > 0) aus.append(puffer.data(), n);
  pclose(p);
  return aus;
}

// Splits at the last colon because an IPv6 address has colons of its own: "[2001:db8::7]:4001"
// gives "[2001:db8::7]" and 4001. The brackets must go before make_address, which takes the bare
// address.
udp::endpoint endpunkt(const std::string& text) {
  auto i = text.rfind(':');
  auto ip = text.substr(0, i);
  if (ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  return udp::endpoint(make_address(ip), static_cast<uint16_t>(std::stoi(text.substr(i + 1))));
}

TEST(DhtGegenprobe, bittorrent_dht_liest_den_eintrag) {
  if (std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node fehlt: Gegenprobe mit bittorrent-dht übersprungen";
  if (!std::filesystem::exists(ordner / "node_modules" / "bittorrent-dht") ||
      !std::filesystem::exists(ordner / "node_modules" / "@noble" / "ed25519"))
    GTEST_SKIP() << "node_modules fehlen in " << ordner.string()
                 << " (scripts/install-deps führt npm ci aus): Gegenprobe übersprungen";

  // Has to be in place before the record is published, since the sequence number is read from its
  // entries further down.
  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  std::vector<std::shared_ptr<Dht>> schwarm;
  for (int i = 0; i < 8; ++i) {
    auto d = Dht::starte({}, "127.0.0.1");
    ASSERT_TRUE(d) << fmt::format("{:#}", d.error());
    schwarm.push_back(*d);
  }
  // Introduces every node to the other seven by loopback port.
  for (auto& a : schwarm)
    for (auto& b : schwarm)
      if (a != b) a->fuege_knoten_hinzu(udp::endpoint(make_address("127.0.0.1"), b->port()));

  auto schluessel = Schluesselpaar::neu();
  // One IPv4 and one IPv6 address, so both forms make the round trip.
  Knotenadresse adresse{
      schluessel.oeffentlich,
      "http://127.0.0.1:3340/",
      {udp::endpoint(make_address("127.0.0.1"), 4000), udp::endpoint(make_address("2001:db8::7"), 4001)}};
  schwarm[0]->veroeffentliche(schluessel, adresse);
  std::optional<int64_t> seq;
  // Polls every 10 ms for up to 20 s; the id check keeps out entries for other keys.
  for (auto ende = Uhr::now() + 20s; !seq && Uhr::now() < ende; std::this_thread::sleep_for(10ms))
    for (auto& e : mitschnitt.suche("kivra_p2p::dht", "DHT-Eintrag veröffentlicht"))
      if (*e.feld("id") == als_hex(schluessel.oeffentlich)) seq = std::stoll(*e.feld("seq"));
  ASSERT_TRUE(seq) << "der Eintrag wurde nicht veröffentlicht";

  std::string knoten;
  // Starts at 1: the publishing node is not among the entry points handed to the reader.
  for (size_t i = 1; i < schwarm.size(); ++i)
    knoten += fmt::format("{}127.0.0.1:{}", i > 1 ? "," : "", schwarm[i]->port());
  auto zeile = fuehre_aus(fmt::format("node {} {} kivra1 {} 20000", (ordner / "lies_eintrag.mjs").string(),
                                      als_hex(schluessel.oeffentlich), knoten));
  // With exceptions off, empty or broken output becomes a discarded value, which the next check
  // reports along with the raw text.
  auto json = nlohmann::json::parse(zeile, nullptr, false);
  ASSERT_TRUE(json.is_object()) << zeile;
  ASSERT_FALSE(json.contains("fehler")) << zeile;
  EXPECT_EQ(json["seq"].get<int64_t>(), *seq);
  EXPECT_EQ(json["version"].get<int>(), 1);
  EXPECT_EQ(json["relay"].get<std::string>(), "http://127.0.0.1:3340/");
  std::vector<udp::endpoint> gelesen;
  for (auto& a : json["adressen"]) gelesen.push_back(endpunkt(a.get<std::string>()));
  // Compares count and order too, not just membership.
  EXPECT_EQ(gelesen, adresse.direkt);
  EXPECT_GE(json["geprueft"].get<int>(), 1) << "die Signatur wurde nicht selbst geprüft";
}

}  // namespace
}  // namespace kivra_p2p
