// Counting an export's NBD clients from the kernel's socket tables: only
// connected sockets on the export's own path or port count, never the
// listening socket, another socket, or a connection in another state.
#include <gtest/gtest.h>

#include "cli/export/export_clients.h"

namespace marovel::exporting {
namespace {

TEST(ExportClients, UnixTableCountsConnectedSocketsOnTheExportsPathOnly)
{
    const std::string table =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 101 /run/user/1000/marovel-export-E.sock\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 102 /run/user/1000/marovel-export-E.sock\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 103 /run/user/1000/marovel-export-E.sock\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 104 /run/user/1000/marovel-export-F.sock\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 105\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 106 /tmp/a folder/with spaces.sock\n"
        "garbage\n";
    EXPECT_EQ(2u, CountUnixClients(table, "/run/user/1000/marovel-export-E.sock"));
    EXPECT_EQ(1u, CountUnixClients(table, "/tmp/a folder/with spaces.sock"));
    EXPECT_EQ(0u, CountUnixClients(table, "/run/user/1000/marovel-export-G.sock"));
}

TEST(ExportClients, TcpTableCountsEstablishedConnectionsOnTheLocalPortOnly)
{
    // Port 10809 is 2A39; state 01 established, 0A listening, 06 time-wait.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:2A39 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1\n"
        "   1: 0100007F:2A39 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 2\n"
        "   2: 0100007F:D431 0100007F:2A39 01 00000000:00000000 00:00000000 00000000  1000        0 3\n"
        "   3: 0100007F:2A39 0100007F:D432 06 00000000:00000000 00:00000000 00000000  1000        0 4\n"
        "   4: 0100007F:2A39 0100007F:D433 01 00000000:00000000 00:00000000 00000000  1000        0 5\n";
    EXPECT_EQ(2u, CountTcpClients(table, 10809));
    EXPECT_EQ(1u, CountTcpClients(table, 0xD431));
    EXPECT_EQ(0u, CountTcpClients(table, 80));
}

}  // namespace
}  // namespace marovel::exporting
