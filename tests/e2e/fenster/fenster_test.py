#!/usr/bin/env python3
"""The real program under its own Xvfb: the start screen (size, name, buttons, paste, exit), and a
meeting between two programs on two X servers: the sharing screen, the guest's picture and window
size, its toolbar read pixel by pixel, the keys M, K and B, and dragging the camera tile."""
import json, os, re, shutil, signal, socket, subprocess, sys, tempfile, time

PROGRAMM = sys.argv[1]
RELAY = sys.argv[2] if len(sys.argv) > 2 else None
# The Ed25519 base point: a valid device id, so the invitation parses.
EINLADUNG = "kivra1:" + "58" + "66" * 31
fehler = []
# What ALSA, JACK and PortAudio write while they look for devices.
TONLAERM = re.compile(r"^ALSA lib |^Cannot connect to server|^jack server|^JackShm|[Jj]ack|^Expression '.*' failed|PaAlsa")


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


def warte_spalte(u, arbeit, name, sx, passt, frist=10.0):
    """The pixel column at sx once `passt(farben)` holds, or the last one after `frist` seconds: a
    loaded window draws a change late, so a single screenshot would judge too early."""
    ende = time.monotonic() + frist
    while True:
        farben = spalte(u, bild(u, arbeit, name), sx, 700)
        if passt(farben) or time.monotonic() > ende:
            return farben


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


def starte_xvfb(groesse="1600x1000"):
    """Xvfb picks a free display itself (-displayfd), so tests side by side never share one."""
    lesen, schreiben = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(schreiben), "-screen", "0", groesse + "x24", "-nolisten", "tcp",
                             "-noreset"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(schreiben,))
    os.close(schreiben)
    with os.fdopen(lesen) as rohr:
        n = int(rohr.readline().strip())
    for _ in range(100):
        if os.path.exists(f"/tmp/.X11-unix/X{n}"):
            break
        time.sleep(0.05)
    return xvfb, f":{n}"


def main():
    arbeit = tempfile.mkdtemp(prefix="kivra-fenster-")
    try:
        # Without a display: "Error: …" on standard error and exit status 1.
        r = subprocess.run([PROGRAMM], env=umgebung(arbeit, None), capture_output=True, text=True, timeout=30)
        pruefe(r.returncode == 1, f"ohne Anzeige Status 1 (war {r.returncode})")
        pruefe(r.stderr.startswith("Error: "), f"ohne Anzeige 'Error: …' (war {r.stderr!r})")
        r = subprocess.run([PROGRAMM], env=umgebung(arbeit, ":199"), capture_output=True, text=True, timeout=30)
        pruefe(r.returncode == 1 and r.stderr.startswith("Error: "), "unerreichbare Anzeige: Status 1 und 'Error: …'")

        xvfb, anzeige = starte_xvfb()
        try:
            lauf_mit_rechnername(arbeit, anzeige)
            lauf_mit_leerem_namen(arbeit, anzeige)
            lauf_mit_hostname(arbeit, anzeige)
            lauf_mit_langem_namen(arbeit, anzeige)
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


def starte(u, ausgabe=subprocess.DEVNULL):
    # Standard error goes to a file beside the settings, so a crash report can be shown.
    protokoll = open(os.path.join(u["APPDATA"], "stderr.txt"), "w")
    prozess = subprocess.Popen([PROGRAMM], env=u, stdout=ausgabe, stderr=protokoll, text=True)
    prozess.protokoll = protokoll
    fenster = warte_auf_fenster(u, prozess.pid)
    return prozess, fenster


def warte_auf_text(datei, text, frist=20.0):
    """The file's text once it holds `text`, or as it is after `frist` seconds."""
    ende = time.monotonic() + frist
    while True:
        with open(datei, encoding="utf-8", errors="replace") as f:
            inhalt = f.read()
        if text in inhalt or time.monotonic() > ende:
            return inhalt
        time.sleep(0.2)


