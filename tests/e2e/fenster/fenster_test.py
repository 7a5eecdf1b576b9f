#!/usr/bin/env python3
"""The start screen of the real program under its own Xvfb: size, name, buttons, paste, exit."""
import json, os, shutil, signal, subprocess, sys, tempfile, time

PROGRAMM = sys.argv[1]
RELAY = sys.argv[2] if len(sys.argv) > 2 else None
# The Ed25519 base point: a valid device id, so the invitation parses.
EINLADUNG = "kivra1:" + "58" + "66" * 31
fehler = []


def pruefe(bedingung, text):
    print(("ok   " if bedingung else "FAIL ") + text, flush=True)
    if not bedingung:
        fehler.append(text)


def umgebung(appdata, anzeige, **mehr):
    u = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "COMPUTERNAME", "APPDATA", "QT_QPA_PLATFORM")}
    u.update(APPDATA=appdata, KIVRA_RELAY="http://127.0.0.1:9", KIVRA_DHT_BOOTSTRAP="", KIVRA_BIND="127.0.0.1",
             XDG_RUNTIME_DIR=appdata,
             # The GL driver leaves small blocks behind in a module it has unloaded by then, which no
             # suppression can name; memory errors are still caught, leaks are left to the unit tests.
             ASAN_OPTIONS="detect_leaks=0")
    if anzeige is not None:
        u["DISPLAY"] = anzeige
    u.update(mehr)
    return u


def x(u, *args, **kw):
    return subprocess.run(list(args), env=u, capture_output=True, text=True, timeout=20, **kw)


def warte_auf_fenster(u, pid):
    for _ in range(100):
        r = x(u, "xdotool", "search", "--pid", str(pid), "--name", "^Kivra$")
        if r.returncode == 0 and r.stdout.strip():
            return r.stdout.split()[0]
        time.sleep(0.1)
    return None


def spalte(u, datei, sx, hoehe):
    """The colours of one pixel column of a screenshot, top to bottom."""
    r = x(u, "convert", datei, "-crop", f"1x{hoehe}+{sx}+0", "+repage", "-depth", "8", "txt:-")
    farben = []
    for zeile in r.stdout.splitlines()[1:]:
        teil = zeile.split("(")[1].split(")")[0].split(",")
        farben.append(tuple(int(float(t)) for t in teil[:3]))
    return farben


def bild(u, arbeit, name):
    datei = os.path.join(arbeit, name + ".png")
    time.sleep(0.4)  # let the 16 ms timer and the scene graph draw the last change
    x(u, "import", "-window", "root", "-crop", "600x720+0+0", datei)
    return datei


def laeufe(farben, ziel, toleranz=3, mindestens=30):
    """Start rows of runs of at least `mindestens` rows whose colour is `ziel`."""
    starts, beginn = [], None
    for y, f in enumerate(farben + [(-99, -99, -99)]):
        gleich = all(abs(a - b) <= toleranz for a, b in zip(f, ziel))
        if gleich and beginn is None:
            beginn = y
        elif not gleich and beginn is not None:
            if y - beginn >= mindestens:
                starts.append(beginn)
            beginn = None
    return starts


ROT = (255, 95, 107)     # the share button, enabled and not hovered
BLAU = (79, 107, 255)    # a switched-on toggle


def main():
    arbeit = tempfile.mkdtemp(prefix="kivra-fenster-")
    try:
        # Without a display: "Error: …" on standard error and exit status 1.
        r = subprocess.run([PROGRAMM], env=umgebung(arbeit, None), capture_output=True, text=True, timeout=30)
        pruefe(r.returncode == 1, f"ohne Anzeige Status 1 (war {r.returncode})")
        pruefe(r.stderr.startswith("Error: "), f"ohne Anzeige 'Error: …' (war {r.stderr!r})")
        r = subprocess.run([PROGRAMM], env=umgebung(arbeit, ":199"), capture_output=True, text=True, timeout=30)
        pruefe(r.returncode == 1 and r.stderr.startswith("Error: "), "unerreichbare Anzeige: Status 1 und 'Error: …'")

        # Xvfb picks a free display itself (-displayfd), so tests side by side never share one.
        lesen, schreiben = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(schreiben), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(schreiben,))
        os.close(schreiben)
        with os.fdopen(lesen) as rohr:
            n = int(rohr.readline().strip())
        try:
            anzeige = f":{n}"
            for _ in range(100):
                if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                    break
                time.sleep(0.05)
            lauf_mit_rechnername(arbeit, anzeige)
            lauf_mit_leerem_namen(arbeit, anzeige)
            if RELAY:
                lauf_mit_treffen(arbeit, anzeige)
        finally:
            xvfb.terminate()
            xvfb.wait(timeout=10)
    finally:
        shutil.rmtree(arbeit, ignore_errors=True)
    if fehler:
        print(f"{len(fehler)} Fehler", flush=True)
        sys.exit(1)


