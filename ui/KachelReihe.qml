import QtQuick
import Kivra.Bild

// The guests' camera pictures in one row 130 high; widths shared out from the pictures' widths.
Item {
    id: reihe
    property var kachelliste: null
    property real breite: 0
    width: breite
    height: 130

    function breiten() {
        var n = kachelliste ? kachelliste.count : 0;
        var w = [];
        for (var i = 0; i < n; ++i) {
            var b = wiederholer.itemAt(i) ? wiederholer.itemAt(i).bildbreite : 0;
            w.push(b);
        }
        var frei = breite - 8 * Math.max(n - 1, 0);
        var summe = w.reduce(function (a, b) { return a + b; }, 0);
        if (n > 0 && summe < frei) {
            var anteil = (frei - summe) / n;
            for (var j = 0; j < n; ++j) w[j] += anteil;
        } else {
            var zuviel = summe - frei;
            while (zuviel > 0.001) {
                var breite_da = w.filter(function (x) { return x > 0; }).length;
                if (breite_da === 0) break;
                var teil = zuviel / breite_da;
                for (var k = 0; k < n; ++k) {
                    if (w[k] <= 0) continue;
                    var weg = Math.min(teil, w[k]);
                    w[k] -= weg;
                    zuviel -= weg;
                }
            }
        }
        return w;
    }
    property var aufteilung: breiten()

    Repeater {
        id: wiederholer
        model: reihe.kachelliste
        delegate: Rectangle {
            required property var bild
            required property int index
            required property real pixelbreite
            readonly property real bildbreite: pixelbreite
            onBildbreiteChanged: reihe.aufteilung = reihe.breiten()
            x: {
                var a = reihe.aufteilung, s = 0;
                for (var i = 0; i < index && i < a.length; ++i) s += a[i] + 8;
                return s;
            }
            width: index < reihe.aufteilung.length ? reihe.aufteilung[index] : 0
            height: 130
            radius: 12
            color: "#000000"
            antialiasing: true
            // A plain clip would be square: the picture is painted into the rounded shape itself.
            Bildflaeche {
                anchors.fill: parent
                bild: parent.bild
                eckenradius: 12
                Accessible.role: Accessible.Graphic
            }
        }
        onCountChanged: reihe.aufteilung = reihe.breiten()
    }
    onBreiteChanged: aufteilung = breiten()
}
