import QtQuick

// The dark box at the top of the viewer screen: the host's name and the status line.
Rectangle {
    id: kasten
    property var schirm
    // The row's preferred width: padding 14 on both sides, 8 between the texts.
    readonly property real p: 14 + gastgebertext.implicitWidth + 8 + standtext.implicitWidth + 14
    // Width beyond the row's is shared by the two texts, each keeping its text at the left.
    readonly property real mehr: Math.max(width - p, 0) / 2

    width: Math.min(p + 28, schirm.width - 20)
    height: 34
    x: (schirm.width - width) / 2
    y: 10
    radius: 17
    color: "#cc1c1e3c"

    Text {
        id: gastgebertext
        x: 14
        y: 0
        width: implicitWidth + kasten.mehr
        height: 34
        verticalAlignment: Text.AlignVCenter
        text: kasten.schirm.gastgeber
        textFormat: Text.PlainText
        font.family: "Segoe UI"
        font.pixelSize: 14
        font.weight: 600
        color: "#ffffff"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: standtext
        x: gastgebertext.x + gastgebertext.width + 8
        y: 0
        width: implicitWidth + kasten.mehr
        height: 34
        verticalAlignment: Text.AlignVCenter
        text: kasten.schirm.stand
        textFormat: Text.PlainText
        font.family: "Segoe UI"
        font.pixelSize: 12
        color: "#bfffffff"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
