#!/usr/bin/env python3
"""cmake --install into a temporary prefix, as a user or a package would: the menu entry names the
installed program and its icon, the program starts under Xvfb with that icon on its window, and
the installed relay, started exactly as its systemd unit starts it, speaks TLS with the given
certificate and answers; desktop-file-validate accepts the menu entry. Then the Debian package of
this build: lintian finds no error and no warning in it, and installed with apt-get (as root) it
is checked the same way and removed again with whatever it brought along."""
import fcntl, glob, http.client, os, re, shlex, shutil, signal, ssl, struct, subprocess, sys, tempfile, time

BAU = sys.argv[1]
fehler = []


def pruefe(bedingung, text):
    print(("ok   " if bedingung else "FAIL ") + text, flush=True)
    if not bedingung:
        fehler.append(text)
    return bedingung


def abschnitt(datei, name):
    """The key=value lines of one [section] of a desktop entry or unit; repeated keys as lists."""
    werte, drin = {}, False
    for zeile in open(datei, encoding="utf-8"):
        zeile = zeile.strip()
        if zeile.startswith("["):
            drin = zeile == f"[{name}]"
        elif drin and "=" in zeile and not zeile.startswith("#"):
            k, v = zeile.split("=", 1)
            werte.setdefault(k, []).append(v)
    return werte


def png_groesse(datei):
    with open(datei, "rb") as f:
        kopf = f.read(24)
    if kopf[:8] != b"\x89PNG\r\n\x1a\n" or kopf[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", kopf[16:24])


def starte_xvfb():
    """Xvfb picks a free display itself (-displayfd), so tests side by side never share one."""
    lesen, schreiben = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(schreiben), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                             "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(schreiben,))
    os.close(schreiben)
    with os.fdopen(lesen) as rohr:
        n = int(rohr.readline().strip())
    for _ in range(100):
        if os.path.exists(f"/tmp/.X11-unix/X{n}"):
            break
        time.sleep(0.05)
    return xvfb, f":{n}"


def umgebung(arbeit, **mehr):
    u = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "APPDATA", "QT_QPA_PLATFORM")}
    # Nothing leaves the machine; the GL driver's leftovers are no leaks of ours.
    u.update(APPDATA=arbeit, XDG_RUNTIME_DIR=arbeit, KIVRA_RELAY="http://127.0.0.1:9", KIVRA_DHT_BOOTSTRAP="",
             KIVRA_BIND="127.0.0.1", ASAN_OPTIONS="detect_leaks=0")
    u.update(mehr)
    return u


