import QtQuick
import "Farben.js" as Farben

// A round icon button; its label is for assistive tools only.
Rectangle {
    id: knopf
    property string zeichen: ""
    property string beschriftung: ""
    property bool abgeschaltet: false
    property bool durchgestrichen: false
    signal geklickt()

    width: 50
    height: 50
    radius: 25
    color: abgeschaltet ? (zeiger.containsMouse ? "#3dffffff" : "#24ffffff")
                        : (zeiger.containsMouse ? "#5776ff" : Farben.blau)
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
    Symbol {
        x: 13.5
        y: 13.5
        groesse: 19
        zeichen: knopf.zeichen
        durchgestrichen: knopf.durchgestrichen
    }
}