def starte(u):
    prozess = subprocess.Popen([PROGRAMM], env=u, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    fenster = warte_auf_fenster(u, prozess.pid)
    return prozess, fenster


def beende(prozess):
    prozess.send_signal(signal.SIGTERM)
    try:
        return prozess.wait(timeout=15)
    except subprocess.TimeoutExpired:
        prozess.kill()
        return None


def lauf_mit_rechnername(arbeit, anzeige):
    appdata = os.path.join(arbeit, "a1")
    os.makedirs(appdata)
    u = umgebung(appdata, anzeige, COMPUTERNAME="Rechner1")
    prozess, fenster = starte(u)
    pruefe(fenster is not None, "Fenster 'Kivra' erscheint")
    if fenster is None:
        prozess.kill()
        return
    geo = x(u, "xdotool", "getwindowgeometry", "--shell", fenster).stdout
    werte = dict(z.split("=") for z in geo.split())
    pruefe(werte.get("WIDTH") == "520" and werte.get("HEIGHT") == "680", f"Startgröße 520 × 680 ({geo.split()})")
    wx, wy = int(werte["X"]), int(werte["Y"])
    sx = wx + 62  # inside the column, left of every label

    for _ in range(25):  # the first frame may take a moment under the sanitizers
        s0 = bild(u, arbeit, "s0")
        rot = laeufe(spalte(u, s0, sx, 700), ROT)
        if rot:
            break
    pruefe(len(rot) == 1, "mit dem Rechnernamen ist 'Bildschirm teilen' aktiv")
    if len(rot) != 1:
        beende(prozess)
        return
    teilen_y = rot[0]
    name_y = teilen_y - 16 - 42 - 16 - 25
    schalter_y = teilen_y - 16 - 21
    einladung_y = teilen_y + 50 + 16 + 15 + 16 + 25
    beitreten_y = einladung_y + 25 + 16 + 25
    abbrechen_y = beitreten_y + 25 + 16 + 8

    # Emptying the name disables both buttons.
    x(u, "xdotool", "mousemove", str(wx + 200), str(name_y), "click", "1")
    x(u, "xdotool", "key", "ctrl+a", "BackSpace")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    s1 = bild(u, arbeit, "s1")
    pruefe(not laeufe(spalte(u, s1, sx, 700), ROT), "leerer Name: 'Bildschirm teilen' inaktiv")

    x(u, "xdotool", "mousemove", str(wx + 200), str(name_y), "click", "1")
    x(u, "xdotool", "type", "--delay", "20", "Anna")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    s2 = bild(u, arbeit, "s2")
    pruefe(len(laeufe(spalte(u, s2, sx, 700), ROT)) == 1, "getippter Name: 'Bildschirm teilen' aktiv")
    pruefe(not laeufe(spalte(u, s2, sx, 700), BLAU, mindestens=30)[1:], "Kamera anfangs aus")

    # The camera toggle turns blue.
    x(u, "xdotool", "mousemove", str(wx + 100), str(schalter_y), "click", "1")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    s3 = bild(u, arbeit, "s3")
    blau = [y for y in laeufe(spalte(u, s3, sx, 700), BLAU) if y > 200]
    pruefe(len(blau) == 1, "Kamera-Schalter nach dem Klick eingeschaltet")

    # Typing text that holds no invitation leaves "Beitreten" off; pasting one turns it on.
    x(u, "xdotool", "mousemove", str(wx + 150), str(einladung_y), "click", "1")
    x(u, "xdotool", "type", "--delay", "10", "hallo")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    s4 = bild(u, arbeit, "s4")
    # xclip stays behind to serve the selection: it must hold none of our pipes.
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], env=u, input="  Komm dazu: '" + EINLADUNG + "'  \n",
                   text=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
    x(u, "xdotool", "mousemove", str(wx + 58 + 404 - 25), str(einladung_y), "click", "1")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    s5 = bild(u, arbeit, "s5")
    vorher = spalte(u, s4, sx, 700)[beitreten_y]
    nachher = spalte(u, s5, sx, 700)[beitreten_y]
    pruefe(sum(vorher) - sum(nachher) > 40, f"eingefügte Einladung schaltet 'Beitreten' frei ({vorher} → {nachher})")

    # Typing an invitation by hand is an edit and is checked too.
    x(u, "xdotool", "mousemove", str(wx + 150), str(einladung_y), "click", "1")
    x(u, "xdotool", "key", "ctrl+a", "BackSpace")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    s6 = bild(u, arbeit, "s6")
    pruefe(spalte(u, s6, sx, 700)[beitreten_y] == vorher, "geleerte Einladung sperrt 'Beitreten' wieder")
    x(u, "xdotool", "mousemove", str(wx + 150), str(einladung_y), "click", "1")
    x(u, "xdotool", "type", "--delay", "5", EINLADUNG)
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    s7 = bild(u, arbeit, "s7")
    pruefe(spalte(u, s7, sx, 700)[beitreten_y] == nachher, "getippte Einladung schaltet 'Beitreten' frei")

    # "Bildschirm teilen" locks the screen while the meeting opens; "Abbrechen" unlocks it at once.
    x(u, "xdotool", "mousemove", str(wx + 200), str(teilen_y + 25), "click", "1")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    s8 = bild(u, arbeit, "s8")
    pruefe(not laeufe(spalte(u, s8, sx, 700), ROT), "während 'Starte …' ist 'Bildschirm teilen' gesperrt")
    pruefe(spalte(u, s8, sx, 700)[beitreten_y] != nachher, "während 'Starte …' ist 'Beitreten' gesperrt")
    x(u, "xdotool", "mousemove", str(wx + 260), str(abbrechen_y), "click", "1")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    s9 = bild(u, arbeit, "s9")
    pruefe(len(laeufe(spalte(u, s9, sx, 700), ROT)) == 1, "nach 'Abbrechen' ist 'Bildschirm teilen' wieder aktiv")
    pruefe(spalte(u, s9, sx, 700)[beitreten_y] == nachher, "nach 'Abbrechen' ist 'Beitreten' wieder aktiv")

    status = beende(prozess)
    pruefe(status == 0, f"Ende mit Status 0 (war {status})")
    datei = os.path.join(appdata, "Kivra", "einstellungen.json")
    inhalt = open(datei, encoding="utf-8").read() if os.path.exists(datei) else ""
    pruefe(inhalt == '{"name":"Anna","kamera":true,"mikro":false}', f"Einstellungen beim Ende geschrieben ({inhalt!r})")


