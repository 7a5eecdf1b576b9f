import QtQuick
import "Farben.js" as Farben

// An on/off choice; a click flips it, nothing else is reported.
Rectangle {
    id: schalter
    property string aufschrift: ""
    property string zeichen: ""
    property bool eingeschaltet: false
    property bool aktiv: true
    readonly property color vorne: eingeschaltet ? "#ffffff" : "#bfffffff"

    // The symbol cell, the spacing and the label's natural width, unrounded: the start screen
    // shares its row from these.
    readonly property real inhalt: 19 + 8 + masse.advanceWidth
    implicitWidth: inhalt
    height: 42
    radius: 12
    color: eingeschaltet ? Farben.blau : zeiger.containsMouse ? "#2effffff" : "#1fffffff"
    Accessible.role: Accessible.CheckBox
    Accessible.name: aufschrift
    Accessible.checkable: true
    Accessible.checked: eingeschaltet
    Accessible.onToggleAction: if (aktiv) eingeschaltet = !eingeschaltet

    MouseArea {
        id: zeiger
        anchors.fill: parent
        enabled: schalter.aktiv
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: schalter.eingeschaltet = !schalter.eingeschaltet
    }
    TextMetrics {
        id: masse
        font: beschriftung.font
        text: schalter.aufschrift
    }
    // Symbol cell and label as one group, centred.
    Item {
        id: zeile
        x: (schalter.width - schalter.inhalt) / 2
        width: schalter.inhalt
        height: parent.height
        Symbol {
            y: 11.5
            groesse: 15
            zeichen: schalter.zeichen
            zeichenfarbe: schalter.vorne
            durchgestrichen: !schalter.eingeschaltet
        }
        Text {
            id: beschriftung
            x: 19 + 8
            height: parent.height
            text: schalter.aufschrift
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: 500
            color: schalter.vorne
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: schalter.aufschrift
        }
    }
}
