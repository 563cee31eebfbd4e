// Counting an export's clients from the kernel's socket tables. nbdkit
// itself keeps no count it would tell, and the tables need no privilege.
#include "cli/export/export_clients.h"

#include <sstream>

#include "cli/ui/text_file.h"

namespace marovel::exporting {

// Lines are "Num RefCount Protocol Flags Type St Inode [Path]"; state 03 is
// a connected socket. The listening socket (state 01) has the path as well
// and is not counted; a path holding spaces is the rest of the line.
size_t CountUnixClients(const std::string& table, const std::string& socketPath)
{
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    size_t count = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode;
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) {
            continue;
        }
        std::string path;
        std::getline(fields >> std::ws, path);
        if (state == "03" && path == socketPath) {
            ++count;
        }
    }
    return count;
}

// Lines are "sl local_address rem_address st ..." with addresses as
// HEX_IP:HEX_PORT; state 01 is established.
size_t CountTcpClients(const std::string& table, uint16_t port)
{
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);
    size_t count = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) {
            continue;
        }
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != "01") {
            continue;
        }
        unsigned long localPort = 0;
        try {
            localPort = std::stoul(local.substr(colon + 1), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        if (localPort == port) {
            ++count;
        }
    }
    return count;
}

size_t UnixClientsOf(const std::string& socketPath)
{
    return CountUnixClients(ui::TextOfFile("/proc/net/unix"), socketPath);
}

size_t TcpClientsOf(uint16_t port)
{
    return CountTcpClients(ui::TextOfFile("/proc/net/tcp"), port) +
           CountTcpClients(ui::TextOfFile("/proc/net/tcp6"), port);
}

}  // namespace marovel::exporting
