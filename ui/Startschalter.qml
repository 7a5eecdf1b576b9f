import QtQuick
import QtQuick.Layouts

// An on/off choice; a click flips it, nothing else is reported.
Rectangle {
    id: schalter
    property string aufschrift: ""
    property string zeichen: ""
    property bool eingeschaltet: false
    property bool aktiv: true
    readonly property color vorne: eingeschaltet ? "#ffffff" : "#bfffffff"

    implicitWidth: zeile.implicitWidth
    height: 42
    radius: 12
    color: eingeschaltet ? "#4f6bff" : zeiger.containsMouse ? "#2effffff" : "#1fffffff"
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
    RowLayout {
        id: zeile
        anchors.centerIn: parent
        height: parent.height
        spacing: 8
        Item {
            Layout.preferredWidth: 19
            Layout.fillHeight: true
            Symbol {
                y: 11.5
                groesse: 15
                zeichen: schalter.zeichen
                zeichenfarbe: schalter.vorne
                durchgestrichen: !schalter.eingeschaltet
            }
        }
        Text {
            text: schalter.aufschrift
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: 500
            color: schalter.vorne
            Layout.fillHeight: true
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: schalter.aufschrift
        }
    }
}
