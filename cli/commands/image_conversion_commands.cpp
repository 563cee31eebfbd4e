// marovel image reencrypt | encrypt | decrypt: the data converted in place
// while nothing else has the image open (the OFD lock a mount holds), step
// by step through a journal beside the image, so that a crash at any point
// is resumed by running the same command again.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "cli/commands/commands.h"
#include "cli/commands/image_command_support.h"
#include "cli/image/conversion_journal.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/progress_bar.h"
#include "cli/ui/size_text.h"

namespace marovel::commands {
namespace {

using image::Conversion;

std::vector<uint8_t> HeaderArea(const image::HeaderV2& header)
{
    // The serialized header fills the front and zeros the rest, giving the full area that the plan
    // keeps; RequireOwnHeaderFile later compares its size with what it reads from disk.
    std::vector<uint8_t> area(image::kHeaderAreaBytes, 0);
    image::HeaderV2Bytes bytes = image::SerializeHeaderV2(header);
    std::copy(bytes.begin(), bytes.end(), area.begin());
    return area;
}

// The journal's name is used only in the refusal. The result is dereferenced right after the
// check, so Refusal must not return.
image::HeaderV2 ParseArea(const std::vector<uint8_t>& area, const std::string& journal)
{
    std::string problem;
    std::optional<image::HeaderV2> header = image::ParseHeaderV2(area, &problem);
    if (!header) {
        ui::Refusal("the header kept in " + journal + " cannot be used: " + problem);
    }
    return *header;
}

// Opens a header kept in the journal with the user's secret.
image::ImageKey UnlockKept(const image::HeaderV2& header, const image::SlotSecret& secret, const std::string& path,
                           const char* which)
{
    image::ImageKey key;
    // The empty third argument names no slot, unlike the {i, nullopt} in RunImageReencrypt, so the
    // secret may open whichever slot it fits.
    image::UnlockResult result = image::UnlockV2(header, secret, {}, &key);
    if (result.status != image::UnlockStatus::Unlocked) {
        ui::Refusal(std::string("the secret given does not open the ") + which + " header kept for " + path +
                    "; nothing was changed");
    }
    return key;
}

// Locks the image for the whole operation: nobody may have it open.
void LockOrRefuse(image::OpenedImage& file, const std::string& path)
{
    // The lock goes with the open file, so callers keep the OpenedImage alive until the conversion
    // has ended.
    if (!file.TryLockExclusive()) {
        ui::Refusal(path + " is mounted or open in another program; unmount it first. Nothing was changed");
    }
}

// Shared by new and resumed conversions. A new one must have been through StartConversion first; a
// resumed one comes straight here with the plan read from the journal.
void Run(const ui::Console& console, image::OpenedImage& file, const image::ConversionPlan& plan,
         const image::ConversionKeys& keys, const std::string& label)
{
    ui::ProgressBar progress(console, label, plan.dataLength);
    image::RunConversion(file, plan, keys, [&](uint64_t done, uint64_t) { progress.Update(done); });
    progress.Finish();
}

// A journal of another operation, or of this one: resumed by its own command.
std::optional<image::ConversionPlan> JournalFor(const std::string& path, Conversion operation)
{
    // An empty result means no journal, so the caller starts afresh; a plan means resume. A
    // journal of another operation is refused with the command that finishes it, as its plan and
    // keys would not fit this one.
    std::optional<image::ConversionPlan> plan;
    try {
        plan = image::ReadJournal(path);
    } catch (const image::ImageFileError& error) {
        ui::Refusal(std::string(error.what()) + "; nothing was changed");
    }
    if (plan && plan->operation != operation) {
        ui::Refusal("an 'image " + std::string(image::ConversionName(plan->operation)) + "' of " + path +
                    " is not finished; resume it with 'marovel image " + image::ConversionName(plan->operation) + " " +
                    path + "' first");
    }
    return plan;
}

// The header file as the journal records it: absolute, so that a resume
// from another folder names the same file.
std::string AbsoluteHeaderFile(const std::string& path)
{
    // Works on the text of the path alone, so the file need not exist: run from /srv/images,
    // ../keys/disk.hdr becomes /srv/keys/disk.hdr. Symbolic links are not resolved.
    std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
    if (absolute.size() > image::kMaxHeaderFilePath) {
        ui::UsageError("--header-file: the path is longer than " + std::to_string(image::kMaxHeaderFilePath) +
                       " bytes");
    }
    return absolute;
}

// Brings its own leading space, so it can be appended to a suggested command and adds nothing when
// the header is in the image.
std::string HeaderFileWords(const std::string& headerFile)
{
    return headerFile.empty() ? std::string() : " --header-file " + headerFile;
}

// A resumed encryption or decryption is run with the header where the one
// cut off put it: in the image, or in the same header file.
void RequireSameHeaderPlace(const image::ConversionPlan& plan, const ImageConversionOptions& options)
{
    // The plan's path was made absolute by the same function, so a relative spelling from another
    // folder still matches. Two empty strings also match and mean the header is in the image.
    const std::string given = options.headerFile.empty() ? std::string() : AbsoluteHeaderFile(options.headerFile);
    if (given == plan.headerFile) {
        return;
    }
    const char* name = image::ConversionName(plan.operation);
    ui::Refusal("the 'image " + std::string(name) + "' of " + options.path + " under way keeps its header " +
                (plan.headerFile.empty() ? "in the image" : "in " + plan.headerFile) +
                "; resume it with 'marovel image " + name + " " + options.path + HeaderFileWords(plan.headerFile) +
                "'. Nothing was changed");
}

// A header file there while a conversion with one resumes is the one that
// conversion wrote (its key slots are the journal's), or it is refused:
// the resume rewrites it.
void RequireOwnHeaderFile(const image::ConversionPlan& plan, bool encrypting)
{
    struct stat status {};
    // A header file that is not there is accepted, so a run cut off before writing it, or after
    // removing it, can still resume. lstat does not follow a symbolic link, so a link shows up as
    // one and fails the regular-file test below.
    if (plan.headerFile.empty() || lstat(plan.headerFile.c_str(), &status) != 0) {
        return;
    }
    // An encryption is writing the target header and a decryption is removing the source one, so
    // that is the header the file must match.
    const std::vector<uint8_t>& kept = encrypting ? plan.targetHeader : plan.sourceHeader;
    std::vector<uint8_t> there;
    try {
        there = image::ReadFileBytes(plan.headerFile, 0, image::kHeaderAreaBytes);
    } catch (const image::ImageFileError& error) {
        ui::Refusal(std::string(error.what()) + "; nothing was changed");
    }
    const size_t slotsEnd = image::kSlotTableOffset + image::kSlotCount * image::kSlotBytes;
    // Only the slot table is compared; differences elsewhere in the header are let through. The
    // size test must stay ahead of std::equal, which would otherwise read past the end of a
    // shorter file's bytes.
    if (!S_ISREG(status.st_mode) || there.size() != kept.size() ||
        !std::equal(kept.begin() + image::kSlotTableOffset, kept.begin() + slotsEnd,
                    there.begin() + image::kSlotTableOffset)) {
        ui::Refusal(plan.headerFile + " is not the header this " + (encrypting ? "encryption" : "decryption") +
                    " wrote (its key slots differ from those its journal keeps); move it away and run the command "
                    "again. Nothing was changed");
    }
}

// Finishes an encryption or a decryption that a journal says is under way.
// Each has one key, kept in the header the conversion writes (encryption)
// or removes (decryption), and the user's secret opens it there.
void ResumeOneKeyConversion(const ui::Console& console, image::OpenedImage& file, const image::ConversionPlan& plan,
                            const ImageConversionOptions& options, bool encrypting)
{
    // Both checks come before the secret is asked for, so a wrong header place or a foreign header
    // file ends the command with no prompt and no change.
    RequireSameHeaderPlace(plan, options);
    RequireOwnHeaderFile(plan, encrypting);
    // An encryption being resumed also takes its secret from options.unlock, not from
    // options.replacement: the passphrase was chosen in the first run and sealed into the kept
    // header, so now it only has to open it.
    image::SlotSecret secret = ObtainSecret(options.unlock, "Passphrase for " + options.path);
    image::ImageKey key = UnlockKept(ParseArea(encrypting ? plan.targetHeader : plan.sourceHeader,
                                               image::JournalPath(options.path)),
                                     secret, options.path, encrypting ? "new" : "old");
    console.err << "marovel: resuming the " << (encrypting ? "encryption" : "decryption") << " of " << options.path
                << "\n";
    // The pair is the key to read with, then the key to write with. The null side is the plain
    // one: {null, key} encrypts and {key, null} decrypts.
    Run(console, file, plan, {encrypting ? nullptr : &key, encrypting ? &key : nullptr},
        encrypting ? "encrypting" : "decrypting");
}

// Zero means the option was not given and selects the default. 67108864 bytes, 64M, is the largest
// value taken; 6000 is refused as not a multiple of 4096. Only a new conversion comes here: a
// resumed one runs with the journal's plan and does not look at the option.
uint64_t ChunkBytes(const ImageConversionOptions& options)
{
    if (options.chunkBytes != 0 && (options.chunkBytes % 4096 != 0 || options.chunkBytes > (uint64_t{64} << 20))) {
        ui::UsageError("--chunk-size takes a multiple of 4096 bytes, at most 64M");
    }
    return options.chunkBytes != 0 ? options.chunkBytes : image::kDefaultChunkBytes;
}

uint64_t DataLengthOf(const image::ImageProbe& probe)
{
    // A recorded length of 0 means the data runs to the end of the file: 1052672 bytes with data
    // at 4096 give 1048576. A file that ends before its data offset gives 0 instead of a wrapped
    // subtraction, and RequireConvertible refuses that.
    uint64_t length = probe.DataLength();
    if (length == 0) {
        length = probe.fileSize > probe.DataOffset() ? probe.fileSize - probe.DataOffset() : 0;
    }
    return length;
}

// Callers may dereference headerV2 only after this has returned. The order matters as well: a
// missing header, a detached one and version 1 each get their own message before the layout is
// looked at.
void RequireConvertible(const image::ImageProbe& probe, const std::string& path)
{
    RequireHeader(probe, path, "so it is not encrypted with a header");
    RefuseDetachedHeader(probe, path);
    if (!probe.headerV2) {
        ui::Refusal(path + " has a version-1 header; 'marovel image upgrade " + path + "' makes it version 2 first");
    }
    const uint64_t length = DataLengthOf(probe);
    // A file of exactly 4096 bytes with no recorded length has 0 bytes of data and is refused, as
    // is a header that claims more data than the file holds.
    if (probe.DataOffset() != image::kHeaderAreaBytes || length == 0 || length % 4096 != 0 ||
        probe.fileSize < probe.DataOffset() + length) {
        ui::Refusal(path +
                    " does not have the layout this command converts (data at 4096, whole blocks, all "
                    "within the file); nothing was changed");
    }
}

}  // namespace

// Replaces the data key itself, unlike a passphrase change: every slot that is kept has to be
// sealed again, which takes its secret. The lock is taken before either path, and all refusals of
// a new run come before StartConversion.
int RunImageReencrypt(const ui::Console& console, const ImageConversionOptions& options)
{
    try {
        std::optional<image::ConversionPlan> plan = JournalFor(options.path, Conversion::Reencrypt);
        image::OpenedImage file(options.path);
        LockOrRefuse(file, options.path);
        if (plan) {
            image::SlotSecret secret = ObtainSecret(options.unlock, "Passphrase for " + options.path);
            const std::string journal = image::JournalPath(options.path);
            // One secret opens both kept headers, because the first run sealed each target slot
            // with the same secret that opened it in the source. The extra secrets are therefore
            // not asked for on a resume.
            image::ImageKey old = UnlockKept(ParseArea(plan->sourceHeader, journal), secret, options.path, "old");
            image::ImageKey next = UnlockKept(ParseArea(plan->targetHeader, journal), secret, options.path, "new");
            console.err << "marovel: resuming the re-encryption of " << options.path << "\n";
            Run(console, file, *plan, {&old, &next}, "re-encrypting");
            console.out << "re-encrypted " << options.path << " to a new data key (resumed)\n";
            return 0;
        }
        // Probed only once the lock is held, so the header and sizes used below are not those of
        // an image that is mounted.
        image::ImageProbe probe = ProbeOrFail(options.path);
        RequireConvertible(probe, options.path);
        // The secrets: the unlocking one, then any more the user gave for
        // other slots; each slot is sealed anew under the first that opens it.
        std::vector<image::SlotSecret> secrets;
        secrets.push_back(ObtainSecret(options.unlock, "Passphrase for " + options.path));
        // In this loop and the next, file is a path and hides the locked image of the same name.
        for (const std::string& file : options.morePassphraseFiles) {
            ui::PassphraseSource source;
            source.file = file;
            // The extra files follow the same choice about readable secret files as the main one.
            // The prompt is empty because the source names a file.
            source.refuseReadable = options.unlock.passphrase.refuseReadable;
            secrets.push_back({image::SlotKind::Passphrase, ui::ObtainPassphrase(source, "", false)});
        }
        for (const std::string& file : options.moreKeyFiles) {
            ImageUnlock unlock;
            unlock.keyFile = file;
            unlock.passphrase.refuseReadable = options.unlock.passphrase.refuseReadable;
            secrets.push_back(ObtainSecret(unlock, ""));
        }
        const image::HeaderV2& header = *probe.headerV2;
        std::optional<image::ImageKey> old;
        std::vector<std::pair<size_t, size_t>> opened;  // slot, the secret that opens it
        std::vector<size_t> others;
        // Sorts the slots in use by whether a secret opens them. With slots 0, 1 and 3 in use, a
        // first secret for 0 and a second for 3, opened becomes {0,0}, {3,1} and others becomes
        // {1}.
        for (size_t i = 0; i < image::kSlotCount; ++i) {
            if (header.slots[i].kind == image::SlotKind::Empty) {
                continue;
            }
            bool found = false;
            for (size_t s = 0; s < secrets.size() && !found; ++s) {
                // A new key object for each try, so a failed unlock leaves nothing behind in old.
                // Each success overwrites old, which relies on all slots of one header wrapping
                // the same data key.
                image::ImageKey key;
                if (image::UnlockV2(header, secrets[s], {i, std::nullopt}, &key).status ==
                    image::UnlockStatus::Unlocked) {
                    opened.push_back({i, s});
                    old = std::move(key);
                    found = true;
                }
            }
            if (!found) {
                others.push_back(i);
            }
        }
        // Tested before the unopened slots, so a plainly wrong secret is reported as such and not
        // as a list of slots.
        if (!old) {
            ui::Refusal("wrong passphrase or key file for " + options.path +
                        " (or its header was altered); nothing was changed");
        }
        // Losing a slot locks out whoever holds its secret, so it takes an explicit option;
        // without it the command stops here and names the slots.
        if (!others.empty() && !options.dropOtherSlots) {
            std::string list;
            for (size_t i : others) {
                list += (list.empty() ? "" : ", ") + std::to_string(i);
            }
            ui::Refusal("no secret given opens key slot(s) " + list + " of " + options.path +
                        ", so they could not be sealed under the new key: give their secrets with "
                        "--also-passphrase-file or --also-key-file, remove them first ('marovel image key remove'), "
                        "or add --drop-other-slots to remove them with the re-encryption. Nothing was changed");
        }
        image::ImageKey fresh = image::ImageKey::Random();
        image::HeaderV2 target = header;
        // The copy keeps the layout fields, but every slot is emptied first: the old ones wrap the
        // old key, and those listed in others must not survive in the new header.
        for (size_t i = 0; i < image::kSlotCount; ++i) {
            target.slots[i] = image::KeySlot{};
        }
        for (const auto& [slot, secret] : opened) {
            // Each slot keeps its number and its scrypt settings; only the key inside it changes.
            target.slots[slot] = image::SealSlot(target, fresh, secrets[secret], header.slots[slot].scrypt);
        }
        // Computed last, over the finished slots, and with the new key, since that is the key this
        // header will unlock to.
        target.mac = image::ComputeHeaderMac(target, fresh);

        image::ConversionPlan start;
        start.operation = Conversion::Reencrypt;
        start.dataLength = DataLengthOf(probe);
        start.chunkBytes = ChunkBytes(options);
        // Taken from the file as it stands; a resume parses this copy to recover the old key.
        start.sourceHeader = image::ReadHeaderArea(options.path, image::kHeaderAreaBytes);
        start.targetHeader = HeaderArea(target);
        // The plan holds both headers before any data is converted, so a later run can get both
        // keys back from the journal with the user's secret. The key objects are passed by pointer
        // and must outlive both calls.
        image::StartConversion(file, start, {&*old, &fresh});
        Run(console, file, start, {&*old, &fresh}, "re-encrypting");
        console.out << "re-encrypted " << options.path << " (" << ui::FormatSize(start.dataLength)
                    << ") to a new data key and IV seed; key slot(s) sealed anew:";
        for (const auto& entry : opened) {
            console.out << " " << entry.first;
        }
        console.out << "\n";
        if (!others.empty()) {
            console.err << "marovel: note: the other key slots were removed\n";
        }
        console.err << "marovel: note: header backups and copies of the image made before hold the old key, which "
                       "opens only those copies' data now\n";
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
    return 0;
}

// Encrypts a plain image under a new random key, with the header either put in front of the data
// or written to a separate file. That choice sets the offset, the flags and the plan's headerFile,
// and these have to agree.
int RunImageEncrypt(const ui::Console& console, const ImageConversionOptions& options)
{
    try {
        std::optional<image::ConversionPlan> plan = JournalFor(options.path, Conversion::Encrypt);
        image::OpenedImage file(options.path);
        LockOrRefuse(file, options.path);
        if (plan) {
            ResumeOneKeyConversion(console, file, *plan, options, true);
            console.out << "encrypted " << options.path << " (resumed)\n";
            return 0;
        }
        image::ImageProbe probe = ProbeOrFail(options.path);
        // hasHeader is also set for a damaged header, so an image whose header no longer parses is
        // refused too and not taken for plain data.
        if (probe.hasHeader) {
            ui::Refusal(options.path + " already has a Marovel header; nothing was changed");
        }
        // Nothing is rounded or padded: a file of 10000 bytes leaves 1808 after two blocks and is
        // refused.
        if (probe.fileSize == 0 || probe.fileSize % 4096 != 0) {
            ui::Refusal(options.path + " is not a whole number of 4096-byte blocks (" + std::to_string(probe.fileSize) +
                        " bytes); nothing was changed");
        }
        std::string problem = image::CheckScryptParameters(options.scrypt);
        if (!problem.empty()) {
            ui::UsageError(problem);
        }
        const std::string headerFile = options.headerFile.empty() ? "" : AbsoluteHeaderFile(options.headerFile);
        struct stat status {};
        // Reached only by a new encryption; a resumed one expects its own header file and checks
        // it in RequireOwnHeaderFile. lstat also finds a dangling symbolic link, so that counts as
        // existing.
        if (!headerFile.empty() && lstat(headerFile.c_str(), &status) == 0) {
            ui::Refusal(options.headerFile +
                        " exists already: the header goes into a new file, never over one (choose another "
                        "--header-file). Nothing was changed");
        }
        // A new encryption takes its passphrase from options.replacement, since there is nothing
        // to unlock yet.
        image::SlotSecret secret{image::SlotKind::Passphrase,
                                 ui::ObtainPassphrase(options.replacement, "New passphrase for " + options.path, true)};
        image::ImageKey key = image::ImageKey::Random();
        image::HeaderV2 target;
        // With the header inside, the data moves up by 4096 bytes while dataLength stays the old
        // file size, so a 67108864-byte image needs 67112960 bytes afterwards. With a separate
        // header the data stays at 0 and the size does not change.
        target.dataOffset = headerFile.empty() ? image::kHeaderAreaBytes : 0;
        target.flags = headerFile.empty() ? image::kFlagEncrypted : image::kFlagEncrypted | image::kFlagDetached;
        target.dataLength = probe.fileSize;
        // The offset, flags and length are set before this, because both the sealing and the MAC
        // are given the header; the MAC comes last so that it is made with slot 0 filled.
        target.slots[0] = image::SealSlot(target, key, secret, options.scrypt);
        target.mac = image::ComputeHeaderMac(target, key);

        image::ConversionPlan start;
        start.operation = Conversion::Encrypt;
        start.dataLength = probe.fileSize;
        start.chunkBytes = ChunkBytes(options);
        // sourceHeader stays empty, as a plain image has none; a resume gets the key from the
        // target header.
        start.targetHeader = HeaderArea(target);
        start.headerFile = headerFile;
        image::StartConversion(file, start, {nullptr, &key});
        Run(console, file, start, {nullptr, &key}, "encrypting");
        if (headerFile.empty()) {
            console.out << "encrypted " << options.path << " in place (" << ui::FormatSize(start.dataLength)
                        << "): header version 2, the passphrase in key slot 0 (" << DescribeScrypt(options.scrypt)
                        << "), data at offset 4096\n";
        } else {
            console.out << "encrypted " << options.path << " in place (" << ui::FormatSize(start.dataLength)
                        << "), data at offset 0; its header (version 2, the passphrase in key slot 0, "
                        << DescribeScrypt(options.scrypt) << ") is in " << options.headerFile << "\n";
            console.err << "marovel: note: without " << options.headerFile
                        << " the data cannot be read: keep it (and a copy) apart from the image, and mount with "
                           "--header-file "
                        << options.headerFile << "\n";
        }
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
    return 0;
}

// Turns an encrypted image back into a plain one. The two branches differ only in where the header
// is read from; both fill the key, the length, the source header and its place in the plan, and
// then share one conversion.
int RunImageDecrypt(const ui::Console& console, const ImageConversionOptions& options)
{
    try {
        std::optional<image::ConversionPlan> plan = JournalFor(options.path, Conversion::Decrypt);
        image::OpenedImage file(options.path);
        LockOrRefuse(file, options.path);
        if (plan) {
            ResumeOneKeyConversion(console, file, *plan, options, false);
            // RequireSameHeaderPlace has already matched options.headerFile to the journal's, so
            // the message can go by the option.
            console.out << "decrypted " << options.path << " (resumed): it is a plain image now"
                        << (options.headerFile.empty() ? ""
                                                       : "; its header file " + options.headerFile + " was removed")
                        << "\n";
            return 0;
        }
        image::ImageProbe probe = ProbeOrFail(options.path);
        image::ConversionPlan start;
        start.operation = Conversion::Decrypt;
        start.chunkBytes = ChunkBytes(options);
        // Filled by one of the two branches and kept out here, because the conversion below points
        // at the key inside it.
        std::optional<Unlocked> unlocked;
        if (options.headerFile.empty()) {
            RequireConvertible(probe, options.path);
            unlocked = UnlockOrFail(probe, options.path, options.unlock);
            start.dataLength = DataLengthOf(probe);
            // Kept in the plan because the image is to end up with no header: from then on this
            // copy is what a resume unlocks.
            start.sourceHeader = image::ReadHeaderArea(options.path, image::kHeaderAreaBytes);
        } else {
            image::ImageProbe header = ProbeDetachedHeader(probe, options.path, options.headerFile);
            // With a separate header a length of 0 is refused and not read as "to the end of the
            // file". An image longer than the recorded length passes, and only the recorded length
            // goes into the plan.
            if (header.headerV2->dataOffset != 0 || header.DataLength() == 0 || probe.fileSize < header.DataLength()) {
                ui::Refusal(options.headerFile + " describes data at " + std::to_string(header.headerV2->dataOffset) +
                            ", " + std::to_string(header.DataLength()) + " bytes long, which " + options.path + " (" +
                            std::to_string(probe.fileSize) +
                            " bytes) does not hold from its start; nothing was changed");
            }
            // The slots belong to the header file, so the unlock works on its probe and names that
            // file in its messages.
            unlocked = UnlockOrFail(header, options.headerFile, options.unlock);
            start.dataLength = header.DataLength();
            start.sourceHeader = image::ReadHeaderArea(options.headerFile, image::kHeaderAreaBytes);
            // A header file may be shorter than the full area; zeros bring the plan's copy to the
            // size HeaderArea gives for the other conversions.
            start.sourceHeader.resize(image::kHeaderAreaBytes, 0);
            // Made absolute for the plan, so that a resume started in another folder still finds
            // the same header file.
            start.headerFile = AbsoluteHeaderFile(options.headerFile);
        }
        image::StartConversion(file, start, {&unlocked->key, nullptr});
        Run(console, file, start, {&unlocked->key, nullptr}, "decrypting");
        console.out << "decrypted " << options.path << " in place (" << ui::FormatSize(start.dataLength)
                    << "): it is a plain image now, with no header"
                    << (options.headerFile.empty() ? "" : "; its header file " + options.headerFile + " was removed")
                    << "\n";
        console.err << "marovel: note: header backups and copies of the image still hold the key\n";
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
    return 0;
}

}  // namespace marovel::commands
