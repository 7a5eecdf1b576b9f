import QtQuick

// A dark pill with one line, centred horizontally; the text keeps its natural width even
// where the pill is narrower.
Rectangle {
    id: pille
    property var schirm
    property string text: ""

    width: Math.min(zeile.implicitWidth + 24, schirm.width - 20)
    height: 28
    x: (schirm.width - width) / 2
    radius: 14
    color: "#cc1c1e3c"

    Text {
        id: zeile
        x: (pille.width - implicitWidth) / 2
        y: (28 - implicitHeight) / 2
        text: pille.text
        textFormat: Text.PlainText
        font.family: "Segoe UI"
        font.pixelSize: 12
        color: "#ffffff"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
