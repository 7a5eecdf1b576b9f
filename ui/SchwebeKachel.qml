import QtQuick
import Kivra.Bild

// One floating camera tile; dragging any tile moves the whole column.
Rectangle {
    id: kachel
    required property var model

    x: model.x
    y: model.y
    width: model.breite
    height: model.hoehe
    radius: 10
    color: "#000000"
    antialiasing: true

    // The picture is painted into the rounded shape itself, so nothing shows past the corners.
    Bildflaeche {
        anchors.fill: parent
        bild: kachel.model.bild
        fuellen: true
        eckenradius: 10
        Accessible.role: Accessible.Graphic
    }
    // Each step is measured from the press point in the tile's own coordinates: the tile moves
    // with its row, so the next step carries only the movement since the last one.
    MouseArea {
        property real px: 0
        property real py: 0
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        cursorShape: Qt.SizeAllCursor
        onPressed: (m) => { px = m.x; py = m.y; }
        onPositionChanged: (m) => { if (pressed) fenster.kacheln_verschieben(m.x - px, m.y - py); }
    }
}