def lauf_mit_leerem_namen(arbeit, anzeige):
    # A stored empty name stays empty: no fall back to the computer name, both buttons off.
    appdata = os.path.join(arbeit, "a2")
    os.makedirs(os.path.join(appdata, "Kivra"))
    with open(os.path.join(appdata, "Kivra", "einstellungen.json"), "w") as f:
        f.write('{"name":"","kamera":false,"mikro":true}')
    u = umgebung(appdata, anzeige, COMPUTERNAME="Rechner1")
    prozess, fenster = starte(u)
    pruefe(fenster is not None, "Fenster mit gespeicherten Einstellungen")
    if fenster is None:
        prozess.kill()
        return
    for _ in range(25):
        s = bild(u, arbeit, "leer")
        if laeufe(spalte(u, s, 62, 700), (79, 107, 255)):
            break
    farben = spalte(u, s, 62, 700)
    pruefe(not laeufe(farben, ROT), "gespeicherter leerer Name: 'Bildschirm teilen' inaktiv")
    pruefe(len([y for y in laeufe(farben, BLAU) if y > 200]) == 0, "Kamera-Schalter bleibt aus")
    mikro = spalte(u, s, 300, 700)
    pruefe(len([y for y in laeufe(mikro, BLAU) if y > 200]) == 1, "Mikrofon-Schalter gespeichert an")
    pruefe(beende(prozess) == 0, "Ende mit Status 0")


