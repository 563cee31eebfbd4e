// One client as a host serves it: a process with its identity and handle table
// (host::client::Process), and the bookkeeping the CLI's features need
// around it: the mounts it makes go into the ledger, the handles it opens
// into the registry. The daemon makes one per connection; the in-process
// client makes one for the CLI itself. Destroying a served client closes its
// handles, as a process exit does. Calls of one served client come from one
// thread at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/protocol/messages.h"
#include "cli/serving/serving_hub.h"
#include "host/client/client.h"

namespace marovel::serving {

class ServedClient {
public:
    ServedClient(ServingHub& hub, host::client::IdentityPtr identity, PeerInfo peer);
    ~ServedClient();
    ServedClient(const ServedClient&) = delete;
    ServedClient& operator=(const ServedClient&) = delete;

    // Opens one of the driver's devices (control device, disk, volume); any
    // other path is refused with STATUS_ACCESS_DENIED without being opened.
    NTSTATUS Open(std::u16string_view path, ACCESS_MASK access, host::client::Handle* handle, ULONG shareAccess);
    // `cacheMode` is a mount request's choice of how its image is cached
    // (Default: the hub's default), `keySource` its client's word on how its
    // key was given, which the ledger keeps for the listing (Unknown: the
    // ledger looks at the image). Any other request with a mode other than
    // Default or a source other than Unknown, and a mount whose source
    // contradicts its record's encryption, is refused with
    // STATUS_INVALID_PARAMETER, unsent.
    NTSTATUS DeviceIoControl(host::client::Handle handle, ULONG code, const void* input, ULONG inputLength,
                             void* output, ULONG outputLength, ULONG_PTR* information,
                             protocol::CacheMode cacheMode = protocol::CacheMode::Default,
                             protocol::KeySource keySource = protocol::KeySource::Unknown);
    // How a mount that asks for `asked` has its image cached: as asked, or
    // (Default) the hub's default.
    host::client::CacheMode ImageCacheOf(protocol::CacheMode asked) const;
    NTSTATUS Read(host::client::Handle handle, ULONGLONG offset, void* buffer, ULONG length, ULONG_PTR* information);
    NTSTATUS Write(host::client::Handle handle, ULONGLONG offset, const void* buffer, ULONG length,
                   ULONG_PTR* information);
    NTSTATUS Close(host::client::Handle handle);
    // Makes what was written through a disk handle durable: the driver has
    // no flush, so the host syncs the image file the disk's driver holds
    // open (host::client::Process::FlushHeldFile, which wants a handle with
    // write access); only disks mounted through this host's clients are
    // known.
    NTSTATUS Flush(host::client::Handle handle);

    // Whether the last DeviceIoControl was an unmount of a disk that
    // clients held open, answered here without reaching the driver.
    bool AnsweredHeldUnmount() const { return answeredHeld_; }

    std::vector<protocol::MountRecord> ListMounts();
    std::vector<protocol::Holder> Holders(std::u16string_view path);
    bool HoldsHandles() const { return hub_.handles.HoldsAny(id_); }

    const PeerInfo& peer() const { return peer_; }
    const host::client::IdentityPtr& identity() const { return process_.identity(); }

private:
    // STATUS_ACCESS_DENIED unless `path` leads to one of the driver's devices.
    NTSTATUS RequireDriverDevice(std::u16string_view path);
    // A per-user bound as it applies to this client (administrators have none).
    size_t Bound(size_t perUser) const;
    // The mount and unmount requests, with the daemon's checks around them.
    NTSTATUS Mount(host::client::Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                   ULONG outputLength, ULONG_PTR* reported, host::client::CacheMode cacheMode);
    NTSTATUS Unmount(host::client::Handle handle, ULONG code, const std::vector<uint8_t>& request, const void* input,
                     ULONG inputLength, void* output, ULONG outputLength, ULONG_PTR* reported);
    std::vector<std::u16string> DisksNamedBy(ULONG code, const std::vector<uint8_t>& input);
    // What the ledger learns of a mount or an unmount that succeeded.
    void ObserveMount(ULONG code, const MountAsked& asked, const void* output, ULONG_PTR information,
                      host::client::CacheMode cacheMode, protocol::KeySource keySource);
    void ObserveUnmount(ULONG code, const std::vector<uint8_t>& input);
    MountFacts FactsOf(std::u16string_view mountPoint, std::u16string_view image, bool encrypted,
                       host::client::CacheMode cacheMode, protocol::KeySource keySource);
    void ForgetUnlinked(std::u16string_view mountPoint);

    ServingHub& hub_;
    PeerInfo peer_;
    HandleRegistry::ClientId id_;
    host::client::Process process_;
    std::map<host::client::Handle, std::u16string> opens_;  // the device each handle's path ended at
    size_t mostOpen_ = 0;                                   // the most handles held at once
    bool answeredHeld_ = false;
    bool reservedMount_ = false;  // a mount's room in the ledger, while it is sent
};

}  // namespace marovel::serving
