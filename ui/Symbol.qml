import QtQuick

// An icon glyph drawn by code point (the platform's icon font is not here), with a strike line.
Item {
    id: symbol
    property string zeichen: ""
    property real groesse: 18
    property color zeichenfarbe: "#ffffff"
    property bool durchgestrichen: false
    width: groesse + 4
    height: groesse + 4

    Canvas {
        id: glyphe
        anchors.fill: parent
        Accessible.role: Accessible.StaticText
        Accessible.name: symbol.zeichen
        onPaint: {
            var c = getContext("2d");
            c.reset();
            var s = symbol.groesse / 20;
            var o = 2;
            c.save();
            c.translate(o, o);
            c.scale(s, s);
            c.strokeStyle = symbol.zeichenfarbe;
            c.fillStyle = symbol.zeichenfarbe;
            c.lineWidth = 1.7;
            c.lineCap = "round";
            c.lineJoin = "round";
            var z = symbol.zeichen.length > 0 ? symbol.zeichen.charCodeAt(0) : 0;
            c.beginPath();
            switch (z) {
            case 0xE714: // camera
                c.roundedRect(1.5, 5, 12, 10, 2, 2);
                c.moveTo(13.5, 8.5); c.lineTo(18.5, 5.5); c.lineTo(18.5, 14.5); c.lineTo(13.5, 11.5);
                c.stroke();
                break;
            case 0xE720: // microphone
                c.roundedRect(7, 1.5, 6, 11, 3, 3);
                c.moveTo(4, 9); c.arc(10, 9, 6, Math.PI, 0, true);
                c.moveTo(10, 15); c.lineTo(10, 18.5);
                c.moveTo(6.5, 18.5); c.lineTo(13.5, 18.5);
                c.stroke();
                break;
            case 0xE77F: // paste: clipboard
                c.roundedRect(3.5, 3.5, 13, 15, 1.5, 1.5);
                c.moveTo(7, 3.5); c.lineTo(7, 1.5); c.lineTo(13, 1.5); c.lineTo(13, 3.5);
                c.moveTo(6.5, 9); c.lineTo(13.5, 9);
                c.moveTo(6.5, 12.5); c.lineTo(13.5, 12.5);
                c.stroke();
                break;
            case 0xE7F4: // monitor
                c.roundedRect(1.5, 2.5, 17, 11, 1.5, 1.5);
                c.moveTo(10, 13.5); c.lineTo(10, 17);
                c.moveTo(6, 17.5); c.lineTo(14, 17.5);
                c.stroke();
                break;
            case 0xE778: // hang up: a receiver lying flat
                c.moveTo(1.5, 12.5);
                c.quadraticCurveTo(10, 3.5, 18.5, 12.5);
                c.lineTo(15.5, 14.5); c.lineTo(13.5, 11); c.lineTo(6.5, 11); c.lineTo(4.5, 14.5);
                c.closePath();
                c.fill();
                break;
            case 0xE8B7: // folder
                c.moveTo(1.5, 4); c.lineTo(7.5, 4); c.lineTo(9.5, 6); c.lineTo(18.5, 6);
                c.lineTo(18.5, 16.5); c.lineTo(1.5, 16.5); c.closePath();
                c.stroke();
                break;
            case 0xE8A9: // tiles
            case 0xF0E2:
                c.roundedRect(2, 2, 7, 7, 1, 1); c.roundedRect(11, 2, 7, 7, 1, 1);
                c.roundedRect(2, 11, 7, 7, 1, 1); c.roundedRect(11, 11, 7, 7, 1, 1);
                c.stroke();
                break;
            case 0xE77B: // person
                c.arc(10, 6.5, 4, 0, 2 * Math.PI);
                c.moveTo(2.5, 18.5); c.quadraticCurveTo(10, 8, 17.5, 18.5);
                c.stroke();
                break;
            case 0xE73E: // check mark
                c.moveTo(3, 10.5); c.lineTo(8, 15.5); c.lineTo(17, 4.5);
                c.stroke();
                break;
            case 0xE8C8: // copy
                c.roundedRect(6.5, 6.5, 11, 12, 1.5, 1.5);
                c.moveTo(3, 14); c.lineTo(3, 2.5); c.lineTo(13, 2.5);
                c.stroke();
                break;
            default:
                c.font = Math.round(symbol.groesse) + "px sans-serif";
                c.textAlign = "center";
                c.textBaseline = "middle";
                c.fillText(symbol.zeichen, 10, 10);
            }
            c.restore();
        }
        Connections {
            target: symbol
            function onZeichenChanged() { glyphe.requestPaint(); }
            function onZeichenfarbeChanged() { glyphe.requestPaint(); }
            function onGroesseChanged() { glyphe.requestPaint(); }
        }
    }

    Loader {
        anchors.fill: parent
        active: symbol.durchgestrichen
        sourceComponent: Canvas {
            // The 20 × 20 view box fitted into the box inset by half the stroke width.
            onPaint: {
                var c = getContext("2d");
                c.reset();
                var s = (symbol.width - 2) / 20;
                c.strokeStyle = symbol.zeichenfarbe;
                c.lineWidth = 2;
                c.lineCap = "round";
                c.beginPath();
                c.moveTo(1 + 3 * s, 1 + 3 * s);
                c.lineTo(1 + 17 * s, 1 + 17 * s);
                c.stroke();
            }
        }
    }
}
