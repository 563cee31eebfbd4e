// marovel version
#include <cstdio>

#include "cli/commands/commands.h"
#include "cli/commands/control_channel.h"
#include "cli/protocol/messages.h"
#include "cli/ui/json_output.h"
#include "cli/ui/status_advice.h"

namespace marovel::commands {

// Reports the driver's interface version, this program's own version and the daemon protocol
// version. RunVersion asks the driver through a control channel and adds how the backend describes
// itself; RunVersionWithoutDaemon stands in when there is no driver to ask, and prints only what
// is compiled in. Both JSON forms use the same keys.
const char* const kCliVersion = "1.0.0";

int RunVersion(backend::Backend& client, const ui::Console& console, bool json)
{
    ControlChannel control(client, false);
    uint16_t version = 0;
    NTSTATUS status = control.QueryVersion(&version);
    if (!NT_SUCCESS(status)) {
        ui::FailWith("ask the driver for its interface version", status);
    }
    char text[32];
    // The high byte goes before the dot and the low byte after it, both in decimal: 0x010A gives
    // "1.10".
    std::snprintf(text, sizeof(text), "%u.%u", version >> 8, version & 0xFF);
    char hex[8];
    // Sixteen bits need at most four hex digits, so "0x010A" with its terminator takes 7 of the 8
    // bytes.
    std::snprintf(hex, sizeof(hex), "0x%04X", version);
    if (json) {
        console.out << ui::JsonText(ui::Json{{"interfaceVersion", version},
                                             {"interfaceVersionText", text},
                                             {"cliVersion", kCliVersion},
                                             {"protocolVersion", protocol::kProtocolVersion},
                                             {"via", client.Describe()}})
                    << "\n";
        return 0;
    }
    console.out << "driver interface version " << text << " (" << hex << ")\n"
                << "marovel " << kCliVersion << ", daemon protocol " << protocol::kProtocolVersion << ", via "
                << client.Describe() << "\n";
    return 0;
}

int RunVersionWithoutDaemon(const ui::Console& console, bool json, const std::string& why)
{
    if (json) {
        // What only the driver could answer is null rather than left out, so a script can look up
        // the same keys with or without a daemon.
        console.out << ui::JsonText(ui::Json{{"interfaceVersion", nullptr},
                                             {"interfaceVersionText", nullptr},
                                             {"cliVersion", kCliVersion},
                                             {"protocolVersion", protocol::kProtocolVersion},
                                             {"via", nullptr}})
                    << "\n";
    } else {
        console.out << "marovel " << kCliVersion << ", daemon protocol " << protocol::kProtocolVersion << "\n";
    }
    // The explanation goes to the error stream, which keeps standard output parseable under
    // --json.
    console.err << "marovel: no driver to ask for its interface version: " << why
                << "\n  The driver runs in the daemon: start it with 'marovel daemon' (as root to serve every "
                   "user), or point --socket or $MAROVEL_SOCKET at a running one.\n";
    return ui::kExitUnreachable;
}

}  // namespace marovel::commands
