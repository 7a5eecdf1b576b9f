#pragma once
// A media send loop: one source to one peer. A new unidirectional stream at every keyframe, its
// header, then one unit frame per picture through a writer task of its own; a stream the peer or
// the network cannot keep up with is given up instead of waited for.

#include <cstdint>
#include <functional>
#include <memory>

#include <kivra_core/medienrahmen.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_net/geraet.hpp>

#include "empfang.hpp"

namespace kivra {

// Units waiting per stream before the stream is given up.
inline constexpr size_t schreibschlange_groesse = 240;

// The send priority of a media stream. All media go below the control stream (priority 0); the
// screen goes before every camera, so forwarded cameras never starve it, whatever their streams'
// numbers; within a track the newest stream goes before older ones that still hold data, and
// streams of different cameras share round robin.
int32_t stromprioritaet(kivra_core::Spur spur, bool neueste);

// Host form: nimm_schluesselbildbitte (guest, quelle, spur) of the host state, within the guest's
// limit; guest form: fordere_kamera_schluesselbild_an of its Medien. Called from the loop's task.
// False: the request was refused for now; the loop asks again at its next unit until it went out
// or a keyframe came.
using Schluesselbildquelle = std::function<bool()>;

// Writes one stream: its header, then every unit the send loop queues. The loop releasing its side
// finishes the stream after the queued units; a failed write closes the queue, which the loop
// notices at its next unit. Ends with the stream either way.
kivra_laufzeit::Aufgabe<void> schreibe_medienstrom(std::shared_ptr<kivra_p2p::Sendestrom> strom, uint64_t folge,
                                                   uint16_t quelle, kivra_core::Spur spur,
                                                   kivra_laufzeit::SchlangeEmpfaenger<Einheitszeiger> schlange);

// Runs until the broadcast closes or the connection ends; the caller spawns it detached.
kivra_laufzeit::Aufgabe<void> sende_medien(kivra_net::Verbindung verbindung,
                                           kivra_laufzeit::RundrufEmpfaenger<Einheitszeiger> abonnement,
                                           uint16_t quelle, kivra_core::Spur spur, Schluesselbildquelle schluesselbild);

}  // namespace kivra
