#include <gtest/gtest.h>

#include <kivra_laufzeit/faden.hpp>

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

using namespace kivra_laufzeit;

namespace {
std::string eigener_name() {
  std::ifstream f("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
  std::string comm;
  std::getline(f, comm);
  return comm;
}
}  // namespace

// Linux refuses a name above 15 bytes and keeps the old one: such a name is cut, not lost.
TEST(Faden, name_steht_in_comm_und_wird_auf_15_bytes_gekuerzt) {
  struct Fall {
    std::string name, erwartet;
  };
  const Fall faelle[] = {
      {"kivra-p2p", "kivra-p2p"}, {"kivra-mikrahmen", "kivra-mikrahmen"}, {"kivra-bildkodierer", "kivra-bildkodie"}};
  for (const auto& f : faelle) {
    std::string gelesen;
    std::thread([&] {
      benenne_faden(f.name);
      gelesen = eigener_name();
    }).join();
    EXPECT_EQ(gelesen, f.erwartet);
  }
}
