#pragma once
// Test access to the DHT: puts that a well-behaved device never makes.

#include <string>

#include <kivra_p2p/dht.hpp>

namespace kivra_p2p {

struct DhtPruefzugang {
  // A put under `schluessel` of the raw bencoded `wert`, signed by `unterzeichner` (which may be
  // another key than `schluessel`); republished like any record.
  static void veroeffentliche_roh(Dht& d, const Schluesselpaar& unterzeichner, const KnotenId& schluessel,
                                  std::string wert);
};

}  // namespace kivra_p2p
