// Surveying the mounted disks through the client's namespace queries.
#include "cli/serving/mount_survey.h"

#include <algorithm>
#include <string>

#include "cli/naming/object_paths.h"
#include "host/client/text.h"

namespace marovel::serving {

using naming::StartsWithName;

namespace {

constexpr std::u16string_view kDiskPrefix = u"\\Device\\MarovelDisk";

}  // namespace

std::vector<protocol::MountRecord> SurveyMounts(ServingHub& hub, host::client::Process& viewer)
{
    const uint64_t mark = hub.ledger.Mark();
    std::vector<protocol::MountRecord> mounts;
    std::vector<ScopedName> present;
    std::vector<uint64_t> order;  // per record: its ledger sequence, 0 when unrecorded
    const bool complete = viewer.identity()->IsAdministrator();
    for (const host::client::DosDeviceDirectory& directory : viewer.QueryDosDeviceDirectories()) {
        const uint32_t scope = directory.user.value_or(protocol::kGlobalSession);
        std::vector<std::u16string> names;
        // A user's directory is made at their first link: none yet is no disk.
        (void)viewer.QueryDirectory(directory.path, &names);
        for (const std::u16string& name : names) {
            std::u16string target;
            if (!NT_SUCCESS(viewer.QuerySymbolicLink(directory.path + u"\\" + name, &target)) ||
                !StartsWithName(target, kDiskPrefix)) {
                continue;
            }
            // The driver names mount points "\??\" + link tail + "\".
            std::u16string mountPoint = u"\\??\\" + name + u"\\";
            protocol::MountRecord record;
            record.mountPoint = host::client::ToUtf8(mountPoint);
            record.device = host::client::ToUtf8(target);
            record.sessionUid = scope;
            record.openHandles = hub.handles.CountFor(target);
            uint64_t sequence = 0;
            if (std::optional<LedgerEntry> entry = hub.ledger.Find(mountPoint, scope)) {
                record.recorded = true;
                record.image = host::client::ToUtf8(entry->image);
                record.readOnly = entry->readOnly;
                record.encrypted = entry->encrypted;
                record.sizeKnown = entry->sizeKnown;
                record.size = entry->size;
                record.ownerUid = entry->ownerUid;
                record.ownerName = entry->ownerName;
                record.dataOffset = entry->dataOffset;
                record.dataLength = entry->dataLength;
                record.keySource = entry->keySource;
                record.mountedAt = entry->mountedAt;
                record.cacheMode = entry->cacheMode;
                sequence = entry->sequence + 1;
            }
            present.emplace_back(std::move(mountPoint), scope);
            mounts.push_back(std::move(record));
            order.push_back(sequence);
        }
    }
    // Oldest first, as the mounts were made (disks the ledger does not know
    // come first), so a caller that wants the newest first reverses it.
    std::vector<size_t> index(mounts.size());
    for (size_t i = 0; i < index.size(); ++i) {
        index[i] = i;
    }
    std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) { return order[a] < order[b]; });
    std::vector<protocol::MountRecord> sorted;
    sorted.reserve(mounts.size());
    for (size_t i : index) {
        sorted.push_back(std::move(mounts[i]));
    }
    mounts = std::move(sorted);
    // Only a survey that saw every scope may tell the ledger what is gone.
    if (complete) {
        hub.ledger.Retain(present, mark);
    }
    return mounts;
}

}  // namespace marovel::serving
