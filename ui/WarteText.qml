import QtQuick

// The waiting line in the middle of the viewer screen until the host's first picture is there.
Text {
    property var schirm
    text: "Warte auf das Bild von " + schirm.gastgeber + " …"
    textFormat: Text.PlainText
    font.family: "Segoe UI"
    font.pixelSize: 14
    color: "#ccffffff"
    x: (schirm.width - implicitWidth) / 2
    y: (schirm.height - implicitHeight) / 2
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