def beende(prozess):
    prozess.send_signal(signal.SIGTERM)
    beginn = time.monotonic()
    try:
        # The program's own end takes at most about 3.5 s; under load a sanitizer build's exit
        # (unregistering the globals of every module) was seen to take more than 15 s on top.
        status = prozess.wait(timeout=60)
    except subprocess.TimeoutExpired:
        # Where it hangs, before it is gone.
        if shutil.which("gdb"):
            r = subprocess.run(["gdb", "-p", str(prozess.pid), "-batch", "-ex", "thread apply all bt 12"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
            print(r.stdout[-30000:], flush=True)
        prozess.kill()
        status = None
    print(f"     Status {status} nach {time.monotonic() - beginn:.1f} s", flush=True)
    prozess.protokoll.close()
    if status != 0:
        with open(prozess.protokoll.name, errors="replace") as f:
            print("".join(f.readlines()[-40:]), flush=True)
    return status


def lauf_mit_rechnername(arbeit, anzeige):
    appdata = os.path.join(arbeit, "a1")
    os.makedirs(appdata)
    # A relay that takes the connection and never answers: the meeting stays in "Starte …" until
    # "Abbrechen". A refused one lets the host go on without a relay within a second, before the click.
    stumm = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stumm.bind(("127.0.0.1", 0))
    stumm.listen(64)
    try:
        lauf_mit_rechnername_und_relay(arbeit, anzeige, appdata, f"http://127.0.0.1:{stumm.getsockname()[1]}")
    finally:
        stumm.close()


def lauf_mit_rechnername_und_relay(arbeit, anzeige, appdata, relay):
    u = umgebung(appdata, anzeige, COMPUTERNAME="Rechner1", KIVRA_RELAY=relay)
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
    f1 = warte_spalte(u, arbeit, "s1", sx, lambda f: not laeufe(f, ROT))
    pruefe(not laeufe(f1, ROT), "leerer Name: 'Bildschirm teilen' inaktiv")

    x(u, "xdotool", "mousemove", str(wx + 200), str(name_y), "click", "1")
    x(u, "xdotool", "type", "--delay", "20", "Anna")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    f2 = warte_spalte(u, arbeit, "s2", sx, lambda f: len(laeufe(f, ROT)) == 1)
    pruefe(len(laeufe(f2, ROT)) == 1, "getippter Name: 'Bildschirm teilen' aktiv")
    pruefe(not laeufe(f2, BLAU, mindestens=30)[1:], "Kamera anfangs aus")

    # The camera toggle turns blue.
    x(u, "xdotool", "mousemove", str(wx + 100), str(schalter_y), "click", "1")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    f3 = warte_spalte(u, arbeit, "s3", sx, lambda f: len([y for y in laeufe(f, BLAU) if y > 200]) == 1)
    blau = [y for y in laeufe(f3, BLAU) if y > 200]
    pruefe(len(blau) == 1, "Kamera-Schalter nach dem Klick eingeschaltet")

    # Typing text that holds no invitation leaves "Beitreten" off; pasting one turns it on.
    x(u, "xdotool", "mousemove", str(wx + 150), str(einladung_y), "click", "1")
    x(u, "xdotool", "type", "--delay", "10", "hallo")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    vorher = spalte(u, bild(u, arbeit, "s4"), sx, 700)[beitreten_y]
    # xclip stays behind to serve the selection: it must hold none of our pipes.
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], env=u, input="  Komm dazu: '" + EINLADUNG + "'  \n",
                   text=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
    # A starved xclip can miss Qt's clipboard time limit, and a failed paste is silent: paste again.
    for _ in range(3):
        x(u, "xdotool", "mousemove", str(wx + 58 + 404 - 25), str(einladung_y), "click", "1")
        x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
        nachher = warte_spalte(u, arbeit, "s5", sx, lambda f: sum(vorher) - sum(f[beitreten_y]) > 40)[beitreten_y]
        if sum(vorher) - sum(nachher) > 40:
            break
    pruefe(sum(vorher) - sum(nachher) > 40, f"eingefügte Einladung schaltet 'Beitreten' frei ({vorher} → {nachher})")

    # Typing an invitation by hand is an edit and is checked too.
    x(u, "xdotool", "mousemove", str(wx + 150), str(einladung_y), "click", "1")
    x(u, "xdotool", "key", "ctrl+a", "BackSpace")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    f6 = warte_spalte(u, arbeit, "s6", sx, lambda f: f[beitreten_y] == vorher)
    pruefe(f6[beitreten_y] == vorher, "geleerte Einladung sperrt 'Beitreten' wieder")
    x(u, "xdotool", "mousemove", str(wx + 150), str(einladung_y), "click", "1")
    x(u, "xdotool", "type", "--delay", "5", EINLADUNG)
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    f7 = warte_spalte(u, arbeit, "s7", sx, lambda f: f[beitreten_y] == nachher)
    pruefe(f7[beitreten_y] == nachher, "getippte Einladung schaltet 'Beitreten' frei")

    # "Bildschirm teilen" locks the screen while the meeting opens; "Abbrechen" unlocks it at once.
    x(u, "xdotool", "mousemove", str(wx + 200), str(teilen_y + 25), "click", "1")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    f8 = warte_spalte(u, arbeit, "s8", sx, lambda f: not laeufe(f, ROT) and f[beitreten_y] != nachher)
    pruefe(not laeufe(f8, ROT), "während 'Starte …' ist 'Bildschirm teilen' gesperrt")
    pruefe(f8[beitreten_y] != nachher, "während 'Starte …' ist 'Beitreten' gesperrt")
    x(u, "xdotool", "mousemove", str(wx + 260), str(abbrechen_y), "click", "1")
    x(u, "xdotool", "mousemove", str(wx + 5), str(wy + 5))
    f9 = warte_spalte(u, arbeit, "s9", sx, lambda f: len(laeufe(f, ROT)) == 1 and f[beitreten_y] == nachher)
    pruefe(len(laeufe(f9, ROT)) == 1, "nach 'Abbrechen' ist 'Bildschirm teilen' wieder aktiv")
    pruefe(f9[beitreten_y] == nachher, "nach 'Abbrechen' ist 'Beitreten' wieder aktiv")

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


def lauf_mit_hostname(arbeit, anzeige):
    # Linux sets no COMPUTERNAME: the first start takes the host name.
    import socket
    appdata = os.path.join(arbeit, "a3")
    os.makedirs(appdata)
    u = umgebung(appdata, anzeige)
    prozess, fenster = starte(u)
    pruefe(fenster is not None, "Fenster ohne COMPUTERNAME")
    if fenster is None:
        prozess.kill()
        return
    for _ in range(25):
        farben = spalte(u, bild(u, arbeit, "hostname"), 62, 700)
        if laeufe(farben, ROT):
            break
    pruefe(len(laeufe(farben, ROT)) == 1, "ohne COMPUTERNAME ist 'Bildschirm teilen' aktiv")
    pruefe(beende(prozess) == 0, "Ende mit Status 0")
    datei = os.path.join(appdata, "Kivra", "einstellungen.json")
    inhalt = open(datei, encoding="utf-8").read() if os.path.exists(datei) else ""
    erwartet = json.dumps({"name": socket.gethostname(), "kamera": False, "mikro": False}, ensure_ascii=False,
                          separators=(",", ":"))
    pruefe(inhalt == erwartet, f"der Hostname steht im Namensfeld und in den Einstellungen ({inhalt!r})")


def lauf_mit_langem_namen(arbeit, anzeige):
    # A pasted name of 300 bytes is cut to the 256 a name may have, before a whole character;
    # typing on at the limit adds nothing. Read back from the field itself through the clipboard.
    appdata = os.path.join(arbeit, "a4")
    os.makedirs(appdata)
    u = umgebung(appdata, anzeige, COMPUTERNAME="Rechner1")
    prozess, fenster = starte(u)
    pruefe(fenster is not None, "Fenster für den langen Namen")
    if fenster is None:
        prozess.kill()
        return
    werte = geometrie(u, fenster)
    wx, wy = werte["X"], werte["Y"]
    rot = []
    for _ in range(25):
        rot = laeufe(spalte(u, bild(u, arbeit, "lang"), wx + 62, 700), ROT)
        if rot:
            break
    if len(rot) != 1:
        pruefe(False, "'Bildschirm teilen' für den langen Namen gefunden")
        beende(prozess)
        return
    name_y = rot[0] - 16 - 42 - 16 - 25
    lang = "\u00e4" * 150
    im_feld = ""
    for _ in range(3):
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], env=u, input=lang, text=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        x(u, "xdotool", "mousemove", str(wx + 200), str(name_y), "click", "1")
        x(u, "xdotool", "key", "ctrl+a", "ctrl+v")
        time.sleep(0.5)
        x(u, "xdotool", "key", "End", "x", "ctrl+a", "ctrl+c")
        time.sleep(0.5)
        im_feld = x(u, "xclip", "-selection", "clipboard", "-o").stdout
        if im_feld.startswith("\u00e4"):
            break
    pruefe(im_feld == "\u00e4" * 128,
           f"langer Name im Feld auf 256 Bytes gekürzt ({len(im_feld.encode())} Bytes, {im_feld[-4:]!r})")
    pruefe(beende(prozess) == 0, "Ende mit Status 0")
    datei = os.path.join(appdata, "Kivra", "einstellungen.json")
    inhalt = json.load(open(datei, encoding="utf-8")) if os.path.exists(datei) else {}
    pruefe(inhalt.get("name") == "\u00e4" * 128, f"der gekürzte Name in den Einstellungen ({inhalt})")


