import QtQuick
import Kivra.Bild

// The guest's screen: the host's picture, floating camera tiles, status box and toolbar.
Rectangle {
    id: seite
    property var hauptbild
    property bool hauptbild_da: false
    property string gastgeber: ""
    property string hinweis_text: ""
    property var kachelliste: null
    property bool kamera_an: false
    property bool leiste_sichtbar: true
    property bool mikro_an: false
    property bool ordner_aktiv: false
    property string ordner_stand: ""
    property string stand: ""
    signal kacheln_umschalten()
    signal kamera_umschalten()
    signal maus_bewegt()
    signal mikro_umschalten()
    signal ordner_umschalten()
    signal verlassen()
    signal kacheln_verschieben(real dx, real dy)

    color: "#000000"
    Component.onCompleted: tasten.forceActiveFocus()

    Bildflaeche {
        anchors.fill: parent
        bild: seite.hauptbild
        Accessible.role: Accessible.Graphic
    }
    Loader {
        active: !seite.hauptbild_da
        anchors.centerIn: parent
        sourceComponent: Text {
            text: "Warte auf das Bild von " + seite.gastgeber + " …"
            textFormat: Text.PlainText
            font.pixelSize: 16
            color: "#b3ffffff"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    // Pointer activity keeps the toolbar up; it hides 3 s after the last move.
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
        onPositionChanged: seite.maus_bewegt()
    }
    Repeater {
        model: seite.kachelliste
        delegate: Rectangle {
            id: kachel
            required property var model
            x: model.x
            y: model.y
            width: model.breite
            height: model.hoehe
            radius: 12
            color: "#000000"
            border.color: "#40ffffff"
            border.width: 1
            clip: true
            Bildflaeche {
                anchors.fill: parent
                anchors.margins: 1
                bild: kachel.model.bild
                fuellen: true
                Accessible.role: Accessible.Graphic
            }
            MouseArea {
                property point zuletzt
                anchors.fill: parent
                cursorShape: Qt.SizeAllCursor
                onPressed: (m) => zuletzt = mapToItem(seite, m.x, m.y)
                onPositionChanged: (m) => {
                    var p = mapToItem(seite, m.x, m.y);
                    seite.kacheln_verschieben(p.x - zuletzt.x, p.y - zuletzt.y);
                    zuletzt = p;
                    seite.maus_bewegt();
                }
            }
        }
    }
    Loader {
        active: seite.leiste_sichtbar
        x: 16
        y: 16
        sourceComponent: Rectangle {
            width: standspalte.implicitWidth + 28
            height: standspalte.implicitHeight + 20
            radius: 12
            color: "#cc1c1e3c"
            Column {
                id: standspalte
                x: 14
                y: 10
                spacing: 2
                Text {
                    text: seite.gastgeber
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    font.weight: 600
                    color: "#ffffff"
                }
                Text {
                    text: seite.stand
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: "#d9ffffff"
                }
            }
        }
    }
    Loader {
        active: seite.hinweis_text !== "" || seite.ordner_stand !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        y: 16
        sourceComponent: Rectangle {
            width: Math.min(pillentext.implicitWidth + 28, seite.width - 32)
            height: pillentext.implicitHeight + 14
            radius: height / 2
            color: "#cc1c1e3c"
            Text {
                id: pillentext
                anchors.centerIn: parent
                width: Math.min(implicitWidth, seite.width - 60)
                elide: Text.ElideRight
                text: seite.hinweis_text !== "" ? seite.hinweis_text : seite.ordner_stand
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: "#ffffff"
            }
        }
    }
    Loader {
        active: seite.leiste_sichtbar
        anchors.horizontalCenter: parent.horizontalCenter
        y: seite.height - 86
        sourceComponent: Rectangle {
            width: knoepfe.implicitWidth + 28
            height: 70
            radius: 35
            color: "#cc1c1e3c"
            Row {
                id: knoepfe
                x: 14
                y: 10
                spacing: 12
                RundKnopf {
                    zeichen: "\uE720"; beschriftung: "Mikrofon (M)"
                    abgeschaltet: !seite.mikro_an; durchgestrichen: !seite.mikro_an
                    onGeklickt: seite.mikro_umschalten()
                }
                RundKnopf {
                    zeichen: "\uE714"; beschriftung: "Kamera (K)"
                    abgeschaltet: !seite.kamera_an; durchgestrichen: !seite.kamera_an
                    onGeklickt: seite.kamera_umschalten()
                }
                RundKnopf {
                    zeichen: "\uE8B7"
                    beschriftung: seite.ordner_aktiv ? "Ordner nicht mehr teilen" : "Ordner synchronisieren"
                    abgeschaltet: !seite.ordner_aktiv
                    onGeklickt: seite.ordner_umschalten()
                }
                RundKnopf {
                    zeichen: "\uE8A9"; beschriftung: "Kameras ein- oder ausblenden (B)"
                    abgeschaltet: true
                    onGeklickt: seite.kacheln_umschalten()
                }
                Auflegeknopf { beschriftung: "Verlassen"; onGeklickt: seite.verlassen() }
            }
        }
    }
    // M, K and B work without a click: the key area holds the focus from the start.
    Item {
        id: tasten
        anchors.fill: parent
        focus: true
        Keys.onPressed: (t) => {
            if (t.key === Qt.Key_M) { seite.mikro_umschalten(); t.accepted = true; }
            else if (t.key === Qt.Key_K) { seite.kamera_umschalten(); t.accepted = true; }
            else if (t.key === Qt.Key_B) { seite.kacheln_umschalten(); t.accepted = true; }
        }
    }
}
