import QtQuick
import QtQuick.Layouts
import Kivra.Bild

// The host's screen while sharing: invitation, guests, notices and the four buttons, which call
// the window object.
Rectangle {
    id: seite
    property string einladung_text: ""
    property var personen: null
    property var kachelliste: null
    property string hinweis_text: ""
    property string ordner_stand: ""
    property bool kamera_an: false
    property bool mikro_an: false
    property bool ordner_aktiv: false
    property bool kopiert: false

    readonly property real c: Math.min(width - 52, 508)
    readonly property int gaeste: personen ? personen.count : 0
    readonly property int kacheln: kachelliste ? kachelliste.count : 0

    gradient: Verlauf {}

    Flickable {
        id: rollen
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, spalte.implicitHeight)
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: spalte
            x: Math.max(seite.width - seite.c, 0) / 2
            width: seite.c
            height: rollen.contentHeight
            spacing: 16

            Item { Layout.preferredHeight: 24 - 16 }

            RowLayout {
                spacing: 12
                Layout.preferredWidth: seite.c
                Layout.fillHeight: false
                Image {
                    source: "logo.png"
                    Layout.preferredWidth: 46
                    Layout.preferredHeight: 46
                    Layout.alignment: Qt.AlignTop
                    fillMode: Image.PreserveAspectFit
                    Accessible.role: Accessible.Graphic
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    Text {
                        text: "Du teilst deinen Bildschirm"
                        textFormat: Text.PlainText
                        font.pixelSize: 20
                        font.weight: 700
                        color: "#ffffff"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        text: seite.gaeste === 0 ? "● Warte auf Gäste"
                            : seite.gaeste === 1 ? "● 1 Gast schaut zu"
                            : "● " + seite.gaeste + " Gäste schauen zu"
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        color: "#ccffffff"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }

            Rectangle {
                Layout.preferredWidth: seite.c
                Layout.preferredHeight: karte.implicitHeight + 32
                radius: 16
                color: "#1fffffff"
                ColumnLayout {
                    id: karte
                    x: 16
                    y: 16
                    width: seite.c - 32
                    spacing: 10
                    Text {
                        text: "Einladung"
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: 600
                        color: "#b3ffffff"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        text: seite.einladung_text
                        textFormat: Text.PlainText
                        font.family: "monospace"
                        font.pixelSize: 13
                        color: "#ffffff"
                        elide: Text.ElideRight
                        Layout.preferredWidth: seite.c - 32
                        Accessible.role: Accessible.StaticText
                        Accessible.name: seite.einladung_text
                    }
                    Knopf {
                        aufschrift: seite.kopiert ? "Kopiert" : "Einladung kopieren"
                        zeichen: seite.kopiert ? "\uE73E" : "\uE8C8"
                        Layout.preferredWidth: seite.c - 32
                        Layout.preferredHeight: 50
                        onGeklickt: fenster.kopieren()
                    }
                    Text {
                        text: "Wer die Einladung hat, kann zuschauen, solange du teilst."
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: "#b3ffffff"
                        wrapMode: Text.WordWrap
                        Layout.preferredWidth: seite.c - 32
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }

            Loader {
                active: seite.kacheln > 0
                visible: active
                Layout.preferredWidth: seite.c
                Layout.preferredHeight: active ? 130 : 0
                sourceComponent: KachelReihe { breite: seite.c; kachelliste: seite.kachelliste }
            }

            ColumnLayout {
                spacing: 8
                Layout.preferredWidth: seite.c
                Layout.fillHeight: true
                Loader {
                    active: seite.gaeste === 0
                    visible: active
                    Layout.preferredWidth: seite.c
                    Layout.preferredHeight: active ? item.implicitHeight : 0
                    sourceComponent: Text {
                        width: seite.c
                        text: "Noch niemand da. Schick die Einladung, dann erscheinen deine Gäste hier."
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        color: "#b3ffffff"
                        wrapMode: Text.WordWrap
                        horizontalAlignment: Text.AlignHCenter
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                Repeater {
                    model: seite.personen
                    delegate: PersonenEintrag {
                        breite: seite.c
                        Layout.preferredWidth: seite.c
                        Layout.preferredHeight: 52
                    }
                }
                Item { Layout.fillHeight: true; Layout.minimumHeight: 0 }
            }

            Loader {
                active: seite.hinweis_text !== ""
                visible: active
                Layout.preferredWidth: seite.c
                Layout.preferredHeight: active ? item.implicitHeight : 0
                sourceComponent: Text {
                    width: seite.c
                    text: seite.hinweis_text
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: "#d9ffffff"
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Loader {
                active: seite.ordner_stand !== ""
                visible: active
                Layout.preferredWidth: seite.c
                Layout.preferredHeight: active ? item.implicitHeight : 0
                sourceComponent: Text {
                    width: seite.c
                    text: seite.ordner_stand
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: "#d9ffffff"
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            Item {
                Layout.preferredWidth: seite.c
                Layout.preferredHeight: 50
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 14
                    RundKnopf {
                        zeichen: "\uE8B7"
                        beschriftung: seite.ordner_aktiv ? "Ordner nicht mehr teilen" : "Ordner synchronisieren"
                        abgeschaltet: !seite.ordner_aktiv
                        onGeklickt: fenster.ordner_umschalten()
                    }
                    RundKnopf {
                        zeichen: "\uE720"
                        beschriftung: seite.mikro_an ? "Mikrofon ausschalten" : "Mikrofon einschalten"
                        abgeschaltet: !seite.mikro_an
                        durchgestrichen: !seite.mikro_an
                        onGeklickt: fenster.mikro_umschalten()
                    }
                    RundKnopf {
                        zeichen: "\uE714"
                        beschriftung: seite.kamera_an ? "Kamera ausschalten" : "Kamera einschalten"
                        abgeschaltet: !seite.kamera_an
                        durchgestrichen: !seite.kamera_an
                        onGeklickt: fenster.kamera_umschalten()
                    }
                    Auflegeknopf {
                        beschriftung: "Teilen beenden"
                        onGeklickt: fenster.verlassen()
                    }
                }
            }
            Item { Layout.preferredHeight: 20 - 16 }
        }
    }
}