def freier_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def lies_ppm(daten):
    """Width, height and RGB bytes of a binary PPM."""
    werte, i = [], 0
    while len(werte) < 4:
        while daten[i:i + 1].isspace():
            i += 1
        if daten[i:i + 1] == b"#":
            while daten[i:i + 1] != b"\n":
                i += 1
            continue
        j = i
        while not daten[j:j + 1].isspace():
            j += 1
        werte.append(daten[i:j])
        i = j
    return int(werte[1]), int(werte[2]), daten[i + 1:]


class Foto:
    """One screenshot of the whole X screen, read pixel by pixel."""

    def __init__(self, u):
        time.sleep(0.3)  # let the 16 ms timer and the scene graph draw the last change
        r = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=u, capture_output=True, timeout=30)
        self.breite, self.hoehe, self.rgb = lies_ppm(r.stdout)

    def pixel(self, px, py):
        i = (int(py) * self.breite + int(px)) * 3
        return tuple(self.rgb[i:i + 3])


def nah(a, b, toleranz):
    return all(abs(x - y) <= toleranz for x, y in zip(a, b))


def abstand(a, b):
    return sum(abs(x - y) for x, y in zip(a, b))


def mische(grund, oben, alpha):
    return tuple(round(g * (1 - alpha) + o * alpha) for g, o in zip(grund, oben))


