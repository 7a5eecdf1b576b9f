#!/usr/bin/env python3
"""The start command's local relay (scripts/mit-relay): with port 3340 taken it ends with a German
message and a non-zero status before the program starts; with the port free the program runs with
KIVRA_RELAY naming a relay that answers. Each case runs in a network namespace of its own, so the
port is the test's alone; without one (not root) only the taken port is checked, on this machine."""
import os, shutil, socket, subprocess, sys, tempfile

MIT_RELAY, RELAY, VERSION = sys.argv[1:4]
fehler = []


def pruefe(bedingung, text):
    print(("ok   " if bedingung else "FAIL ") + text, flush=True)
    if not bedingung:
        fehler.append(text)


# The program mit-relay starts: records the relay it was given and what that relay answers.
PROGRAMM = r"""
import os, sys, urllib.request, urllib.error
url = os.environ.get("KIVRA_RELAY", "")
try:
    urllib.request.urlopen(url + "directory/" + "ab" * 32, timeout=10)
    antwort = "200"
except urllib.error.HTTPError as e:
    antwort = str(e.code)
except Exception as e:
    antwort = type(e).__name__
open(sys.argv[1], "w").write(url + " " + antwort)
"""


def im_namensraum():
    """unshare -n with its loopback up, or None where no namespace can be made."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return None
    r = subprocess.run(["unshare", "-n", "sh", "-c", "ip link set dev lo up"], capture_output=True, timeout=30)
    return ["unshare", "-n", "sh", "-c", 'ip link set dev lo up && exec "$@"', "sh"] if r.returncode == 0 else None


def lauf(arbeit, vorsatz, belegt):
    """mit-relay with the stand-in program; with `belegt` a listener holds TCP 3340 first."""
    marke = os.path.join(arbeit, "gestartet")
    if os.path.exists(marke):
        os.remove(marke)
    halter = ("import socket, sys, time\n"
              "s = socket.socket()\n"
              "try:\n"
              "    s.bind(('127.0.0.1', 3340)); s.listen()\n"
              "except OSError:\n"
              "    pass  # taken already: just as good\n"
              "sys.stdout.write('x'); sys.stdout.flush(); time.sleep(120)\n")
    skript = os.path.join(arbeit, "lauf.sh")
    with open(skript, "w") as f:
        f.write("set -u\n")
        if belegt:
            # The holder says "x" once it holds the port; mit-relay starts after that.
            f.write('exec 3< <(exec python3 -c "$HALTER" 2>/dev/null)\nhalter=$!\nread -r -n 1 -u 3 _\n')
        f.write(f'"$MIT_RELAY" python3 -c "$PROGRAMM" {marke}\nstatus=$?\n')
        if belegt:
            f.write('kill $halter\n')
        f.write('exit $status\n')
    u = {k: v for k, v in os.environ.items() if k not in ("KIVRA_RELAY", "KIVRA_IM_NETZ")}
    u.update(KIVRA_RELAY_PROGRAMM=RELAY, MIT_RELAY=MIT_RELAY, PROGRAMM=PROGRAMM, HALTER=halter,
             KIVRA_DHT_BOOTSTRAP="", ASAN_OPTIONS="detect_leaks=0")
    r = subprocess.run((vorsatz or []) + ["bash", skript], env=u, capture_output=True, text=True, timeout=90)
    gestartet = open(marke).read() if os.path.exists(marke) else None
    return r, gestartet


def main():
    r = subprocess.run([RELAY, "--version"], capture_output=True, text=True, timeout=30)
    pruefe(r.returncode == 0 and r.stdout == f"kivra-relay {VERSION}\n",
           f"kivra-relay --version: {r.returncode} {r.stdout.strip()!r} {r.stderr.strip()[:200]!r}")

    arbeit = tempfile.mkdtemp(prefix="kivra-start-")
    try:
        ns = im_namensraum()
        if ns is None:
            print("skip Namensraum: keiner zu machen; nur der belegte Port auf dieser Maschine", flush=True)
        r, gestartet = lauf(arbeit, ns, belegt=True)
        pruefe(r.returncode != 0, f"Port 3340 belegt: Status {r.returncode}")
        pruefe("Port 3340 ist belegt" in r.stderr, f"… und sagt es auf Deutsch: {r.stderr.strip()[:400]!r}")
        pruefe(gestartet is None, f"… und startet das Programm nicht ({gestartet!r})")
        if ns is not None:
            r, gestartet = lauf(arbeit, ns, belegt=False)
            pruefe(r.returncode == 0, f"Port 3340 frei: Status {r.returncode} {r.stderr.strip()[:400]!r}")
            pruefe(gestartet == "http://127.0.0.1:3340/ 404",
                   f"… das Programm läuft mit dem lokalen Relay, das antwortet ({gestartet!r})")
    finally:
        shutil.rmtree(arbeit, ignore_errors=True)
    if fehler:
        print(f"{len(fehler)} Fehler", flush=True)
        sys.exit(1)


main()
