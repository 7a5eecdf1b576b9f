#pragma once
// Geometry of the camera-tile column over the host's picture: measuring, placing, dragging.
// All values in the picture area's units. Rectangles here have y measured upward from the area's
// bottom edge to the tile's lower edge; the stage turns them into top-left rectangles.

#include <span>
#include <utility>
#include <vector>

namespace kivra_core {

inline constexpr double kachelrand = 16;    // margin to the area's edges
inline constexpr double kachelabstand = 8;  // gap between tiles

struct Spaltenmass {
  double breite = 0;           // the same for all tiles
  std::vector<double> hoehen;  // one per tile, in input order
  double gesamthoehe = 0;      // heights plus gaps
};

struct Kachelrechteck {
  double x = 0;  // from the area's left edge
  double y = 0;  // upward from the area's bottom edge to the tile's lower edge
  double breite = 0;
  double hoehe = 0;
  bool operator==(const Kachelrechteck&) const = default;
};

// seitenverhaeltnisse: width / height of each tile's picture; below 0.1 (or NaN) counts as 0.1.
Spaltenmass miss_kachelspalte(double flaeche_breite, double flaeche_hoehe, std::span<const double> seitenverhaeltnisse);

// Tile 0 is the lowest; later tiles stack upward. (rechts, unten): the column's distance from
// the area's right and bottom edges.
std::vector<Kachelrechteck> ordne_kacheln_an(double flaeche_breite, double flaeche_hoehe,
                                             std::span<const double> seitenverhaeltnisse, double rechts, double unten);

// dx positive to the right, dy positive upward; returns the new (rechts, unten).
std::pair<double, double> ziehe_kachelspalte(double rechts, double unten, double dx, double dy, double flaeche_breite,
                                             double flaeche_hoehe, std::span<const double> seitenverhaeltnisse);

}  // namespace kivra_core