def laeufe_in_zeile(foto, py, von, bis, ist_treffer):
    """(start, end) of every run of matching pixels in row py between x von and bis."""
    runs, beginn = [], None
    for px in range(von, bis + 1):
        t = px < bis and ist_treffer(foto.pixel(px, py))
        if t and beginn is None:
            beginn = px
        elif not t and beginn is not None:
            runs.append((beginn, px - 1))
            beginn = None
    return runs


def sichere(u, name):
    ziel = os.environ.get("KIVRA_FENSTER_BILDER")
    if ziel:
        os.makedirs(ziel, exist_ok=True)
        x(u, "import", "-window", "root", os.path.join(ziel, name + ".png"))


def geometrie(u, fenster):
    geo = x(u, "xdotool", "getwindowgeometry", "--shell", fenster).stdout
    werte = dict(z.split("=") for z in geo.split() if "=" in z)
    return {k: int(v) for k, v in werte.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}


BLAU_AN = (79, 107, 255)     # a switched-on round button
ROT_AUS = (229, 48, 47)      # "Verlassen"
GRUEN = (0, 192, 0)          # the host's desktop, so its picture is known on the guest


def leiste_erwartet(g, kacheln, mikro, kamera):
    """The toolbar's buttons as (centre x, width at the sampled row, colour or None for 'off'),
    relative to the window, for a window of g['WIDTH']."""
    knoepfe = [mikro, kamera] + ([False] if kacheln else []) + [False]
    gruppe = 50 * len(knoepfe) + 64 + 14 * len(knoepfe)
    x0 = (g["WIDTH"] - gruppe) / 2
    erwartet = [(x0 + 64 * i + 25, 37.6, BLAU_AN if an else None) for i, an in enumerate(knoepfe)]
    erwartet.append((x0 + 64 * len(knoepfe) + 32, 51.6, ROT_AUS))
    return erwartet


def pruefe_leiste_einmal(u, g, kacheln, mikro, kamera):
    """Reads the toolbar 8 px below its top edge (above the glyphs): every button where the
    layout puts it, as wide as its round shape there, in its colour. Returns (ok, description)."""
    foto = Foto(u)
    mitte = g["X"] + g["WIDTH"] // 2
    zeile = g["Y"] + g["HEIGHT"] - 64 + 8
    grund = foto.pixel(mitte - 180, zeile)
    runs = laeufe_in_zeile(foto, zeile, mitte - 170, mitte + 170, lambda p: abstand(p, grund) > 40)
    gefunden = [((a + b + 1) / 2 - g["X"], b - a + 1) for a, b in runs]
    erwartet = leiste_erwartet(g, kacheln, mikro, kamera)
    beschreibung = f"gefunden {[(round(c, 1), w) for c, w in gefunden]}, erwartet {[(c, w) for c, w, _ in erwartet]}"
    if len(gefunden) != len(erwartet):
        return False, beschreibung
    for (c, w), (ec, ew, farbe) in zip(gefunden, erwartet):
        if abs(c - ec) > 1.5 or abs(w - ew) > 3:
            return False, beschreibung
        ist = foto.pixel(g["X"] + ec, zeile)
        soll = farbe if farbe else mische(grund, (255, 255, 255), 36 / 255)
        if not nah(ist, soll, 12):
            return False, beschreibung + f"; Farbe bei x {ec}: {ist} statt {soll}"
    return True, beschreibung


WACKLER = [0]


def wackle(u, g):
    """Pointer activity in the middle of the window keeps the toolbar up for 3 s. Each call ends
    somewhere else: X merges quick moves, so a move there and back would count as none."""
    WACKLER[0] = (WACKLER[0] + 1) % 8
    mx, my = g["X"] + g["WIDTH"] // 2 + 3 * WACKLER[0], g["Y"] + g["HEIGHT"] // 2
    x(u, "xdotool", "mousemove", str(mx), str(my))


