import QtQuick
import QtQuick.Layouts
import "Farben.js" as Farben

// A text button with an optional icon; disabled it shows its base colour at 40 %.
Rectangle {
    id: knopf
    property string aufschrift: ""
    property string zeichen: ""
    property color grundfarbe: "#ff5f6b"
    property bool aktiv: true
    signal geklickt()

    implicitWidth: zeile.implicitWidth
    height: 50
    radius: 14
    color: !aktiv ? Farben.mitAlpha(grundfarbe, 102 / 255)
         : zeiger.pressed ? Farben.dunkler(grundfarbe, 0.2)
         : zeiger.containsMouse ? Farben.heller(grundfarbe, 0.08)
         : grundfarbe
    Accessible.role: Accessible.Button
    Accessible.name: aufschrift
    Accessible.onPressAction: if (aktiv) geklickt()

    MouseArea {
        id: zeiger
        anchors.fill: parent
        enabled: knopf.aktiv
        hoverEnabled: true
        cursorShape: knopf.aktiv ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: knopf.geklickt()
    }
    RowLayout {
        id: zeile
        anchors.centerIn: parent
        height: parent.height
        spacing: 9
        Item {
            visible: knopf.zeichen !== ""
            Layout.preferredWidth: 20
            Layout.minimumWidth: 20
            Layout.maximumWidth: 20
            Layout.fillHeight: true
            Loader {
                active: knopf.zeichen !== ""
                y: 15
                sourceComponent: Symbol { zeichen: knopf.zeichen; groesse: 16 }
            }
        }
        Text {
            text: knopf.aufschrift
            textFormat: Text.PlainText
            font.pixelSize: 16
            font.weight: 600
            color: "#ffffff"
            Layout.fillHeight: true
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: knopf.aufschrift
        }
    }
}
