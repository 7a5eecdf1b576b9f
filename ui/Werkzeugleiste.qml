import QtQuick

// The viewer's round buttons, 14 above the bottom edge, straight over the host's picture; they
// call the window object.
Item {
    id: leiste
    property var schirm

    readonly property bool mit_kacheln: schirm.kachelzahl > 0

    x: 0
    y: schirm.height - 64
    width: schirm.width
    height: 50

    Row {
        id: reihe
        // Centred: the group is 256 wide, 320 with the tiles button.
        x: (leiste.width - width) / 2
        y: 0
        spacing: 14
        RundKnopf {
            zeichen: "\uE720"
            beschriftung: "Mikrofon (M)"
            abgeschaltet: !leiste.schirm.mikro_an
            durchgestrichen: !leiste.schirm.mikro_an
            onGeklickt: fenster.mikro_umschalten()
        }
        RundKnopf {
            zeichen: "\uE714"
            beschriftung: "Kamera (K)"
            abgeschaltet: !leiste.schirm.kamera_an
            durchgestrichen: !leiste.schirm.kamera_an
            onGeklickt: fenster.kamera_umschalten()
        }
        Loader {
            active: leiste.mit_kacheln
            visible: active
            sourceComponent: KachelKnopf { onGeklickt: fenster.kacheln_umschalten() }
        }
        RundKnopf {
            zeichen: "\uE8B7"
            beschriftung: leiste.schirm.ordner_aktiv ? "Ordner nicht mehr teilen" : "Ordner synchronisieren"
            abgeschaltet: !leiste.schirm.ordner_aktiv
            durchgestrichen: false
            onGeklickt: fenster.ordner_umschalten()
        }
        Auflegeknopf {
            beschriftung: "Verlassen"
            onGeklickt: fenster.verlassen()
        }
    }
}
