// The NBD clients connected to an export right now, as the kernel's socket
// tables show them: a Unix socket's accepted connections carry the
// listening socket's path (/proc/net/unix), a TCP export's its local port
// (/proc/net/tcp, /proc/net/tcp6).
#pragma once

#include <cstdint>
#include <string>

namespace marovel::exporting {

// Connections accepted on the Unix socket at `socketPath`.
size_t UnixClientsOf(const std::string& socketPath);
// Established TCP connections whose local port is `port`.
size_t TcpClientsOf(uint16_t port);

// The parsers of those tables, for the tests: `table` is the file's text.
size_t CountUnixClients(const std::string& table, const std::string& socketPath);
size_t CountTcpClients(const std::string& table, uint16_t port);

}  // namespace marovel::exporting
