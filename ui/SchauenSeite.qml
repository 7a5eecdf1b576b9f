import QtQuick
import Kivra.Bild

// The guest's screen: the host's picture on black, floating camera tiles, status box, two
// notice pills and the toolbar while the pointer is active, and the keys M, K and B. Keys,
// pointer and buttons call the window object.
Rectangle {
    id: seite
    property var hauptbild_quelle: null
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

    readonly property int kachelzahl: kachelliste ? kachelliste.count : 0

    color: "#000000"
    implicitWidth: Math.max(bildelement.implicitWidth, 0)
    implicitHeight: Math.max(bildelement.implicitHeight, 0)
    // M, K and B work without a click: the key area takes the focus at once.
    Component.onCompleted: tasten.forceActiveFocus()

    // Lowest of all, so every overlay without a pointer area of its own lets input through to it.
    Item {
        id: tasten
        anchors.fill: parent
        focus: true
        // The event's whole text, so a held key repeats and modifiers do not matter.
        Keys.onPressed: (t) => {
            if (t.text === "m" || t.text === "M") { fenster.mikro_umschalten(); t.accepted = true; }
            else if (t.text === "k" || t.text === "K") { fenster.kamera_umschalten(); t.accepted = true; }
            else if (t.text === "b" || t.text === "B") { fenster.kacheln_umschalten(); t.accepted = true; }
            else t.accepted = false;
        }
        MouseArea {
            id: zeiger
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onPositionChanged: if (pressed) fenster.maus_bewegt()
            onMouseXChanged: fenster.maus_bewegt()
            onMouseYChanged: fenster.maus_bewegt()
            onClicked: (m) => { if (m.button === Qt.LeftButton) tasten.forceActiveFocus(); }
        }
    }
    Hauptbild {
        id: bildelement
        x: 0
        y: 0
        width: seite.width
        height: seite.height
        quelle: seite.hauptbild_quelle
        Accessible.role: Accessible.Graphic
    }
    Loader {
        active: !seite.hauptbild_da
        sourceComponent: WarteText { schirm: seite }
    }
    Repeater {
        model: seite.kachelliste
        delegate: SchwebeKachel {}
    }
    Loader {
        active: seite.leiste_sichtbar
        sourceComponent: StandKasten { schirm: seite }
    }
    Loader {
        active: seite.leiste_sichtbar && seite.hinweis_text !== ""
        sourceComponent: HinweisPille { schirm: seite; text: seite.hinweis_text; y: 50 }
    }
    Loader {
        active: seite.leiste_sichtbar && seite.ordner_stand !== ""
        sourceComponent: OrdnerPille { schirm: seite; text: seite.ordner_stand; y: seite.height - 100 }
    }
    Loader {
        active: seite.leiste_sichtbar
        sourceComponent: Werkzeugleiste { schirm: seite }
    }
}
