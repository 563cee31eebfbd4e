// The ledger of mounts carried for clients.
#include "cli/serving/mount_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <iterator>

#include "cli/image/image_header.h"
#include "cli/naming/host_paths.h"
#include "cli/naming/object_paths.h"
#include "host/client/client.h"
#include "host/fs/path_resolution.h"

namespace marovel::serving {

using naming::HostPathOf;
using naming::SameName;

namespace {

// A field of a wire record at `offset`, zero where the input ends first.
template <typename Field>
Field FieldAt(std::span<const uint8_t> input, size_t offset)
{
    Field field{};
    // The test must come before the subtraction, which is unsigned and would wrap for an offset
    // past the end. A 4-byte field at offset 10 of a 12-byte input gets 2 bytes copied; its other
    // two stay zero.
    if (offset < input.size()) {
        std::memcpy(&field, input.data() + offset, std::min(sizeof(field), input.size() - offset));
    }
    return field;
}

// A string field of a wire record: its characters up to the first NUL, never
// past the field's end or the input's.
std::u16string TextAt(std::span<const uint8_t> input, size_t offset, size_t chars)
{
    std::u16string text;
    for (size_t i = 0; i < chars; ++i) {
        // Past the input's end FieldAt yields zero, so a short record ends the text just as a NUL
        // does.
        char16_t c = FieldAt<char16_t>(input, offset + i * sizeof(char16_t));
        if (c == u'\0') {
            break;
        }
        text.push_back(c);
    }
    return text;
}

// Joins what the request asked for with what was found after the mount. The driveLetter flag and
// the sequence keep their defaults here; RecordDriveMount sets the first and Record the second.
LedgerEntry EntryFor(std::u16string mountPoint, std::u16string image, bool readOnly, bool encrypted,
                     uint64_t dataOffset, uint64_t length, const Owner& owner, const MountFacts& facts)
{
    LedgerEntry entry;
    entry.mountPoint = std::move(mountPoint);
    entry.sessionUid = facts.sessionUid;
    entry.image = std::move(image);
    entry.readOnly = readOnly;
    entry.encrypted = encrypted;
    // A size of 0 alone could mean an empty disk or no answer; this flag tells them apart.
    entry.sizeKnown = facts.size.has_value();
    entry.size = facts.size.value_or(0);
    entry.ownerUid = owner.uid;
    entry.ownerName = owner.name;
    entry.dataOffset = dataOffset;
    entry.dataLength = length;
    // LookAtImage leaves the source Unknown for an unencrypted image when the request named none,
    // so Plain is decided here.
    entry.keySource = encrypted ? facts.image.keySource : protocol::KeySource::Plain;
    entry.mountedAt = static_cast<uint64_t>(std::time(nullptr));
    entry.cacheMode = facts.cacheMode;
    entry.fileKnown = facts.image.fileKnown;
    entry.fileDevice = facts.image.fileDevice;
    entry.fileInode = facts.image.fileInode;
    return entry;
}

}  // namespace

// The mount command says how it unlocked the key; for an older client that
// does not, an encrypted image whose first bytes are the Marovel magic is
// unlocked by its passphrase header and any other is a headerless image
// with a key file. Looked at just after the driver opened it; only the image's own folder's
// owner could have replaced it in between, and a flush of a file no kernel
// handle holds fails rather than reaching another. Opened without blocking
// and read only when it is a regular file, as the daemon looks at a path a
// client chose.
ImageFacts LookAtImage(std::u16string_view image, bool encrypted, protocol::KeySource said,
                       const host::security::Identity& owner)
{
    // Each early return below hands back the source the request named and no file identity.
    ImageFacts facts;
    facts.keySource = said;
    std::optional<std::string> hostPath = HostPathOf(image);
    if (!hostPath) {
        return facts;
    }
    int fd = -1;
    {
        // The owner's rights are needed for the open alone: fstat and pread below work on the
        // descriptor, so the scope ends first.
        host::security::FileAccessScope rights(owner);
        if (!rights.ok()) {
            return facts;
        }
        fd = host::fs::OpenWithoutMagicLinks(*hostPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) {
        return facts;
    }
    struct stat status {};
    // Anything but a regular file leaves fileKnown false, which also keeps the pread below from
    // running on it.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        facts.fileKnown = true;
        facts.fileDevice = static_cast<uint64_t>(status.st_dev);
        facts.fileInode = static_cast<uint64_t>(status.st_ino);
    }
    if (said == protocol::KeySource::Unknown && encrypted && facts.fileKnown) {
        std::array<uint8_t, image::kHeaderMagic.size()> head{};
        // Reads at offset 0 and demands the full magic: a file shorter than it gives a short read
        // and counts as headerless, hence KeyFile.
        bool header = pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                      image::HasHeaderMagic(head);
        facts.keySource = header ? protocol::KeySource::PassphraseHeader : protocol::KeySource::KeyFile;
    }
    close(fd);
    return facts;
}

std::u16string DriveMountPoint(char16_t letter)
{
    if (letter >= u'a' && letter <= u'z') {
        letter = static_cast<char16_t>(letter - u'a' + u'A');
    }
    return std::u16string(u"\\??\\") + letter + u":\\";
}

std::u16string LinkOf(std::u16string_view mountPoint, uint32_t sessionUid)
{
    std::u16string_view tail = mountPoint;
    if (tail.rfind(u"\\??\\", 0) == 0) {
        tail.remove_prefix(4);
    }
    while (!tail.empty() && tail.back() == u'\\') {
        tail.remove_suffix(1);
    }
    // Stays empty for the global session, which is how DosDeviceDirectoryOf is asked for the
    // directory that belongs to no single user.
    std::optional<uint32_t> user;
    if (sessionUid != protocol::kGlobalSession) {
        user = sessionUid;
    }
    return host::client::DosDeviceDirectoryOf(user) + u"\\" + std::u16string(tail);
}

MountAsked MountAskedOf(uint32_t code, std::span<const uint8_t> input)
{
    // Any code other than the two mount requests returns these defaults. A volume mount has no
    // letter to read, so its driveLetter stays 0.
    MountAsked asked;
    if (code == IOCTL_MAROVEL_MOUNT_DRIVE) {
        using Request = MAROVEL_DRIVE_MOUNT_REQUEST;
        asked.driveLetter = FieldAt<char16_t>(input, offsetof(Request, DriveLetter));
        asked.image = TextAt(input, offsetof(Request, ImagePath), MAROVEL_PATH_CHARS);
        // Tests the one flag; other bits in MountFlags do not affect the result.
        asked.readOnly = (FieldAt<uint32_t>(input, offsetof(Request, MountFlags)) & MAROVEL_MOUNT_READ_ONLY) != 0;
        asked.encrypted = FieldAt<uint32_t>(input, offsetof(Request, Encryption.Encrypted)) != 0;
        asked.dataOffset = FieldAt<uint64_t>(input, offsetof(Request, DataOffset));
        asked.length = FieldAt<uint64_t>(input, offsetof(Request, Length));
    } else if (code == IOCTL_MAROVEL_MOUNT_VOLUME) {
        using Request = MAROVEL_VOLUME_MOUNT_REQUEST;
        asked.image = TextAt(input, offsetof(Request, ImagePath), MAROVEL_PATH_CHARS);
        asked.readOnly = true;
        asked.encrypted = FieldAt<uint32_t>(input, offsetof(Request, Encryption.Encrypted)) != 0;
        asked.dataOffset = FieldAt<uint64_t>(input, offsetof(Request, DataOffset));
        asked.length = FieldAt<uint64_t>(input, offsetof(Request, Length));
    }
    return asked;
}

void MountLedger::RecordDriveMount(const MountAsked& asked, const Owner& owner, const MountFacts& facts)
{
    LedgerEntry entry = EntryFor(DriveMountPoint(asked.driveLetter), asked.image, asked.readOnly, asked.encrypted,
                                 asked.dataOffset, asked.length, owner, facts);
    // ReserveMount counts entries with this flag against the owner's letter limit, so it must be
    // set before the entry is recorded.
    entry.driveLetter = true;
    Record(std::move(entry));
}

void MountLedger::RecordVolumeMount(const MountAsked& asked, std::u16string_view mountPoint, const Owner& owner,
                                    const MountFacts& facts)
{
    // A volume mount is always read-only.
    Record(EntryFor(std::u16string(mountPoint), asked.image, true, asked.encrypted, asked.dataOffset, asked.length,
                    owner, facts));
}

void MountLedger::Record(LedgerEntry entry)
{
    std::lock_guard lock(mutex_);
    // A new mount on the same name in the same session replaces the old entry, so the pair stays
    // unique. The same letter in another user's session is a different mount and is kept.
    std::erase_if(entries_, [&](const Recorded& e) {
        return e.entry.sessionUid == entry.sessionUid && SameName(e.entry.mountPoint, entry.mountPoint);
    });
    // The number is stored twice and must be set before the move. With next_ at 7, both copies get
    // 7 and next_ becomes 8. The entry's copy travels out with Find, while the outer one is what
    // Retain and ForgetUnlinked compare.
    entry.sequence = next_;
    entries_.push_back(Recorded{std::move(entry), next_++});
}

void MountLedger::ForgetUnlinked(std::u16string_view mountPoint,
                                 const std::function<bool(const LedgerEntry&)>& linkGone)
{
    // Copies rather than references, because other threads may change entries_ while linkGone runs
    // unlocked.
    std::vector<Recorded> named;
    {
        std::lock_guard lock(mutex_);
        std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(named),
                     [&](const Recorded& e) { return SameName(e.entry.mountPoint, mountPoint); });
    }
    std::vector<uint64_t> gone;
    for (const Recorded& recorded : named) {
        if (linkGone(recorded.entry)) {
            gone.push_back(recorded.sequence);
        }
    }
    std::lock_guard lock(mutex_);
    // Erases by sequence, not by name, since the lock was free in between. If entry 4 was found
    // gone and a new mount of that name was recorded meanwhile as 9, then 9 stays.
    std::erase_if(entries_,
                  [&](const Recorded& e) { return std::find(gone.begin(), gone.end(), e.sequence) != gone.end(); });
}

