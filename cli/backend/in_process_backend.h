// The in-process backend: the command served as a client of a host in this
// process, with the identity of the user running the CLI.
#pragma once

#include <memory>

#include "cli/backend/backend.h"
#include "cli/backend/in_process_host.h"
#include "cli/serving/served_client.h"

namespace marovel::backend {

// The identity the user running this process has on the host: root is an
// administrator, anyone else an ordinary user, with their own credentials.
host::client::IdentityPtr IdentityOfThisProcess();
serving::PeerInfo PeerOfThisProcess();

class InProcessBackend : public Backend {
public:
    InProcessBackend(InProcessHost& host, host::client::IdentityPtr identity, serving::PeerInfo peer);
    explicit InProcessBackend(InProcessHost& host);  // as this process's user

    NTSTATUS Open(std::u16string_view path, ACCESS_MASK access, Handle* handle, ULONG shareAccess = 3) override;
    NTSTATUS DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                             ULONG outputLength, ULONG_PTR* information) override;
    NTSTATUS MountControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                          ULONG outputLength, ULONG_PTR* information, protocol::CacheMode cacheMode,
                          protocol::KeySource keySource) override;
    NTSTATUS Read(Handle handle, uint64_t offset, void* buffer, ULONG length, ULONG_PTR* information) override;
    NTSTATUS Write(Handle handle, uint64_t offset, const void* buffer, ULONG length, ULONG_PTR* information) override;
    NTSTATUS Close(Handle handle) override;
    NTSTATUS Flush(Handle handle) override;
    std::vector<protocol::MountRecord> ListMounts() override;
    std::vector<protocol::Holder> Holders(std::u16string_view path) override;
    uint32_t MaxTransfer() const override;
    std::string Describe() const override;

private:
    serving::ServedClient served_;
};

}  // namespace marovel::backend
