// What the kernel knows of a TCP connection's progress, apart from the HTTP client
// because the kernel's full tcp_info and the C library's short one cannot share a file.
#pragma once

#include <cstdint>
#include <optional>

namespace mc::commands {

// Bytes the peer has acknowledged plus bytes received on socket `fd`: it grows whenever
// data moves on the wire, including data still queued in the kernel on either side.
// None when the kernel does not tell.
std::optional<std::uint64_t> tcp_bytes_moved(int fd);

}  // namespace mc::commands
