.pragma library
// The window's colours, in one place.
// The background: the window's own colour and the gradient of the start and sharing screens
// (Verlauf.qml), whose top is also the accent of buttons, toggles and selections.
var blau = "#4f6bff";
var tiefblau = "#23268a";
// The dot of a guest by the host's rating (Schale.Status): a jour, hinkt, still, not yet rated.
var a_jour = "#34c759";
var hinkt = "#ffcc00";
var still = "#ff5f6b";
var unbewertet = "#80ffffff";

// Brightening by f multiplies the HSV value by 1 + f, darkening divides by it; channels are
// rounded half up and clamped, alpha stays.
function hsvMal(farbe, faktor) {
    var r = Math.round(farbe.r * 255), g = Math.round(farbe.g * 255), b = Math.round(farbe.b * 255);
    var max = Math.max(r, g, b), min = Math.min(r, g, b);
    var v = max / 255, s = max === 0 ? 0 : (max - min) / max, h = 0;
    if (max !== min) {
        var d = max - min;
        if (max === r) h = 60 * (((g - b) / d) % 6);
        else if (max === g) h = 60 * ((b - r) / d + 2);
        else h = 60 * ((r - g) / d + 4);
        if (h < 0) h += 360;
    }
    v = v * faktor;
    var c = v * s, x = c * (1 - Math.abs((h / 60) % 2 - 1)), m = v - c;
    var rr = 0, gg = 0, bb = 0;
    if (h < 60) { rr = c; gg = x; } else if (h < 120) { rr = x; gg = c; } else if (h < 180) { gg = c; bb = x; }
    else if (h < 240) { gg = x; bb = c; } else if (h < 300) { rr = x; bb = c; } else { rr = c; bb = x; }
    function kanal(w) { return Math.min(255, Math.max(0, Math.floor((w + m) * 255 + 0.5))) / 255; }
    return Qt.rgba(kanal(rr), kanal(gg), kanal(bb), farbe.a);
}
function heller(farbe, f) { return hsvMal(farbe, 1 + f); }
function dunkler(farbe, f) { return hsvMal(farbe, 1 / (1 + f)); }
function mitAlpha(farbe, alpha) { return Qt.rgba(farbe.r, farbe.g, farbe.b, alpha); }
