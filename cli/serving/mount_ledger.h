// What the daemon (or the in-process host) knows of the mounts its clients
// made: the image behind each mount point, its size (as the driver gave it
// just after the mount), whether it is read-only or encrypted, and who
// mounted it. The namespace says which disks
// exist; the ledger adds what the namespace cannot tell. Never holds key
// material. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/protocol/messages.h"
#include "control/marovel_public.h"
#include "host/security/identity.h"

namespace marovel::serving {

struct LedgerEntry {
    std::u16string mountPoint;                       // \??\E:\ or \??\MarovelDiskVolume0\ as the driver forms it
    uint32_t sessionUid = protocol::kGlobalSession;  // where the link lives
    bool driveLetter = false;                        // a drive-letter mount (else a volume mount)
    std::u16string image;                            // the image's object path as the mount request gave it
    bool readOnly = false;
    bool encrypted = false;
    bool sizeKnown = false;
    uint64_t size = 0;
    uint32_t ownerUid = 0;
    std::string ownerName;
    uint64_t dataOffset = 0;
    uint64_t dataLength = 0;  // as asked: 0 is to the end of the image
    protocol::KeySource keySource = protocol::KeySource::Unknown;
    uint64_t mountedAt = 0;                                        // seconds since 1970
    protocol::CacheMode cacheMode = protocol::CacheMode::Default;  // how the image is cached
    uint64_t sequence = 0;  // the order of recording: later mounts have higher numbers
    // The image file's identity when the mount was recorded, so a flush
    // reaches the file the driver opened even if its name moves later.
    bool fileKnown = false;
    uint64_t fileDevice = 0;
    uint64_t fileInode = 0;
};

struct Owner {
    uint32_t uid = 0;
    std::string name;
};

// What a mount request asked for, as far as the ledger keeps it: read from
// the client's record field by field, so that the key in it is not copied.
struct MountAsked {
    char16_t driveLetter = 0;  // a drive-letter mount's letter, as sent
    std::u16string image;      // ImagePath up to its NUL, never past the field
    bool readOnly = false;     // a volume mount is always read-only
    bool encrypted = false;
    uint64_t dataOffset = 0;
    uint64_t length = 0;
};

// The input of IOCTL_MAROVEL_MOUNT_DRIVE or IOCTL_MAROVEL_MOUNT_VOLUME
// (`code`), as much of it as the client sent: the fields past its end read
// as zero.
MountAsked MountAskedOf(uint32_t code, std::span<const uint8_t> input);

// What the image file showed just after the mount, looked at with the
// owner's own file rights and resolved as the host resolves the driver's
// open (no magic links, no kernel file systems), so the daemon, root for
// everyone, learns nothing of a file the owner could not open: its identity
// for flushes, and its key source (passphrase header or key file) when the
// mount request did not say it (a client of protocol versions 1 and 2).
struct ImageFacts {
    protocol::KeySource keySource = protocol::KeySource::Unknown;
    bool fileKnown = false;
    uint64_t fileDevice = 0;
    uint64_t fileInode = 0;
};

// Looks at the image of a mount (its object path as the request gave it)
// with `owner`'s file rights; no file for what is not on drive C: or cannot
// be opened so. The key source is `said` when the request said one (the
// image's bytes are then not read), else what the image's first bytes show
// (Unknown when they cannot be read).
ImageFacts LookAtImage(std::u16string_view image, bool encrypted, protocol::KeySource said,
                       const host::security::Identity& owner);

// What the host says of a mount that just succeeded, asked as its owner:
// which DOS-device names hold its link, the disk's size as the driver
// reports it (nothing when the driver would not say), and its image.
struct MountFacts {
    uint32_t sessionUid = protocol::kGlobalSession;
    std::optional<uint64_t> size;
    ImageFacts image;
    protocol::CacheMode cacheMode = protocol::CacheMode::Default;  // the mode the image was opened in
};

// A mount point in the namespace it lives in.
using ScopedName = std::pair<std::u16string, uint32_t>;

class MountLedger {
public:
    // Record a mount that succeeded, as its request asked for it.
    void RecordDriveMount(const MountAsked& asked, const Owner& owner, const MountFacts& facts);
    void RecordVolumeMount(const MountAsked& asked, std::u16string_view mountPoint, const Owner& owner,
                           const MountFacts& facts);
    // An unmount of this mount point succeeded: forget the entries of that
    // name whose link is gone (the driver picked one; `linkGone`, asked of
    // the namespace, says which; it runs without the ledger's lock held).
    void ForgetUnlinked(std::u16string_view mountPoint, const std::function<bool(const LedgerEntry&)>& linkGone);

    std::optional<LedgerEntry> Find(std::u16string_view mountPoint, uint32_t sessionUid) const;
    // Every entry of this mount point name, whichever names hold its link.
    std::vector<LedgerEntry> FindAll(std::u16string_view mountPoint) const;

    // Room for one more mount of `owner` while its request is with the
    // driver: false, and nothing reserved, when the owner's recorded and
    // reserved mounts reach `mounts`, or, for a drive-letter mount, its
    // drive letters reach `letters`. Each reservation that succeeded is
    // ended once the driver has answered (after a success is recorded).
    bool ReserveMount(uint32_t owner, bool driveLetter, size_t mounts, size_t letters);
    void EndReservation(uint32_t owner, bool driveLetter);
    // A mark to take before looking at the namespace, for Retain.
    uint64_t Mark() const;
    // Drops entries recorded before `mark` that are not in `present` (disks
    // that went away without an unmount the ledger saw). Entries recorded
    // since the mark are kept: their links may have appeared after the
    // namespace was looked at.
    void Retain(const std::vector<ScopedName>& present, uint64_t mark);

private:
    void Record(LedgerEntry entry);

    struct Recorded {
        LedgerEntry entry;
        uint64_t sequence;
    };
    struct Reserved {
        size_t mounts = 0;
        size_t letters = 0;
    };
    mutable std::mutex mutex_;
    std::vector<Recorded> entries_;
    std::map<uint32_t, Reserved> reserved_;
    uint64_t next_ = 0;
};

// The mount point name of a drive-letter mount: \??\E:\ .
std::u16string DriveMountPoint(char16_t letter);

// The link of a mount point in the DOS-device names of `sessionUid`'s logon
// session, whose directory the host's client interface names: \??\E:\ is
// \GLOBAL??\E: for kGlobalSession, the E: in uid 1000's directory for 1000.
std::u16string LinkOf(std::u16string_view mountPoint, uint32_t sessionUid);

}  // namespace marovel::serving
