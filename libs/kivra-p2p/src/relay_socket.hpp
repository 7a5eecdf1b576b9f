#pragma once
// What a relay connection's TCP socket still holds in the kernel, for the stall rule.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kivra_p2p {

struct SocketStand {
  size_t im_kernel_bytes = 0;     // written by us, not yet acknowledged by the peer
  uint64_t bestaetigt_bytes = 0;  // acknowledged by the peer since the connection began
};

// None when the socket is closed or the kernel does not tell.
std::optional<SocketStand> lies_socket_stand(int fd);
// Caps the socket's send buffer (the kernel books twice the value); false when refused.
bool begrenze_sendepuffer(int fd, size_t bytes);
// Closes with a reset: the kernel drops what still waits for the peer instead of keeping it
// (and its memory) around for a receiver that never reads.
void setze_abbruch_beim_schliessen(int fd);

}  // namespace kivra_p2p
