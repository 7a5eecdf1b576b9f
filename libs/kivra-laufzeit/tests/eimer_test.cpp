#include <gtest/gtest.h>

#include <kivra_laufzeit/eimer.hpp>

#include <chrono>
#include <map>
#include <string>

using namespace kivra_laufzeit;

// One bucket of 2 a second and a burst of 3 through a sequence of takes: it starts full, refills
// by the time passed and no further than the burst, and a time going back neither adds tokens nor
// lets the time passed be counted twice.
TEST(Markeneimer, fuellt_nach_der_zeit_bis_zum_stoss) {
  const Markenregel regel{2.0, 3.0};
  struct Schritt {
    uint64_t us;
    bool genommen;
    double danach;  // tokens left
    const char* was;
  };
  const Schritt schritte[] = {
      {1'000'000, true, 2, "voll am Anfang"},
      {1'000'000, true, 1, ""},
      {1'000'000, true, 0, "der Stoß ist aufgebraucht"},
      {1'000'000, false, 0, "leer"},
      {1'250'000, false, 0.5, "eine Viertelsekunde: eine halbe Marke"},
      {1'500'000, true, 0, "eine halbe Sekunde: eine ganze"},
      {1'400'000, false, 0, "eine Zeit zurück bringt nichts"},
      {1'750'000, false, 0.5, "und von der spätesten Zeit an gezählt"},
      {61'500'000, true, 2, "lange leer: nicht mehr als der Stoß"},
  };
  auto e = Markeneimer<Mikros>::voll(regel, Mikros(1'000'000));
  for (const auto& s : schritte) {
    SCOPED_TRACE(testing::Message() << s.us << " " << s.was);
    EXPECT_EQ(e.nimm(regel, Mikros(s.us)), s.genommen);
    EXPECT_DOUBLE_EQ(e.fuelle(regel, Mikros(s.us)), s.danach);
  }

  // Any clock's duration: nanoseconds of the steady clock count the same way.
  auto n = Markeneimer<std::chrono::nanoseconds>::voll(regel, std::chrono::seconds(5));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(n.nimm(regel, std::chrono::seconds(5)));
  EXPECT_FALSE(n.nimm(regel, std::chrono::milliseconds(5'250)));
  EXPECT_TRUE(n.nimm(regel, std::chrono::milliseconds(5'500)));

  // A table forgets the buckets that are full again and keeps those still short of tokens.
  std::map<std::string, Markeneimer<Mikros>> tabelle;
  tabelle.emplace("ruhig", Markeneimer<Mikros>::voll(regel, Mikros(0)));
  tabelle.emplace("eifrig", Markeneimer<Mikros>::voll(regel, Mikros(0)));
  for (int i = 0; i < 3; ++i) tabelle.at("eifrig").nimm(regel, Mikros(0));
  vergiss_volle(tabelle, regel, Mikros(1'000'000));
  ASSERT_EQ(tabelle.size(), 1u);
  EXPECT_EQ(tabelle.begin()->first, "eifrig");
  vergiss_volle(tabelle, regel, Mikros(1'500'000));
  EXPECT_TRUE(tabelle.empty()) << "nach 1,5 s wieder voll";
}
