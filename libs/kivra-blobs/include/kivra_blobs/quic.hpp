#pragma once
// The transfer protocol on a real peer-to-peer connection: bidirectional QUIC streams.

#include <memory>

#include <kivra_blobs/strom.hpp>
#include <kivra_p2p/endpunkt.hpp>

namespace kivra_blobs {

// Shares the connection; dropping the result does not close it.
std::shared_ptr<Verbindung> ueber_quic(std::shared_ptr<kivra_p2p::Verbindung> verbindung);

}  // namespace kivra_blobs
