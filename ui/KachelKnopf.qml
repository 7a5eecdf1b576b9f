import QtQuick

// The toolbar's button that hides or shows the camera tiles; it always has the switched-off look.
Item {
    id: knopf
    signal geklickt()
    width: 50
    height: 50
    implicitWidth: 50
    implicitHeight: 50

    RundKnopf {
        anchors.fill: parent
        zeichen: "\uE8A9"
        beschriftung: "Kameras ein- oder ausblenden (B)"
        abgeschaltet: true
        durchgestrichen: false
        onGeklickt: knopf.geklickt()
    }
}
