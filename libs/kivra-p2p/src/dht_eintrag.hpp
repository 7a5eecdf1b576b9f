#pragma once
// The DHT record of a device (format in dht.hpp) and the BEP 44 text a mutable item is signed over.
// Pure functions, no libtorrent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <kivra_p2p/identitaet.hpp>

namespace kivra_p2p::dht_intern {

inline constexpr std::string_view salz = "kivra1";
inline constexpr size_t groesste_wertlaenge = 1000;  // BEP 44: bencoded v at most 1000 bytes
inline constexpr int64_t eintragsversion = 1;

// The bencoded record; direct addresses that would push it past 1000 bytes are left out from the
// end, a relay URL too long for any record is left out too. weggelassen counts what was dropped.
std::string kodiere_eintrag(const Knotenadresse& a, size_t* weggelassen = nullptr);
// The record read back for the given id; nullopt for anything but a well-formed record.
std::optional<Knotenadresse> lies_eintrag(std::string_view wert, const KnotenId& id);

}  // namespace kivra_p2p::dht_intern
