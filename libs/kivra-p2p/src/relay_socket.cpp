// Alone in its file: <linux/tcp.h> (tcp_info with tcpi_bytes_acked) clashes with glibc's
// <netinet/tcp.h>, which asio pulls in.
#include "relay_socket.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kivra_p2p {

std::optional<SocketStand> lies_socket_stand(int fd) {
  if (fd < 0) return std::nullopt;
  int ausstehend = 0;
  if (ioctl(fd, SIOCOUTQ, &ausstehend) != 0 || ausstehend < 0) return std::nullopt;
  tcp_info info{};
  socklen_t laenge = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &laenge) != 0) return std::nullopt;
  SocketStand s;
  s.im_kernel_bytes = static_cast<size_t>(ausstehend);
  // Older kernels hand over a shorter struct; without the counter only an empty queue is progress.
  if (laenge >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    s.bestaetigt_bytes = info.tcpi_bytes_acked;
  return s;
}

bool begrenze_sendepuffer(int fd, size_t bytes) {
  const int wert = static_cast<int>(bytes);
  return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wert, sizeof wert) == 0;
}

void setze_abbruch_beim_schliessen(int fd) {
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace kivra_p2p
