/*
 * Asks the kernel for TCP_INFO and sums the acknowledged and received byte counts. It gives none
 * when the call fails or the returned structure is too short to reach the received count.
 */
#include "commands/http_client_tcp.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace mc::commands {

std::optional<std::uint64_t> tcp_bytes_moved(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  if (size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

}  // namespace mc::commands
