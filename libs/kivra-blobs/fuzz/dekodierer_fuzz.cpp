// Everything a peer's bytes reach before they are trusted: the request decoder, the names
// blob reader and the verifying walk over an answer. The first byte picks the decoder.

#include <cstdint>
#include <cstring>
#include <span>

#include "kivra_blobs/anfrage.hpp"
#include "kivra_blobs/baum.hpp"
#include "kivra_blobs/sammlung.hpp"

using namespace kivra_blobs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  if (laenge < 2) return 0;
  std::span<const uint8_t> rest(daten + 1, laenge - 1);
  switch (daten[0] % 3) {
    case 0: {
      auto a = dekodiere_anfrage(rest[0], rest.subspan(1));
      if (a) {
        for (size_t i = 0; i < a->hashes.size(); ++i)
          if (auto* m = a->bereiche.fuer(i)) (void)als_gruppen(*m).trifft(0, UINT64_MAX);
        (void)kodiere_anfrage(*a);
      }
      break;
    }
    case 1: {
      (void)lies_namensblob(rest);
      if (auto folge = lies_hashfolge(rest.first(rest.size() / 32 * 32))) (void)lies_sammlung(*folge, rest);
      break;
    }
    case 2: {
      // an answer for the hash of "abc": size (u64 LE) then the walk, all from the input
      if (rest.size() < 8) return 0;
      uint64_t groesse = 0;
      std::memcpy(&groesse, rest.data(), 8);
      groesse %= 1u << 20;
      const uint8_t abc[] = {'a', 'b', 'c'};
      Pruefer p(blake3(abc), groesse, Gruppenwahl::alle());
      size_t pos = 8;
      for (;;) {
        Schritt s = p.naechster();
        if (s.art == Schritt::Art::Ende) break;
        size_t n = s.art == Schritt::Art::Paar ? 64 : s.laenge;
        if (rest.size() - pos < n) break;
        bool ok = s.art == Schritt::Art::Paar ? bool(p.paar(std::span<const uint8_t, 64>(rest.data() + pos, 64)))
                                              : bool(p.gruppe(rest.subspan(pos, n)));
        if (!ok) break;
        pos += n;
      }
      break;
    }
  }
  return 0;
}