def fenster(prefix, arbeit):
    eintrag = abschnitt(os.path.join(prefix, "share/applications/kivra.desktop"), "Desktop Entry")
    pruefe(eintrag.get("Type") == ["Application"] and eintrag.get("Name") == ["Kivra"], "Menüeintrag: Anwendung Kivra")
    befehl = [w for w in shlex.split(eintrag["Exec"][0]) if not w.startswith("%")]
    programm = shutil.which(befehl[0], path=os.path.join(prefix, "bin"))
    pruefe(programm == os.path.join(prefix, "bin", "kivra"), f"Exec={befehl[0]} ist das installierte Programm")
    if shutil.which("desktop-file-validate"):
        r = subprocess.run(["desktop-file-validate", os.path.join(prefix, "share/applications/kivra.desktop")],
                           capture_output=True, text=True, timeout=30)
        pruefe(r.returncode == 0 and not r.stdout.strip(),
               "desktop-file-validate: " + (r.stdout.strip() or r.stderr.strip() or "ohne Einwände"))
    else:
        pruefe(False, "desktop-file-validate fehlt (desktop-file-utils, scripts/install-deps)")
    icon = os.path.join(prefix, "share/icons/hicolor/256x256/apps", eintrag["Icon"][0] + ".png")
    pruefe(png_groesse(icon) == (256, 256), f"Icon {eintrag['Icon'][0]} liegt als 256×256-PNG im hicolor-Thema")
    if not programm:
        return
    xvfb, anzeige = starte_xvfb()
    u = umgebung(arbeit, DISPLAY=anzeige, PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ.get("PATH", ""))
    p = subprocess.Popen(befehl, env=u, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        fid = None
        for _ in range(300):
            r = subprocess.run(["xdotool", "search", "--pid", str(p.pid), "--name", "^Kivra$"], env=u,
                               capture_output=True, text=True, timeout=10)
            if r.returncode == 0 and r.stdout.strip():
                fid = r.stdout.split()[0]
                break
            if p.poll() is not None:
                break
            time.sleep(0.1)
        if pruefe(fid is not None, "das installierte Programm öffnet sein Fenster"):
            r = subprocess.run(["xprop", "-id", fid, "WM_CLASS"], env=u, capture_output=True, text=True, timeout=10)
            pruefe(f'"{eintrag["StartupWMClass"][0]}"' in r.stdout, "WM_CLASS passt zu StartupWMClass des Menüeintrags")
            # _NET_WM_ICON: width, height, then that many ARGB pixels; the logo is 256×256. xprop's
            # length counts 8 bytes per 32-bit item on a 64-bit machine.
            r = subprocess.run(["xprop", "-id", fid, "-len", str(8 * (2 + 256 * 256)), "32c", "_NET_WM_ICON"], env=u,
                               capture_output=True, text=True, timeout=10)
            werte = r.stdout.split("=", 1)[-1].split(",")
            pruefe(len(werte) >= 2 + 256 * 256 and [w.strip() for w in werte[:2]] == ["256", "256"],
                   "das Fenster trägt das 256×256-Icon")
    finally:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        xvfb.terminate()
        xvfb.wait()


def ersetze(wort, env, zugang):
    """systemd's expansion for ExecStart: %d, ${VAR} within a word, $VAR as a word of its own (dropped when unset)."""
    wort = wort.replace("%d", zugang)
    if wort.startswith("$") and not wort.startswith("${"):
        wert = env.get(wort[1:], "")
        return wert.split()
    while "${" in wort:
        a = wort.index("${")
        b = wort.index("}", a)
        wort = wort[:a] + env.get(wort[a + 2:b], "") + wort[b + 1:]
    return [wort]


def relay(prefix, arbeit):
    einheit = os.path.join(prefix, "lib/systemd/system/kivra-relay.service")
    if not pruefe(os.path.exists(einheit), "systemd-Unit installiert"):
        return
    if shutil.which("systemd-analyze"):
        r = subprocess.run(["systemd-analyze", "verify", einheit], capture_output=True, text=True, timeout=30)
        pruefe(r.returncode == 0, "systemd-analyze verify: " + (r.stderr.strip() or "ohne Einwände"))
    dienst = abschnitt(einheit, "Service")
    for haertung in ("DynamicUser=yes", "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes"):
        k, v = haertung.split("=")
        pruefe(dienst.get(k) == [v], f"Unit: {haertung}")
    zugang = tempfile.mkdtemp(prefix="zugang-", dir=arbeit)
    # The credentials the unit loads, as a self-signed certificate for 127.0.0.1.
    namen = dict(c.split(":", 1) for c in dienst.get("LoadCredential", []))
    zert, schl = (os.path.join(zugang, n) for n in namen)
    r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", schl, "-out", zert], capture_output=True, text=True, timeout=30)
    if not pruefe(r.returncode == 0, "Testzertifikat erzeugt"):
        return
    env = dict(e.split("=", 1) for e in dienst.get("Environment", []))
    # What an admin writes into /etc/default/kivra-relay: here a free loopback port.
    env["KIVRA_RELAY_LISTEN"] = "127.0.0.1:0"
    befehl = [w for wort in shlex.split(dienst["ExecStart"][0]) for w in ersetze(wort, env, zugang)]
    pruefe(befehl[0] == os.path.join(prefix, "bin", "kivra-relay"), "ExecStart nennt das installierte kivra-relay")
    p = subprocess.Popen(befehl, env=umgebung(arbeit), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        zeile = p.stdout.readline().strip()
        anfang = "kivra-relay hört auf 127.0.0.1:"
        if not pruefe(zeile.startswith(anfang), f"das Relay startet: {zeile!r}"):
            return
        port = int(zeile[len(anfang):])
        tls = ssl.create_default_context(cafile=zert)
        v = http.client.HTTPSConnection("127.0.0.1", port, context=tls, timeout=10)
        v.request("GET", "/directory/" + "ab" * 32)
        antwort = v.getresponse()
        pruefe(antwort.status == 404, f"das Relay antwortet über TLS mit dem Zertifikat: {antwort.status}")
        v.close()
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            pruefe(p.wait(10) == 0, "SIGTERM beendet das Relay sauber")
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            pruefe(False, "SIGTERM beendet das Relay sauber")


def installierte_pakete():
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Package}:${Architecture} ${db:Status-Status}\\n"],
                       capture_output=True, text=True, timeout=60)
    return {z.split()[0] for z in r.stdout.splitlines() if z.endswith(" installed")}


def paket(arbeit):
    """The package this build makes (scripts/paket makes it from a Release build; the rules are the
    same): its name, its dependencies, its files under /usr; apt-get installs it, the installed
    programs run, the relay's unit stays disabled; then the machine is left as it was found."""
    fehlend = [w for w in ("cpack", "apt-get", "dpkg-deb", "dpkg-query", "dpkg-shlibdeps") if not shutil.which(w)]
    if fehlend:
        print(f"skip Debian-Paket: {', '.join(fehlend)} fehlt; übersprungen", flush=True)
        return
    konfig = os.path.join(BAU, "CPackConfig.cmake")
    version = re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]+)"\)', open(konfig, encoding="utf-8").read()).group(1)
    # apt reads the file as its own user.
    ablage = tempfile.mkdtemp(prefix="kivra-paket-")
    os.chmod(ablage, 0o755)
    try:
        paket_in(arbeit, ablage, konfig, version)
    finally:
        shutil.rmtree(ablage, ignore_errors=True)