def freier_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def lauf_mit_treffen(arbeit, anzeige):
    # A real host and a real guest through a relay on loopback: sharing screen, copy, paste, join,
    # leave, and "Teilen beenden" back to the start screen.
    port = freier_port()
    relay = subprocess.Popen([RELAY, "--listen", f"127.0.0.1:{port}", "--echo-port", str(freier_port())],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        wirt_daten = os.path.join(arbeit, "wirt")
        gast_daten = os.path.join(arbeit, "gast")
        os.makedirs(wirt_daten)
        os.makedirs(gast_daten)
        uw = umgebung(wirt_daten, anzeige, COMPUTERNAME="Gastgeberin", KIVRA_RELAY=f"http://127.0.0.1:{port}")
        ug = umgebung(gast_daten, anzeige, COMPUTERNAME="Gast1", KIVRA_RELAY=f"http://127.0.0.1:{port}")
        wirt, fw = starte(uw)
        pruefe(fw is not None, "Fenster des Gastgebers")
        for _ in range(25):
            s = bild(uw, arbeit, "w0")
            rot = laeufe(spalte(uw, s, 62, 700), ROT)
            if rot:
                break
        x(uw, "xdotool", "mousemove", "260", str(rot[0] + 25), "click", "1")
        # The sharing screen: the copy button is the one red run left, high up in the card.
        kopieren_y = None
        for _ in range(60):
            time.sleep(0.5)
            s = bild(uw, arbeit, "w1")
            rot = laeufe(spalte(uw, s, 60, 700), ROT)
            if rot and rot[0] < 250:
                kopieren_y = rot[0] + 25
                break
        pruefe(kopieren_y is not None, "Gastgeber zeigt den Teilen-Bildschirm")
        if kopieren_y is None:
            beende(wirt)
            return
        x(uw, "xdotool", "mousemove", "260", str(kopieren_y), "click", "1")
        time.sleep(0.5)
        einladung = x(uw, "xclip", "-selection", "clipboard", "-o").stdout
        pruefe(einladung.startswith("kivra1:"), f"'Einladung kopieren' legt die Einladung ab ({einladung[:20]!r})")

        gast, fg = starte(ug)
        for _ in range(25):
            s = bild(ug, arbeit, "g0")
            rot = laeufe(spalte(ug, s, 62, 700), ROT)
            if rot:
                break
        einladung_y = rot[0] + 50 + 16 + 15 + 16 + 25
        x(ug, "xdotool", "mousemove", str(58 + 404 - 25), str(einladung_y), "click", "1")
        time.sleep(0.5)
        x(ug, "xdotool", "mousemove", "260", str(einladung_y + 25 + 16 + 25), "click", "1")
        geschaut = False
        x(ug, "xdotool", "mousemove", "5", "5")
        for _ in range(60):
            time.sleep(0.5)
            s = bild(ug, arbeit, "g1")
            if laeufe(spalte(ug, s, 62, 700), (0, 0, 0), toleranz=0, mindestens=100):
                geschaut = True
                break
        pruefe(geschaut, "Gast sieht den Zuschauen-Bildschirm")
        geo = x(ug, "xdotool", "getwindowgeometry", "--shell", fg).stdout
        w = dict(z.split("=") for z in geo.split())

        # Leaving: the toolbar shows on pointer movement; its last button is "Verlassen".
        breite, hoehe = int(w["WIDTH"]), int(w["HEIGHT"])
        x(ug, "xdotool", "mousemove", str(breite // 2), str(hoehe // 2), "mousemove", str(breite // 2 + 5), str(hoehe // 2))
        time.sleep(0.3)
        x(ug, "xdotool", "mousemove", str(breite // 2 + 5 + 2 * 62 + 32), str(hoehe - 86 + 35), "click", "1")
        zurueck = False
        for _ in range(20):
            time.sleep(0.25)
            geo = x(ug, "xdotool", "getwindowgeometry", "--shell", fg).stdout
            if "WIDTH=520" in geo and "HEIGHT=680" in geo:
                zurueck = True
                break
        pruefe(zurueck, "'Verlassen' bringt den Gast sofort auf 520 × 680 zurück")
        pruefe(beende(gast) == 0, "Gast endet mit Status 0")

        # "Teilen beenden" is the fourth button of the host's bottom row.
        x(uw, "xdotool", "mousemove", str(260 + 96), str(680 - 20 - 25), "click", "1")
        wieder = False
        for _ in range(20):
            time.sleep(0.25)
            s = bild(uw, arbeit, "w2")
            if laeufe(spalte(uw, s, 62, 700), ROT):
                wieder = True
                break
        pruefe(wieder, "'Teilen beenden' führt zum Startbildschirm")
        pruefe(beende(wirt) == 0, "Gastgeber endet mit Status 0")
    finally:
        relay.terminate()
        relay.wait(timeout=10)


if __name__ == "__main__":
    main()
