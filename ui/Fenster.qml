import QtQuick
import QtQuick.Window
import Kivra.Schale
import "Farben.js" as Farben

// The one window: shows exactly one screen, chosen by fenster.phase.
Window {
    id: fensterwurzel
    title: "Kivra"
    color: Farben.tiefblau
    width: 520
    height: 680
    minimumWidth: 460
    minimumHeight: 520
    visible: false

    // Black selected text on a dark platform scheme, white otherwise.
    readonly property color auswahltext: palette.window.hslLightness < 0.5 ? "#000000" : "#ffffff"

    onWidthChanged: fenster.melde_flaeche(width, height)
    onHeightChanged: fenster.melde_flaeche(width, height)
    Component.onCompleted: fenster.melde_flaeche(width, height)
    Connections {
        target: fenster
        function onGroesse_setzen(breite, hoehe) {
            fensterwurzel.width = Math.max(breite, fensterwurzel.minimumWidth);
            fensterwurzel.height = Math.max(hoehe, fensterwurzel.minimumHeight);
        }
    }

    Loader {
        id: startZweig
        anchors.fill: parent
        active: fenster.phase === Schale.Start || fenster.phase === Schale.Oeffnet || fenster.phase === Schale.Verbinde
        sourceComponent: StartSeite {
            id: start
            width: fensterwurzel.width
            height: fensterwurzel.height
            auswahltext: fensterwurzel.auswahltext
            beschaeftigt: fenster.phase !== Schale.Start
            oeffnet: fenster.phase === Schale.Oeffnet
            verbindet: fenster.phase === Schale.Verbinde
            meldung: fenster.meldung
            einladung_gueltig: fenster.einladung_gueltig
            onDein_nameChanged: if (fenster.dein_name !== dein_name) fenster.dein_name = dein_name
            onEinladung_eingabeChanged: if (fenster.einladung_eingabe !== einladung_eingabe) fenster.einladung_eingabe = einladung_eingabe
            onMit_kameraChanged: if (fenster.mit_kamera !== mit_kamera) fenster.mit_kamera = mit_kamera
            onMit_mikroChanged: if (fenster.mit_mikro !== mit_mikro) fenster.mit_mikro = mit_mikro
            Binding on dein_name { value: fenster.dein_name }
            Binding on einladung_eingabe { value: fenster.einladung_eingabe }
            Binding on mit_kamera { value: fenster.mit_kamera }
            Binding on mit_mikro { value: fenster.mit_mikro }
        }
    }
    Loader {
        id: teilenZweig
        anchors.fill: parent
        active: fenster.phase === Schale.Teilt
        sourceComponent: TeilenSeite {
            width: fensterwurzel.width
            height: fensterwurzel.height
            einladung_text: fenster.einladung_text
            personen: fenster.personen
            hinweis_text: fenster.hinweis_text
            kachelliste: fenster.kachelliste
            kamera_an: fenster.kamera_an
            kopiert: fenster.kopiert
            mikro_an: fenster.mikro_an
            ordner_aktiv: fenster.ordner_aktiv
            ordner_stand: fenster.ordner_stand
        }
    }
    Loader {
        id: schauenZweig
        anchors.fill: parent
        active: fenster.phase === Schale.Schaut
        sourceComponent: SchauenSeite {
            width: fensterwurzel.width
            height: fensterwurzel.height
            hauptbild_quelle: fenster
            hauptbild_da: fenster.hauptbild_da
            gastgeber: fenster.gastgeber
            hinweis_text: fenster.hinweis_text
            kachelliste: fenster.kachelliste
            kamera_an: fenster.kamera_an
            leiste_sichtbar: fenster.leiste_sichtbar
            mikro_an: fenster.mikro_an
            ordner_aktiv: fenster.ordner_aktiv
            ordner_stand: fenster.ordner_stand
            stand: fenster.stand
        }
    }
}