def paket_in(arbeit, ablage, konfig, version):
    r = subprocess.run(["cpack", "-G", "DEB", "--config", konfig, "-B", ablage], capture_output=True, text=True,
                       timeout=900)
    debs = glob.glob(os.path.join(ablage, "*.deb"))
    name = f"kivra_{version}_amd64.deb"
    gebaut = r.returncode == 0 and [os.path.basename(d) for d in debs] == [name]
    if not pruefe(gebaut, f"cpack baut {name}" + ("" if gebaut else f": {debs} {r.stderr.strip()[-300:]}")):
        return
    deb = debs[0]
    felder = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Depends"], capture_output=True, text=True,
                            timeout=60).stdout
    abh = felder.split("Depends:", 1)[-1]
    for a in ("libqt6quick6", "libngtcp2", "qml6-module-qtquick,", "qml6-module-qtquick-layouts"):
        pruefe(a in abh, f"Depends nennt {a.rstrip(',')}")
    inhalt = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, timeout=60).stdout
    for d in ("usr/bin/kivra", "usr/bin/kivra-relay", "usr/share/applications/kivra.desktop",
              "usr/share/icons/hicolor/256x256/apps/kivra.png", "usr/lib/systemd/system/kivra-relay.service"):
        pruefe(re.search(r"\./" + re.escape(d) + r"$", inhalt, re.M) is not None, f"das Paket enthält /{d}")
    # Debian's own check of a package: no error and no warning (information and pedantic notes
    # are not shown by default and do not count).
    if shutil.which("lintian"):
        r = subprocess.run(["lintian", "--tag-display-limit", "0", deb], capture_output=True, text=True, timeout=600)
        befunde = [z for z in r.stdout.splitlines() if re.match(r"[EW]: ", z)]
        pruefe(not befunde and r.returncode == 0, "lintian: " + ("; ".join(befunde) or (
            "ohne Fehler und Warnungen" if r.returncode == 0 else f"Status {r.returncode}: {r.stderr.strip()[-300:]}")))
    else:
        pruefe(False, "lintian fehlt (scripts/install-deps)")

    if os.geteuid() != 0:
        print("skip Debian-Paket installieren: apt-get install braucht root; übersprungen", flush=True)
        return

    # One test at a time may own the system's package; another build's test waits here.
    with open("/run/lock/kivra-paket-test.lock", "w") as sperre:
        fcntl.flock(sperre, fcntl.LOCK_EX)
        vorher = installierte_pakete()
        if any(p.startswith("kivra:") for p in vorher):
            print("skip Debian-Paket: kivra ist auf dieser Maschine schon installiert; übersprungen", flush=True)
            return
        u = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        try:
            r = subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", "-o",
                                "DPkg::Lock::Timeout=300", deb], env=u, capture_output=True, text=True, timeout=900)
            if not pruefe(r.returncode == 0, "apt-get install ./" + name + " " + (r.stderr.strip()[-500:] if r.returncode else "")):
                return
            pruefe(os.access("/usr/bin/kivra", os.X_OK) and os.access("/usr/bin/kivra-relay", os.X_OK),
                   "kivra und kivra-relay liegen in /usr/bin")
            einheit = abschnitt("/usr/lib/systemd/system/kivra-relay.service", "Service")
            pruefe(einheit.get("ExecStart", [""])[0].startswith("/usr/bin/kivra-relay "), "die Unit startet /usr/bin/kivra-relay")
            pruefe(not glob.glob("/etc/systemd/system/*/kivra-relay.service"), "der Relay-Dienst ist nicht eingeschaltet")
            fenster("/usr", arbeit)
            relay("/usr", arbeit)
        finally:
            neu = sorted(installierte_pakete() - vorher)
            if neu:
                r = subprocess.run(["apt-get", "purge", "-y", "-q", "-o", "DPkg::Lock::Timeout=300"] + neu, env=u,
                                   capture_output=True, text=True, timeout=900)
                pruefe(r.returncode == 0, "apt-get purge " + " ".join(neu) + " " + r.stderr.strip()[-300:])
            pruefe(installierte_pakete() == vorher and not os.path.exists("/usr/bin/kivra"),
                   "nach dem Entfernen ist die Maschine wie vorher")


def main():
    arbeit = tempfile.mkdtemp(prefix="kivra-installation-")
    try:
        prefix = os.path.join(arbeit, "prefix")
        r = subprocess.run(["cmake", "--install", BAU, "--prefix", prefix], capture_output=True, text=True, timeout=120)
        if not pruefe(r.returncode == 0, "cmake --install " + r.stderr.strip()[-300:]):
            return
        for p in ("bin/kivra", "bin/kivra-relay"):
            pruefe(os.access(os.path.join(prefix, p), os.X_OK), f"{p} installiert")
        fenster(prefix, arbeit)
        relay(prefix, arbeit)
        paket(arbeit)
    finally:
        shutil.rmtree(arbeit, ignore_errors=True)


main()
sys.exit(1 if fehler else 0)
