#pragma once
// What every part of screen capture says alike: its log target, and the context that marks an
// error as "this desktop cannot be captured" (the text aufnahme.hpp names to its callers).

namespace kivra_win::detail {

inline constexpr const char* aufnahme_ziel = "kivra_win::aufnahme";
inline constexpr const char* geht_nicht = "Bildschirm lässt sich nicht aufnehmen";

}  // namespace kivra_win::detail