std::optional<LedgerEntry> MountLedger::Find(std::u16string_view mountPoint, uint32_t sessionUid) const
{
    std::lock_guard lock(mutex_);
    // Record keeps name and session unique, so the first match is the only one. The caller gets a
    // copy, which stays valid after the lock is released.
    for (const Recorded& recorded : entries_) {
        if (recorded.entry.sessionUid == sessionUid && SameName(recorded.entry.mountPoint, mountPoint)) {
            return recorded.entry;
        }
    }
    return std::nullopt;
}

std::vector<LedgerEntry> MountLedger::FindAll(std::u16string_view mountPoint) const
{
    std::lock_guard lock(mutex_);
    std::vector<LedgerEntry> found;
    for (const Recorded& recorded : entries_) {
        if (SameName(recorded.entry.mountPoint, mountPoint)) {
            found.push_back(recorded.entry);
        }
    }
    return found;
}

bool MountLedger::ReserveMount(uint32_t owner, bool driveLetter, size_t mounts, size_t letters)
{
    std::lock_guard lock(mutex_);
    Reserved& reserved = reserved_[owner];
    // Starts from the reservations and adds the recorded mounts. With a limit of 4, one reserved
    // and two recorded make 3, so one more is granted; the next request counts 4 and is refused.
    size_t owned = reserved.mounts;
    size_t lettersHeld = reserved.letters;
    for (const Recorded& recorded : entries_) {
        if (recorded.entry.ownerUid == owner) {
            ++owned;
            lettersHeld += recorded.entry.driveLetter ? 1 : 0;
        }
    }
    // The letter limit is tested for drive-letter mounts alone: a volume mount still passes when
    // the owner's letters are used up.
    if (owned >= mounts || (driveLetter && lettersHeld >= letters)) {
        // The lookup by [] may have just made this row; a refusal must not leave an empty one
        // behind.
        if (reserved.mounts == 0) {
            reserved_.erase(owner);
        }
        return false;
    }
    ++reserved.mounts;
    reserved.letters += driveLetter ? 1 : 0;
    return true;
}