def pruefe_leiste(u, g, text, kacheln=False, mikro=False, kamera=False, versuche=20):
    ok, beschreibung = False, ""
    for _ in range(versuche):
        # Moved twice, so a window slow to draw still shows the toolbar when the picture is taken.
        wackle(u, g)
        time.sleep(0.5)
        wackle(u, g)
        ok, beschreibung = pruefe_leiste_einmal(u, g, kacheln, mikro, kamera)
        if ok:
            break
        time.sleep(0.5)
    pruefe(ok, f"{text} ({beschreibung})")
    return ok


def klicke_einmal(u, g, knopf, kacheln, versuche=20):
    """Clicks toolbar button number `knopf` (0 = microphone, -1 = "Verlassen"). The toolbar hides 3 s
    after the last pointer motion, and a click while it is hidden lands on the picture: so the
    pointer moves onto the button, a screenshot taken after that motion shows the toolbar, and the
    click follows less than 2 s after the motion, however long the screenshot took under load."""
    mitte_x = leiste_erwartet(g, kacheln, False, False)[knopf][0]
    px, py = int(g["X"] + mitte_x), g["Y"] + g["HEIGHT"] - 64 + 25
    for i in range(versuche):
        x(u, "xdotool", "mousemove", str(px + i % 2), str(py))  # a real motion every time
        bewegt = time.monotonic()
        da = pruefe_leiste_einmal(u, g, kacheln, False, False)[1].startswith("gefunden [(")
        if da and time.monotonic() - bewegt < 2.0:
            x(u, "xdotool", "click", "1")
            return True
    return False


def klicke_in_leiste(u, g, knopf, kacheln, erreicht, frist=10.0, versuche=3):
    """Clicks a toolbar button until `erreicht()` holds, waiting up to `frist` seconds after each
    click. A heavily loaded window may still show the toolbar that its timer has already hidden,
    and then the click falls on the picture; the effect, not the screenshot, tells."""
    for _ in range(versuche):
        if klicke_einmal(u, g, knopf, kacheln):
            ende = time.monotonic() + frist
            while time.monotonic() < ende:
                if erreicht():
                    return True
                time.sleep(0.25)
    pruefe(False, f"Knopf {knopf} der Werkzeugleiste wirkt nach {versuche} Klicks nicht")
    return False


def pruefe_standkasten(u, g):
    """The status box: 34 high from y 10, its dark panel over the picture, centred on the window."""
    ok, werte = False, []
    for _ in range(10):
        wackle(u, g)
        time.sleep(0.5)
        wackle(u, g)
        foto = Foto(u)
        mitte = g["X"] + g["WIDTH"] // 2
        # Rows 1 px inside the panel's top and bottom edges lie above and below its text line; the
        # picture just above the panel tells what the panel's 80 % lie over.
        werte = [foto.pixel(mitte, g["Y"] + y) for y in (8, 11, 42, 45)]
        panel = mische(werte[0], (28, 30, 60), 204 / 255)
        ok = nah(werte[1], panel, 12) and nah(werte[2], panel, 12) and nah(werte[3], werte[0], 12)
        if ok:
            break
    pruefe(ok, f"Statuskasten von y 10 bis 44 über dem Bild ({werte})")


def kachel_kanten(foto, g, grund, rechts, unten, breite, hoehe):
    """The tile's measured edges around its expected rectangle, as (left, right, top, bottom)
    relative to the window, or None where no tile is."""
    zeile = int(g["Y"] + unten - hoehe / 2)
    spalte_x = int(g["X"] + rechts - breite / 2)
    treffer = lambda p: abstand(p, grund) > 60
    waag = [r for r in laeufe_in_zeile(foto, zeile, g["X"], g["X"] + g["WIDTH"] - 1, treffer)
            if r[0] <= spalte_x <= r[1]]
    senk, beginn = [], None
    for py in range(g["Y"], g["Y"] + g["HEIGHT"] + 1):
        t = py < g["Y"] + g["HEIGHT"] and treffer(foto.pixel(spalte_x, py))
        if t and beginn is None:
            beginn = py
        elif not t and beginn is not None:
            if beginn <= zeile <= py - 1:
                senk.append((beginn, py - 1))
            beginn = None
    if not waag or not senk:
        return None
    return (waag[0][0] - g["X"], waag[0][1] + 1 - g["X"], senk[0][0] - g["Y"], senk[0][1] + 1 - g["Y"])


