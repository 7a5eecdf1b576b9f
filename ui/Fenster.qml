import QtQuick
import QtQuick.Window

// The one window: shows exactly one screen, chosen by fenster.phase.
Window {
    id: fensterwurzel
    title: "Kivra"
    color: "#23268a"
    width: 520
    height: 680
    minimumWidth: 460
    minimumHeight: 520
    visible: false

    // Black selected text on a dark platform scheme, white otherwise.
    readonly property color auswahltext: palette.window.hslLightness < 0.5 ? "#000000" : "#ffffff"

    onWidthChanged: fenster.flaeche_breite = width
    onHeightChanged: fenster.flaeche_hoehe = height
    Component.onCompleted: {
        fenster.flaeche_breite = width;
        fenster.flaeche_hoehe = height;
    }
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
        active: fenster.phase === "start" || fenster.phase === "oeffnet" || fenster.phase === "verbinde"
        sourceComponent: StartSeite {
            id: start
            width: fensterwurzel.width
            height: fensterwurzel.height
            auswahltext: fensterwurzel.auswahltext
            phase: fenster.phase
            meldung: fenster.meldung
            einladung_gueltig: fenster.einladung_gueltig
            onDein_nameChanged: if (fenster.dein_name !== dein_name) fenster.dein_name = dein_name
            onEinladung_eingabeChanged: if (fenster.einladung_eingabe !== einladung_eingabe) fenster.einladung_eingabe = einladung_eingabe
            onMit_kameraChanged: if (fenster.mit_kamera !== mit_kamera) fenster.mit_kamera = mit_kamera
            onMit_mikroChanged: if (fenster.mit_mikro !== mit_mikro) fenster.mit_mikro = mit_mikro
            onVerlassen: fenster.verlassen()
            onBeitreten: fenster.beitreten()
            onEinfuegen: fenster.einfuegen()
            onBildschirm_teilen: fenster.bildschirm_teilen()
            onEinladung_geaendert: (text) => fenster.einladung_geaendert(text)
            Binding on dein_name { value: fenster.dein_name }
            Binding on einladung_eingabe { value: fenster.einladung_eingabe }
            Binding on mit_kamera { value: fenster.mit_kamera }
            Binding on mit_mikro { value: fenster.mit_mikro }
        }
    }
    Loader {
        id: teilenZweig
        anchors.fill: parent
        active: fenster.phase === "teilt"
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
            onKamera_umschalten: fenster.kamera_umschalten()
            onKopieren: fenster.kopieren()
            onMikro_umschalten: fenster.mikro_umschalten()
            onOrdner_umschalten: fenster.ordner_umschalten()
            onVerlassen: fenster.verlassen()
        }
    }
    Loader {
        id: schauenZweig
        anchors.fill: parent
        active: fenster.phase === "schaut"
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
            onKacheln_umschalten: fenster.kacheln_umschalten()
            onKamera_umschalten: fenster.kamera_umschalten()
            onMaus_bewegt: fenster.maus_bewegt()
            onMikro_umschalten: fenster.mikro_umschalten()
            onOrdner_umschalten: fenster.ordner_umschalten()
            onVerlassen: fenster.verlassen()
            onKacheln_verschieben: (dx, dy) => fenster.kacheln_verschieben(dx, dy)
        }
    }
}
