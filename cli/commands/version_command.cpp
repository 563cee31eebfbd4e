// marovel version
#include <cstdio>

#include "cli/commands/commands.h"
#include "cli/commands/control_channel.h"
#include "cli/protocol/messages.h"
#include "cli/ui/json_writer.h"
#include "cli/ui/status_advice.h"

namespace marovel::commands {

const char* const kCliVersion = "1.0.0";

int RunVersion(client::DeviceClient& client, const ui::Console& console, bool json)
{
    ControlChannel control(client, false);
    uint16_t version = 0;
    NTSTATUS status = control.QueryVersion(&version);
    if (!NT_SUCCESS(status)) {
        ui::FailWith("ask the driver for its interface version", status);
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u", version >> 8, version & 0xFF);
    char hex[8];
    std::snprintf(hex, sizeof(hex), "0x%04X", version);
    if (json) {
        ui::JsonWriter writer;
        writer.BeginObject()
            .Field("interfaceVersion", uint64_t{version})
            .Field("interfaceVersionText", text)
            .Field("cliVersion", kCliVersion)
            .Field("protocolVersion", uint64_t{protocol::kProtocolVersion})
            .Field("via", client.Describe())
            .EndObject();
        console.out << writer.text() << "\n";
        return 0;
    }
    console.out << "driver interface version " << text << " (" << hex << ")\n"
                << "marovel " << kCliVersion << ", daemon protocol " << protocol::kProtocolVersion << ", via "
                << client.Describe() << "\n";
    return 0;
}

}  // namespace marovel::commands