void MountLedger::EndReservation(uint32_t owner, bool driveLetter)
{
    std::lock_guard lock(mutex_);
    auto found = reserved_.find(owner);
    if (found == reserved_.end()) {
        return;
    }
    // A row exists only while it has at least one reservation, so this cannot wrap. The letter
    // count relies on the caller passing the same driveLetter as to ReserveMount. Between
    // recording and this call a mount counts twice, which can refuse a request but cannot exceed
    // the limit.
    --found->second.mounts;
    found->second.letters -= driveLetter ? 1 : 0;
    if (found->second.mounts == 0) {
        reserved_.erase(found);
    }
}

uint64_t MountLedger::Mark() const
{
    std::lock_guard lock(mutex_);
    // This is the number the next recorded entry will get, so everything recorded so far lies
    // below it.
    return next_;
}

void MountLedger::Retain(const std::vector<ScopedName>& present, uint64_t mark)
{
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Recorded& e) {
        // With a mark of 5, entry 4 is dropped if absent from the list, while entry 5 stays even
        // if absent. Name and session must both match, and an empty list drops every entry below
        // the mark.
        return e.sequence < mark && std::none_of(present.begin(), present.end(), [&](const ScopedName& name) {
                   return name.second == e.entry.sessionUid && SameName(name.first, e.entry.mountPoint);
               });
    });
}

}  // namespace marovel::serving
