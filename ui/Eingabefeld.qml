import QtQuick
import "Farben.js" as Farben

// A single-line text field with a placeholder; edits write inhalt, then report it.
Rectangle {
    id: feld
    property string inhalt: ""
    property string platzhalter: ""
    property bool aktiv: true
    property color auswahltext: "#ffffff"
    signal geaendert(string text)
    signal bestaetigt()

    height: 50
    radius: 14
    color: "#24ffffff"
    border.color: "#80ffffff"
    border.width: eingabe.activeFocus ? 1 : 0

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.IBeamCursor
        onClicked: eingabe.forceActiveFocus()
    }
    Loader {
        active: feld.inhalt === ""
        x: 16
        height: 50
        sourceComponent: Text {
            text: feld.platzhalter
            textFormat: Text.PlainText
            font.pixelSize: 15
            color: "#8cffffff"
            height: 50
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: feld.platzhalter
        }
    }
    TextInput {
        id: eingabe
        x: 16
        width: feld.width - 32
        height: 50
        clip: true
        text: feld.inhalt
        enabled: feld.aktiv
        font.pixelSize: 15
        color: "#ffffff"
        selectionColor: Farben.blau
        selectedTextColor: feld.auswahltext
        verticalAlignment: TextInput.AlignVCenter
        selectByMouse: true
        Accessible.role: Accessible.EditableText
        Accessible.name: feld.platzhalter
        // Only edits by the user report; a value set from outside stays quiet.
        onTextEdited: {
            feld.inhalt = text;
            feld.geaendert(text);
        }
        onAccepted: feld.bestaetigt()
    }
    // The binding of text breaks on the first edit; keep following outside writes.
    onInhaltChanged: if (eingabe.text !== inhalt) eingabe.text = inhalt
}
