#pragma once
#include <chrono>

#include <kivra_win/kamera.hpp>

namespace kivra_win::detail {

// starte_kamera with its time limit for the start report.
kivra_laufzeit::Ergebnis<std::shared_ptr<Kameraaufnahme>> starte_kamera(Rohbildsender sender,
                                                                        std::unique_ptr<Kameraquelle> quelle,
                                                                        std::chrono::milliseconds frist);

}  // namespace kivra_win::detail
