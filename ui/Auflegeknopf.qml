import QtQuick

// The red pill that ends or leaves a meeting.
Rectangle {
    id: knopf
    property string beschriftung: ""
    signal geklickt()

    width: 64
    height: 50
    radius: 25
    color: zeiger.pressed ? "#c81e1e" : zeiger.containsMouse ? "#f04444" : "#e5302f"
    Accessible.role: Accessible.Button
    Accessible.name: beschriftung
    Accessible.onPressAction: geklickt()

    MouseArea {
        id: zeiger
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: knopf.geklickt()
    }
    Symbol { x: 20; y: 13; groesse: 20; zeichen: "\uE778" }
}
