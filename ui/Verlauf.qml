import QtQuick
import "Farben.js" as Farben

// The background of the start and sharing screens, top to bottom.
Gradient {
    GradientStop { position: 0; color: Farben.blau }
    GradientStop { position: 1; color: Farben.tiefblau }
}
