// Reads a Kivra DHT record with bittorrent-dht, a BEP 44 implementation that shares nothing with
// libtorrent, and checks the Ed25519 signature itself with @noble/ed25519.
// Usage: node lies_eintrag.mjs <public key, 64 hex digits> <salt> <host:port,...> <time limit in ms>
// Prints one JSON line: {"seq", "version", "relay", "adressen", "geprueft"}; exit code 1 when nothing
// valid was found.
import { createHash } from 'node:crypto'
import DHT from 'bittorrent-dht'
import * as ed from '@noble/ed25519'

ed.hashes.sha512 = (nachricht) => new Uint8Array(createHash('sha512').update(nachricht).digest())

const [schluesselHex, salz, knotenListe, fristText] = process.argv.slice(2)
const schluessel = Buffer.from(schluesselHex, 'hex')
const frist = Number(fristText)
const knoten = knotenListe.split(',').map((k) => {
  const i = k.lastIndexOf(':')
  return { host: k.slice(0, i), port: Number(k.slice(i + 1)) }
})

let geprueft = 0
function verify (signatur, nachricht, oeffentlich) {
  const ok = ed.verify(new Uint8Array(signatur), new Uint8Array(nachricht), new Uint8Array(oeffentlich))
  if (ok) geprueft++
  return ok
}

function alsAdresse (b) {
  const port = b.readUInt16BE(b.length - 2)
  if (b.length === 6) return `${b[0]}.${b[1]}.${b[2]}.${b[3]}:${port}`
  const gruppen = []
  for (let i = 0; i < 16; i += 2) gruppen.push(b.readUInt16BE(i).toString(16))
  return `[${gruppen.join(':')}]:${port}`
}

function ende (code, text) {
  if (text) process.stdout.write(text + '\n')
  dht.destroy(() => process.exit(code))
}

const dht = new DHT({ bootstrap: false, verify })
const abbruch = setTimeout(() => ende(1, JSON.stringify({ fehler: 'Zeit abgelaufen' })), frist)

dht.listen(0, '127.0.0.1', () => {
  let bekannt = 0
  let gestartet = false
  const frage = () => {
    if (gestartet) return
    gestartet = true
    const ziel = createHash('sha1').update(Buffer.concat([schluessel, Buffer.from(salz)])).digest()
    dht.get(ziel, { salt: Buffer.from(salz), verify }, (err, antwort) => {
      clearTimeout(abbruch)
      if (err || !antwort || !antwort.k || !Buffer.from(antwort.k).equals(schluessel)) {
        return ende(1, JSON.stringify({ fehler: err ? String(err) : 'nicht gefunden' }))
      }
      const v = antwort.v
      ende(0, JSON.stringify({
        seq: antwort.seq,
        version: v.v,
        relay: v.r ? Buffer.from(v.r).toString('utf8') : null,
        adressen: (v.a || []).map((a) => alsAdresse(Buffer.from(a))),
        geprueft
      }))
    })
  }
  // Ask once every node has answered its ping (or after a second with those that did).
  dht.on('node', () => { if (++bekannt === knoten.length) frage() })
  setTimeout(frage, 1000)
  for (const k of knoten) dht.addNode(k)
})
