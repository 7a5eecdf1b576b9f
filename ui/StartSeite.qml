import QtQuick
import QtQuick.Layouts

// The first screen: name, start choices, share or join. All state lives in the window object,
// whose invokables the buttons call.
Rectangle {
    id: seite
    // A meeting is opening (oeffnet) or connecting (verbindet): the inputs are locked.
    property bool beschaeftigt: false
    property bool oeffnet: false
    property bool verbindet: false
    property string meldung: ""
    property bool einladung_gueltig: false
    property string dein_name: ""
    property string einladung_eingabe: ""
    property bool mit_kamera: false
    property bool mit_mikro: false
    property color auswahltext: "#ffffff"
    readonly property bool hat_namen: dein_name !== ""
    readonly property real cw: Math.min(width - 56, 404)

    // Box layout sharing of `platz` among cells of equal stretch and no maximum, from their
    // preferred widths: the spare width in equal shares; a shortfall in equal shares too, but no
    // cell below 0 (what a cell cannot give up, the others do).
    function teile_auf(platz, bevorzugt) {
        let breiten = bevorzugt.map(b => Math.max(b, 0));
        let rest = platz - breiten.reduce((a, b) => a + b, 0);
        if (rest >= 0)
            return breiten.map(b => b + rest / breiten.length);
        while (rest < -1e-6) {
            const offen = breiten.filter(b => b > 0).length;
            if (offen === 0)
                break;
            const anteil = -rest / offen;
            breiten = breiten.map(b => {
                const weg = Math.min(b, anteil);
                rest += weg;
                return b - weg;
            });
        }
        return breiten;
    }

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
            x: 28 + Math.max(seite.width - 56 - seite.cw, 0) / 2
            width: seite.cw
            height: rollen.contentHeight
            spacing: 16

            Item { Layout.preferredHeight: 28 - 16 }

            Image {
                source: "logo.png"
                fillMode: Image.PreserveAspectFit
                Layout.preferredWidth: seite.cw
                Layout.preferredHeight: 88
                Accessible.role: Accessible.Graphic
            }
            Text {
                text: "Kivra"
                textFormat: Text.PlainText
                font.pixelSize: 34
                font.weight: 700
                color: "#ffffff"
                horizontalAlignment: Text.AlignHCenter
                Layout.preferredWidth: seite.cw
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                text: "Zeig deinen Bildschirm oder schau bei jemandem mit."
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: "#bfffffff"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                Layout.preferredWidth: seite.cw
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Eingabefeld {
                id: namenfeld
                platzhalter: "Dein Name"
                aktiv: !seite.beschaeftigt
                auswahltext: seite.auswahltext
                Layout.preferredWidth: seite.cw
                Layout.preferredHeight: 50
                onInhaltChanged: if (seite.dein_name !== inhalt) seite.dein_name = inhalt
            }
            Binding { target: namenfeld; property: "inhalt"; value: seite.dein_name }

            // The toggles as a box layout places them: each starts at its preferred width and both
            // (stretch alike) take an equal share of the rest. RowLayout shares it by preferred
            // width instead and rounds to whole pixels.
            Item {
                id: schalterzeile
                Layout.preferredWidth: seite.cw
                Layout.preferredHeight: 42
                readonly property var breiten: seite.teile_auf(width - 10, [kameraschalter.implicitWidth, mikroschalter.implicitWidth])
                Startschalter {
                    id: kameraschalter
                    aufschrift: "Kamera"
                    zeichen: "\uE714"
                    aktiv: !seite.beschaeftigt
                    x: 0
                    width: schalterzeile.breiten[0]
                    onEingeschaltetChanged: if (seite.mit_kamera !== eingeschaltet) seite.mit_kamera = eingeschaltet
                }
                Startschalter {
                    id: mikroschalter
                    aufschrift: "Mikrofon"
                    zeichen: "\uE720"
                    aktiv: !seite.beschaeftigt
                    x: kameraschalter.width + 10
                    width: schalterzeile.breiten[1]
                    onEingeschaltetChanged: if (seite.mit_mikro !== eingeschaltet) seite.mit_mikro = eingeschaltet
                }
            }
            Binding { target: kameraschalter; property: "eingeschaltet"; value: seite.mit_kamera }
            Binding { target: mikroschalter; property: "eingeschaltet"; value: seite.mit_mikro }

            Knopf {
                aufschrift: seite.oeffnet ? "Starte …" : "Bildschirm teilen"
                zeichen: seite.oeffnet ? "" : "\uE7F4"
                aktiv: seite.hat_namen && !seite.beschaeftigt
                Layout.preferredWidth: seite.cw
                Layout.preferredHeight: 50
                onGeklickt: fenster.bildschirm_teilen()
            }
            RowLayout {
                spacing: 10
                Layout.preferredWidth: seite.cw
                Layout.fillHeight: false
                Layout.preferredHeight: trennertext.implicitHeight
                Item {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    Layout.fillHeight: true
                    Rectangle { width: parent.width; height: 1; y: Math.max(parent.height - 1, 0) / 2; color: "#40ffffff" }
                }
                Text {
                    id: trennertext
                    text: "oder beitreten"
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: "#b3ffffff"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Item {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    Layout.fillHeight: true
                    Rectangle { width: parent.width; height: 1; y: Math.max(parent.height - 1, 0) / 2; color: "#40ffffff" }
                }
            }
            Item {
                Layout.preferredWidth: seite.cw
                Layout.preferredHeight: 50
                Eingabefeld {
                    id: einladungsfeld
                    width: seite.cw
                    platzhalter: "Einladung"
                    aktiv: !seite.beschaeftigt
                    auswahltext: seite.auswahltext
                    onInhaltChanged: if (seite.einladung_eingabe !== inhalt) seite.einladung_eingabe = inhalt
                    onGeaendert: (text) => fenster.einladung_geaendert(text)
                    onBestaetigt: fenster.beitreten()
                }
                Binding { target: einladungsfeld; property: "inhalt"; value: seite.einladung_eingabe }
                Rectangle {
                    x: seite.cw - 42
                    y: 8
                    width: 34
                    height: 34
                    radius: 17
                    color: einfuegzeiger.containsMouse ? "#4dffffff" : "#33ffffff"
                    Accessible.role: Accessible.Button
                    Accessible.name: "Einladung einfügen"
                    Accessible.onPressAction: if (!seite.beschaeftigt) fenster.einfuegen()
                    Symbol { x: 8; y: 8; zeichen: "\uE77F"; groesse: 14 }
                    MouseArea {
                        id: einfuegzeiger
                        anchors.fill: parent
                        hoverEnabled: true
                        enabled: !seite.beschaeftigt
                        cursorShape: Qt.PointingHandCursor
                        onClicked: fenster.einfuegen()
                    }
                }
            }
            Knopf {
                aufschrift: seite.verbindet ? "Verbinde …" : "Beitreten"
                grundfarbe: "#38ffffff"
                aktiv: seite.einladung_gueltig && seite.hat_namen && !seite.beschaeftigt
                Layout.preferredWidth: seite.cw
                Layout.preferredHeight: 50
                onGeklickt: fenster.beitreten()
            }
            Loader {
                active: seite.beschaeftigt
                visible: active
                Layout.preferredWidth: seite.cw
                Layout.preferredHeight: active ? item.implicitHeight : 0
                sourceComponent: Text {
                    text: "Abbrechen"
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    color: "#d9ffffff"
                    horizontalAlignment: Text.AlignHCenter
                    width: seite.cw
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: fenster.verlassen()
                    }
                }
            }
            Loader {
                active: seite.meldung !== ""
                visible: active
                Layout.preferredWidth: seite.cw
                Layout.preferredHeight: active ? item.height : 0
                sourceComponent: Rectangle {
                    width: seite.cw
                    height: meldungstext.implicitHeight + 24
                    radius: 12
                    color: "#24ffffff"
                    Text {
                        id: meldungstext
                        x: 12
                        y: 12
                        width: seite.cw - 24
                        text: seite.meldung
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        color: "#ffffff"
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
            Item { Layout.fillHeight: true; Layout.minimumHeight: 0 }
            Item { Layout.preferredHeight: 22 - 16 }
        }
    }
}