def kachel_da(u, g, rechts, unten):
    """Whether the camera tile shows with its right and bottom edges where given."""
    breite = min(max(g["WIDTH"] / 5, 120), 320)
    hoehe = breite * 480 / 640
    foto = Foto(u)
    grund = foto.pixel(g["X"] + 40, g["Y"] + g["HEIGHT"] - 40)
    kanten = kachel_kanten(foto, g, grund, rechts, unten, breite, hoehe)
    return kanten is not None and all(abs(a - b) <= 2 for a, b in zip(kanten, (rechts - breite, rechts, unten - hoehe, unten)))


def pruefe_kachel(u, g, text, rechts, unten, versuche=20):
    """The camera tile (640 × 480, so 3:4 of the column's width) with its right and bottom edges
    where expected, and its corners cut round."""
    breite = min(max(g["WIDTH"] / 5, 120), 320)
    hoehe = breite * 480 / 640
    kanten, ecke_ok, foto = None, False, None
    for _ in range(versuche):
        foto = Foto(u)
        grund = foto.pixel(g["X"] + 40, g["Y"] + g["HEIGHT"] - 40)
        kanten = kachel_kanten(foto, g, grund, rechts, unten, breite, hoehe)
        if kanten and all(abs(a - b) <= 2 for a, b in zip(kanten, (rechts - breite, rechts, unten - hoehe, unten))):
            # The pixel 2 px in from the corner lies wholly outside a radius of 10: the desktop shows there.
            ecke = foto.pixel(g["X"] + rechts - 2, g["Y"] + unten - 2)
            rand = foto.pixel(g["X"] + rechts - 3, g["Y"] + unten - hoehe / 2)
            ecke_ok = abstand(ecke, grund) < 40 and abstand(rand, grund) > 60
            break
        time.sleep(0.5)
    soll = (round(rechts - breite, 1), rechts, round(unten - hoehe, 1), unten)
    pruefe(kanten is not None and ecke_ok, f"{text}: Kachel bei {kanten}, erwartet {soll}, runde Ecken {ecke_ok}")
    return kanten is not None and ecke_ok


