#pragma once
#include <chrono>
#include <cstdint>
#include <vector>

#include <kivra_win/aufnahme.hpp>

#include "x11_bildschirm.hpp"

namespace kivra_win::detail {

// Blends the pointer image with its top-left corner at (links, oben) into a B,G,R,X picture;
// places outside the picture are skipped, the picture's fourth byte stays.
void blende_zeiger(std::vector<uint8_t>& bild, uint32_t breite, uint32_t hoehe, const Zeigerbild& zeiger, int32_t links,
                   int32_t oben);

// starte_bildschirmaufnahme with its time limit for the start report.
kivra_laufzeit::Ergebnis<std::shared_ptr<Bildschirmaufnahme>> starte_bildschirmaufnahme(
    const Aufnahmevorgabe& vorgabe, Rohbildsender sender, std::chrono::milliseconds frist);

}  // namespace kivra_win::detail
