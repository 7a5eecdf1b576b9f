import QtQuick
import Kivra.Schale
import "Farben.js" as Farben

// One guest: status dot, name, status line, microphone and camera state.
Rectangle {
    id: eintrag
    required property string name
    required property string text
    required property int status
    required property bool kamera
    required property bool mikro
    property real breite: 0
    width: breite
    height: 52
    radius: 12
    color: "#1affffff"

    Rectangle {
        x: 14; y: 21.5; width: 9; height: 9; radius: 4.5
        color: eintrag.status === Schale.AJour ? Farben.a_jour
             : eintrag.status === Schale.Hinkt ? Farben.hinkt
             : eintrag.status === Schale.Still ? Farben.still
             : Farben.unbewertet
    }
    Column {
        x: 33
        // What the dot, the two icons, the spacings and the paddings leave: C − 103.
        width: eintrag.breite - 103
        anchors.verticalCenter: parent.verticalCenter
        Text {
            width: parent.width
            text: eintrag.name
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: 600
            color: "#ffffff"
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: eintrag.name
        }
        Text {
            width: parent.width
            text: eintrag.text
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: "#b8ffffff"
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: eintrag.text
        }
    }
    Symbol {
        x: eintrag.breite - 60
        y: 17
        zeichen: "\uE720"
        groesse: 14
        zeichenfarbe: eintrag.mikro ? "#ffffff" : "#73ffffff"
        durchgestrichen: !eintrag.mikro
    }
    Symbol {
        x: eintrag.breite - 32
        y: 17
        zeichen: "\uE714"
        groesse: 14
        zeichenfarbe: eintrag.kamera ? "#ffffff" : "#73ffffff"
        durchgestrichen: !eintrag.kamera
    }
}