def ziehe(u, von_x, von_y, dx, dy, schritte=10):
    x(u, "xdotool", "mousemove", str(von_x), str(von_y), "mousedown", "1")
    for i in range(1, schritte + 1):
        time.sleep(0.05)
        x(u, "xdotool", "mousemove", str(von_x + dx * i // schritte), str(von_y + dy * i // schritte))
    time.sleep(0.1)
    x(u, "xdotool", "mouseup", "1")


def knopfzeile(u, py):
    """The pixels of one row across the sharing screen's card."""
    foto = Foto(u)
    return [foto.pixel(px, py) for px in range(40, 480)]


def unterschied(a, b):
    return sum(abstand(p, q) for p, q in zip(a, b))


def lauf_mit_treffen(arbeit, anzeige):
    # A real host and a real guest through a relay on loopback, each on its own X server: the host
    # shares a green desktop, so the guest's picture, toolbar and tile can be read off its screen.
    port = freier_port()
    relay = subprocess.Popen([RELAY, "--listen", f"127.0.0.1:{port}", "--echo-port", str(freier_port())],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A narrow, tall desktop: the guest scales it by 860 / 1000, and it costs half the pixels of a wide one.
    wirt_xvfb, wirt_anzeige = starte_xvfb("800x1000")
    try:
        time.sleep(0.5)
        wirt_daten = os.path.join(arbeit, "wirt")
        gast_daten = os.path.join(arbeit, "gast")
        os.makedirs(wirt_daten)
        os.makedirs(gast_daten)
        uw = umgebung(wirt_daten, wirt_anzeige, COMPUTERNAME="Gastgeberin", KIVRA_RELAY=f"http://127.0.0.1:{port}")
        ug = umgebung(gast_daten, anzeige, COMPUTERNAME="Gast1", KIVRA_RELAY=f"http://127.0.0.1:{port}",
                      KIVRA_TESTKAMERA="1")
        # The root window's background as a picture; -noreset keeps it after the last client leaves.
        gruen = os.path.join(arbeit, "gruen.png")
        x(uw, "convert", "-size", "800x1000", "xc:#00c000", gruen)
        x(uw, "display", "-window", "root", gruen)
        # Both programs' standard output to files: the sessions' console lines land there.
        wirt_zeilen = os.path.join(wirt_daten, "stdout.txt")
        gast_zeilen = os.path.join(gast_daten, "stdout.txt")
        with open(wirt_zeilen, "w") as f:
            wirt, fw = starte(uw, f)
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
        # The copy button reads "Kopiert" for 2 s after a click, then "Einladung kopieren" again.
        x(uw, "xdotool", "mousemove", "1500", "900")
        vorher = knopfzeile(uw, kopieren_y)
        x(uw, "xdotool", "mousemove", "260", str(kopieren_y), "click", "1", "mousemove", "1500", "900")
        kopiert = knopfzeile(uw, kopieren_y)
        einladung = x(uw, "xclip", "-selection", "clipboard", "-o").stdout
        pruefe(einladung.startswith("kivra1:"), f"'Einladung kopieren' legt die Einladung ab ({einladung[:20]!r})")
        erwartet = "\nEinladung (auf dem anderen Gerät):\n\n  kivra schauen " + einladung + "\n\n"
        zeilen = warte_auf_text(wirt_zeilen, erwartet)
        pruefe(erwartet in zeilen, f"der Gastgeber schreibt die Einladung auf seine Standardausgabe ({zeilen[:300]!r})")
        pruefe("Warte auf Gäste … Tasten im Fenster: M Mikrofon, K Kamera, B Kacheln. Ctrl-C beendet.\n" in zeilen,
               "und die Zeile des Wartens")
        time.sleep(2.2)
        danach = knopfzeile(uw, kopieren_y)
        pruefe(unterschied(vorher, kopiert) > 200, "nach dem Klick zeigt der Knopf 'Kopiert'")
        pruefe(unterschied(vorher, danach) < 60, f"nach 2 s wieder 'Einladung kopieren' ({unterschied(vorher, danach)})")
        sichere(uw, "teilen")

        # The invitation travels to the guest's X server as a user would carry it over.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], env=ug, input=einladung, text=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        with open(gast_zeilen, "w") as f:
            gast, fg = starte(ug, f)
        for _ in range(25):
            s = bild(ug, arbeit, "g0")
            rot = laeufe(spalte(ug, s, 62, 700), ROT)
            if rot:
                break
        sichere(ug, "start")
        einladung_y = rot[0] + 50 + 16 + 15 + 16 + 25
        x(ug, "xdotool", "mousemove", str(58 + 404 - 25), str(einladung_y), "click", "1")
        time.sleep(0.5)
        x(ug, "xdotool", "mousemove", "260", str(einladung_y + 25 + 16 + 25), "click", "1")
        x(ug, "xdotool", "mousemove", "5", "5")

        # Watching: the window takes the picture's size, 800 × 1000 scaled by 0.86.
        g = None
        for _ in range(90):
            time.sleep(0.5)
            g = geometrie(ug, fg)
            if g.get("WIDTH") == 688 and g.get("HEIGHT") == 860:
                break
        pruefe(g.get("WIDTH") == 688 and g.get("HEIGHT") == 860, f"Gast passt das Fenster dem Bild an (688 × 860, war {g})")
        gesehen = False
        for _ in range(40):
            foto = Foto(ug)
            # Right of the host's window its desktop shows; on the left its sharing screen, blue.
            desktop = foto.pixel(g["X"] + g["WIDTH"] - 60, g["Y"] + 150)
            teilen = foto.pixel(g["X"] + 100, g["Y"] + 100)
            if nah(desktop, GRUEN, 30) and teilen[2] > teilen[0] + 60:
                gesehen = True
                break
            time.sleep(0.5)
        pruefe(gesehen, f"Gast sieht das Bild des Gastgebers ({desktop}, {teilen})")
        zeilen = warte_auf_text(gast_zeilen, "Bei Gastgeberin (")
        verbinde, bei = zeilen.find("Verbinde …\n"), zeilen.find("\nBei Gastgeberin (")
        pruefe(0 <= verbinde < bei and ". Tasten im Fenster: M Mikrofon, K Kamera, B Kacheln.\n" in zeilen[bei:],
               f"der Gast schreibt seine Zeilen auf die Standardausgabe ({zeilen[:300]!r})")
        if g.get("WIDTH") != 688 or not gesehen:
            beende(gast)
            beende(wirt)
            return

        pruefe_leiste(ug, g, "Werkzeugleiste: vier runde Knöpfe und 'Verlassen', Mikrofon und Kamera aus")
        pruefe_standkasten(ug, g)
        # 3 s without pointer activity hide the toolbar.
        wackle(ug, g)
        time.sleep(3.5)
        weg = pruefe_leiste_einmal(ug, g, False, False, False)[1]
        pruefe(weg.startswith("gefunden []"), f"die Werkzeugleiste verschwindet nach 3 s Ruhe ({weg})")
        # The folder button opens the folder dialog; the toolbar hides and is dropped meanwhile,
        # and the viewer lives on when the dialog is cancelled.
        ordnerdialog = lambda: x(ug, "xdotool", "search", "--name", "Ordner für dieses Gespräch").stdout.strip() != ""
        klicke_in_leiste(ug, g, 2, False, ordnerdialog, frist=20.0)
        dialog = None
        for _ in range(40):
            time.sleep(0.25)
            r = x(ug, "xdotool", "search", "--name", "Ordner für dieses Gespräch")
            if r.returncode == 0 and r.stdout.strip():
                dialog = r.stdout.split()[0]
                break
        pruefe(dialog is not None, "der Ordnerknopf öffnet 'Ordner für dieses Gespräch'")
        time.sleep(4)  # longer than the toolbar stays
        pruefe(gast.poll() is None, "der Gast läuft, während der Ordnerdialog offen bleibt")
        if dialog:
            x(ug, "xdotool", "windowfocus", "--sync", dialog, "key", "Escape")
            for _ in range(20):
                time.sleep(0.25)
                if x(ug, "xdotool", "search", "--name", "Ordner für dieses Gespräch").stdout.strip() == "":
                    break
        # Without a window manager the X focus stays where the dialog was; give it back, as a
        # window manager would.
        x(ug, "xdotool", "windowfocus", "--sync", fg)
        time.sleep(0.5)
        pruefe(gast.poll() is None, "der Gast läuft nach dem abgebrochenen Ordnerdialog weiter")
        if gast.poll() is not None:
            beende(gast)
            beende(wirt)
            return
        pruefe_leiste(ug, g, "die Werkzeugleiste kommt mit dem Zeiger zurück")
        wackle(ug, g)
        sichere(ug, "schauen")
        # M switches the microphone on and off again; the session confirms, the button follows.
        x(ug, "xdotool", "key", "m")
        pruefe_leiste(ug, g, "Taste M schaltet das Mikrofon ein", mikro=True)
        x(ug, "xdotool", "key", "M")
        pruefe_leiste(ug, g, "Taste M (groß) schaltet das Mikrofon wieder aus")
        # K: the test camera starts, the own tile appears and with it the tiles button.
        x(ug, "xdotool", "key", "k")
        kamera = pruefe_leiste(ug, g, "Taste K schaltet die Kamera ein, der Kachelknopf erscheint",
                               kacheln=True, kamera=True, versuche=40)
        if kamera:
            w, h = g["WIDTH"], g["HEIGHT"]
            if pruefe_kachel(ug, g, "Kachel 16 px vom rechten und unteren Rand", w - 16, h - 16):
                sichere(ug, "schauen_kachel")
                kb = min(max(w / 5, 120), 320)
                kh = kb * 480 / 640
                mx, my = int(g["X"] + w - 16 - kb / 2), int(g["Y"] + h - 16 - kh / 2)
                # Upwards along the right edge, where only the host's green desktop lies behind.
                ziehe(ug, mx, my, -60, -300)
                pruefe_kachel(ug, g, "Ziehen verschiebt die Kachelspalte um (−60, −300)", w - 76, h - 316)
                ziehe(ug, mx - 60, my - 300, 600, 400)
                pruefe_kachel(ug, g, "über den Rand gezogen bleibt die Spalte 16 px im Bild", w - 16, h - 16)
            # The tiles button hides the tiles, and with them goes the button itself; B brings them back.
            klicke_in_leiste(ug, g, 2, True, lambda: not kachel_da(ug, g, w - 16, h - 16))
            pruefe_leiste(ug, g, "Kachelknopf blendet die Kacheln aus", kamera=True)
            x(ug, "xdotool", "key", "b")
            pruefe_leiste(ug, g, "Taste B blendet sie wieder ein", kacheln=True, kamera=True)
            pruefe_kachel(ug, g, "die Kachel kommt an ihrer Stelle zurück", w - 16, h - 16)

        # Leaving: "Verlassen" is the last button of the toolbar.
        start_groesse = lambda: (lambda geo: geo.get("WIDTH") == 520 and geo.get("HEIGHT") == 680)(geometrie(ug, fg))
        zurueck = klicke_in_leiste(ug, g, -1, kamera, start_groesse, frist=5.0)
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
        # Both opened their sound devices for the meeting; on a machine without a sound card (or
        # JACK) the sound library's probing must not reach standard error.
        for wer, daten in (("Gastgeber", wirt_daten), ("Gast", gast_daten)):
            with open(os.path.join(daten, "stderr.txt"), errors="replace") as f:
                laerm = [z.rstrip() for z in f if TONLAERM.search(z)]
            pruefe(not laerm, f"{wer}: nichts von der Tonbibliothek auf stderr ({len(laerm)} Zeilen: {laerm[:3]})")
    finally:
        relay.terminate()
        relay.wait(timeout=10)
        wirt_xvfb.terminate()
        wirt_xvfb.wait(timeout=10)


if __name__ == "__main__":
    main()
