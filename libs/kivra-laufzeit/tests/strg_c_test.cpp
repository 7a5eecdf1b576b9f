/*
 * Raises SIGINT in the test process itself and checks that each raise arrives as a permit that a
 * blocking wait can take.
 */
#include <gtest/gtest.h>

#include <kivra_laufzeit/strg_c.hpp>

#include "test_hilfe.hpp"

#include <csignal>

using namespace kivra_laufzeit;
using namespace std::chrono_literals;
using test::neue_laufzeit;

TEST(StrgC, sigint_wird_zur_erlaubnis) {
  auto lz = neue_laufzeit();
  {
    // Scoped so that the listener is destroyed before its runtime is ended.
    StrgC strg_c(lz->executor());
    ASSERT_TRUE(strg_c.lauscht());
    EXPECT_FALSE(strg_c.bereit());
    std::raise(SIGINT);
    EXPECT_TRUE(strg_c.signal().warte_hoechstens(10s));
    // It listens again after the first one.
    std::raise(SIGINT);
    EXPECT_TRUE(strg_c.signal().warte_hoechstens(10s));
  }
  lz->beende(100ms);
}
