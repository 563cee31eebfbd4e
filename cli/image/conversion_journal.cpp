// The in-place conversions and their journal (format in conversion_journal.h).
#include "cli/image/conversion_journal.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli/image/block_cipher.h"
#include "cli/image/header_v2.h"
#include "cli/image/key_slots.h"
#include "cli/image/little_endian.h"

namespace marovel::image {
namespace {

// The journal's front part is a fixed map: headers at 4096 and 8192, two 512-byte records from
// 12288, the saved block at 16384. The copy areas start right behind that block, at 16384 + 4096 =
// 20480, so kCopyAreaAt is also the size of the part that StartConversion writes and ReadJournal
// reads whole.
constexpr uint8_t kJournalMagic[8] = {'M', 'A', 'R', 'O', 'V', 'E', 'L', 'J'};
constexpr uint8_t kRecordMagic[8] = {'M', 'A', 'R', 'O', 'V', 'E', 'L', 'P'};
constexpr uint64_t kSourceHeaderAt = 4096;
constexpr uint64_t kTargetHeaderAt = 8192;
constexpr uint64_t kRecordAt = 12288;
constexpr size_t kRecordBytes = 512;
constexpr uint64_t kSavedBlockAt = 16384;
constexpr uint64_t kCopyAreaAt = 20480;

// A test hook, so that the crash tests can end the command at any write
// without timing: MAROVEL_TEST_KILL_AT_WRITE=N sends this process SIGKILL
// just before its N-th write (counting from 1) to the image or the journal.
void WritePoint()
{
    // Read once, at the first write point. An unset variable or text without a leading number
    // gives 0, which leaves the hook off and the counter still.
    static const long killAt = [] {
        const char* text = std::getenv("MAROVEL_TEST_KILL_AT_WRITE");
        return text != nullptr ? std::strtol(text, nullptr, 10) : 0L;
    }();
    static long writes = 0;
    if (killAt > 0 && ++writes == killAt) {
        // SIGKILL cannot be caught, so no destructor or catch block tidies up: the files stay as a
        // sudden death of the process leaves them.
        raise(SIGKILL);
    }
}

void Digest(const uint8_t* data, size_t size, uint8_t* out)
{
    SHA256(data, size, out);
}

// Syncing a file does not by itself make its directory entry durable, so creating or unlinking a
// file is followed by an fsync of its folder. A bare file name has an empty parent path and stands
// for the current folder.
void SyncFolderOf(const std::string& path)
{
    std::string folder = std::filesystem::path(path).parent_path().string();
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// One unit of work that can be redone. diskOffset counts from the start of the virtual disk and
// selects the IVs; source and destination are places in the image, and differ from it by the
// header area where the data lies behind a header.
struct Step {
    uint64_t diskOffset = 0;
    uint64_t length = 0;
    bool fromSaved = false;  // the source's first block is the journal's saved block
    uint64_t source = 0;     // byte offset in the image, unless fromSaved
    uint64_t destination = 0;
};

// Derives the step list from the plan alone, so a resumed run gets the same list and a step number
// in a record keeps its meaning. Changing the order or the split would make existing journals
// unusable. dataLength must not be zero, since encrypt computes length - 1; ReadJournal refuses
// such a plan.
std::vector<Step> StepsOf(const ConversionPlan& plan)
{
    std::vector<Step> steps;
    const uint64_t length = plan.dataLength;
    const uint64_t chunk = plan.chunkBytes;
    // The arguments are in another order than the fields of Step: fromSaved comes last here but
    // third in the struct.
    auto add = [&](uint64_t b, uint64_t n, uint64_t source, uint64_t destination, bool fromSaved) {
        steps.push_back(Step{b, n, fromSaved, source, destination});
    };
    // Each chunk is rewritten where it lies, `at` bytes into the image.
    auto inPlace = [&](uint64_t at) {
        for (uint64_t b = 0; b < length; b += chunk) {
            add(b, std::min(chunk, length - b), at + b, at + b, false);
        }
    };
    switch (plan.operation) {
    case Conversion::Reencrypt: inPlace(kHeaderAreaBytes); break;
    case Conversion::Encrypt:
        if (!plan.headerFile.empty()) {
            inPlace(0);  // the header goes into its own file: the data stays at offset 0
            break;
        }
        // Going down, each write lands on the step's own source and on the first block of the
        // chunk above, which has already been moved; going up would destroy data not yet read.
        // With length 12288 and chunk 8192, b starts at 12287 / 8192 * 8192 = 8192: that step
        // moves 4096 bytes to 12288, and the next moves 8192 bytes from 0 to 4096. The loop ends
        // by the break, because an unsigned b cannot go below 0.
        for (uint64_t b = (length - 1) / chunk * chunk;; b -= chunk) {
            uint64_t n = std::min(chunk, length - b);
            // Disk block 0's place holds the in-progress header by now.
            add(b, n, b, kHeaderAreaBytes + b, b == 0);
            if (b == 0) {
                break;
            }
        }
        break;
    case Conversion::Decrypt:
        if (!plan.headerFile.empty()) {
            inPlace(0);  // the header is in its own file: the data is at offset 0 already
            break;
        }
        // Going up, a write lands 4096 bytes below its source, on data already read. The first
        // step overwrites the ciphertext of disk block 0 at 4096, which is why that block is kept
        // in the journal. With length 12288 and chunk 8192, one step moves 8192 bytes from 8192 to
        // 4096. A disk of a single block skips this loop.
        for (uint64_t b = kBlockSize; b < length; b += chunk) {
            uint64_t n = std::min(chunk, length - b);
            add(b, n, kHeaderAreaBytes + b, b, false);
        }
        // Block 0 goes last because its place at offset 0 holds the in-progress header, which has
        // to stay there while other steps are still to run.
        add(0, kBlockSize, 0, 0, true);
        break;
    }
    return steps;
}

// What a restart needs to undo a step: which one it was, where it wrote, and the digest that
// proves the copy of the old bytes whole. With step equal to the number of steps, nothing is left
// to undo, and the other fields are zero.
struct Record {
    uint64_t step = 0;
    uint64_t destination = 0;
    uint64_t length = 0;
    std::array<uint8_t, 32> copyDigest{};
};

std::array<uint8_t, kRecordBytes> SerializeRecord(const Record& record)
{
    std::array<uint8_t, kRecordBytes> out{};
    std::memcpy(out.data(), kRecordMagic, 8);
    PutLe<uint64_t>(out.data() + 8, record.step + 1);
    PutLe<uint64_t>(out.data() + 16, record.step);
    PutLe<uint64_t>(out.data() + 24, record.destination);
    PutLe<uint64_t>(out.data() + 32, record.length);
    std::memcpy(out.data() + 40, record.copyDigest.data(), 32);
    // The digest is made last, over the magic, the fields and the zero padding, so a record torn
    // in mid-write fails its check and ParseRecord passes it over.
    Digest(out.data(), 480, out.data() + 480);
    return out;
}

// An empty result is no error: a slot never written, or one torn by a crash, simply does not
// count, and RunConversion goes by the other slot.
std::optional<Record> ParseRecord(const uint8_t* bytes)
{
    uint8_t digest[32];
    Digest(bytes, 480, digest);
    if (std::memcmp(bytes, kRecordMagic, 8) != 0 || std::memcmp(digest, bytes + 480, 32) != 0) {
        return std::nullopt;
    }
    Record record;
    record.step = GetLe<uint64_t>(bytes + 16);
    if (GetLe<uint64_t>(bytes + 8) != record.step + 1) {
        return std::nullopt;
    }
    record.destination = GetLe<uint64_t>(bytes + 24);
    record.length = GetLe<uint64_t>(bytes + 32);
    std::memcpy(record.copyDigest.data(), bytes + 40, 32);
    return record;
}

// The journal's operation code: a conversion with a detached header has a
// code of its own, so that a marovel that knows only the others refuses
// its journal instead of moving the data.
uint32_t JournalOperation(const ConversionPlan& plan)
{
    if (!plan.headerFile.empty()) {
        return plan.operation == Conversion::Encrypt ? 4 : 5;
    }
    return static_cast<uint32_t>(plan.operation);
}

std::array<uint8_t, kHeaderAreaBytes> SerializeFixed(const ConversionPlan& plan)
{
    std::array<uint8_t, kHeaderAreaBytes> out{};
    std::memcpy(out.data(), kJournalMagic, 8);
    PutLe<uint32_t>(out.data() + 8, 1);
    PutLe<uint32_t>(out.data() + 12, JournalOperation(plan));
    PutLe<uint64_t>(out.data() + 16, plan.dataLength);
    PutLe<uint64_t>(out.data() + 24, plan.chunkBytes);
    if (!plan.headerFile.empty()) {
        PutLe<uint32_t>(out.data() + 32, static_cast<uint32_t>(plan.headerFile.size()));
        // The path is stored without a terminator; its length is in the field before it. At the
        // limit of 4000 bytes it ends at 4036, short of the digest at 4064.
        std::memcpy(out.data() + 36, plan.headerFile.data(), plan.headerFile.size());
    }
    Digest(out.data(), 4064, out.data() + 4064);
    return out;
}

[[noreturn]] void Damaged(const std::string& journal, const std::string& why)
{
    throw ImageFileError("the journal " + journal + " is damaged (" + why + ")", EINVAL);
}

// The header area `bytes` with `state`, its MAC made anew under `key`.
std::vector<uint8_t> WithState(const std::vector<uint8_t>& bytes, uint32_t state, const ImageKey& key)
{
    std::string problem;
    std::optional<HeaderV2> header = ParseHeaderV2(bytes, &problem);
    if (!header) {
        throw ImageFileError("the header kept in the journal cannot be used: " + problem, EINVAL);
    }
    // The state is set before the MAC is computed, so that the MAC is made over the header as it
    // will be written.
    header->state = state;
    header->mac = ComputeHeaderMac(*header, key);
    std::vector<uint8_t> area(kHeaderAreaBytes, 0);
    HeaderV2Bytes serialized = SerializeHeaderV2(*header);
    std::copy(serialized.begin(), serialized.end(), area.begin());
    return area;
}

// The marker is built from the header whose data key is passed with it: the old one for reencrypt
// and decrypt, the new one for encrypt, which has no old one. That key pointer must be set.
// RunConversion builds the marker again to compare it with what is on disk.
std::vector<uint8_t> InProgressHeader(const ConversionPlan& plan, const ConversionKeys& keys)
{
    switch (plan.operation) {
    case Conversion::Reencrypt: return WithState(plan.sourceHeader, 1, *keys.source);
    case Conversion::Encrypt: return WithState(plan.targetHeader, 2, *keys.target);
    case Conversion::Decrypt: return WithState(plan.sourceHeader, 3, *keys.source);
    }
    return {};
}

// The detached header's file: a new one (never over an existing file) or
// the one there rewritten, synced either way.
void WriteDetachedHeader(const std::string& path, std::span<const uint8_t> bytes, bool create)
{
    if (create) {
        WriteNewSecretFile(path, bytes);
        SyncFolderOf(path);
    } else {
        WriteHeaderArea(path, bytes);
    }
}

void WriteImage(OpenedImage& image, uint64_t offset, std::span<const uint8_t> bytes)
{
    // Two writes with a kill point between them: the crash tests see torn
    // steps as well as whole ones.
    size_t half = bytes.size() / 2 / kBlockSize * kBlockSize;
    if (half > 0) {
        WritePoint();
        image.Write(offset, bytes.first(half));
    }
    WritePoint();
    image.Write(offset + half, bytes.subspan(half));
}

}  // namespace

// Works on the text of the path and does not resolve links, so the image has to be named the same
// way each time for its journal to be found. "vm/disk.img" gives "vm/.disk.img.marovel-journal",
// and "disk.img" gives ".disk.img.marovel-journal".
std::string JournalPath(const std::string& image)
{
    std::filesystem::path target(image);
    std::string folder = target.parent_path().string();
    return (folder.empty() ? std::string() : folder + "/") + "." + target.filename().string() + ".marovel-journal";
}

const char* ConversionName(Conversion operation)
{
    switch (operation) {
    case Conversion::Reencrypt: return "reencrypt";
    case Conversion::Encrypt: return "encrypt";
    case Conversion::Decrypt: return "decrypt";
    }
    return "?";
}

std::optional<ConversionPlan> ReadJournal(const std::string& image)
{
    const std::string path = JournalPath(image);
    struct stat status {};
    // Only a missing file means that no conversion is in progress. Any other failure throws, so
    // that an unfinished image is not taken for an untouched one.
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw ImageFileError("cannot examine " + path + ": " + std::strerror(errno), errno);
    }
    std::vector<uint8_t> front = ReadFileBytes(path, 0, kCopyAreaAt);
    if (front.size() < kCopyAreaAt) {
        Damaged(path, "cut short");
    }
    uint8_t digest[32];
    Digest(front.data(), 4064, digest);
    if (std::memcmp(front.data(), kJournalMagic, 8) != 0 || std::memcmp(digest, front.data() + 4064, 32) != 0 ||
        GetLe<uint32_t>(front.data() + 8) != 1) {
        Damaged(path, "its fixed part does not match its checksum");
    }
    ConversionPlan plan;
    uint32_t operation = GetLe<uint32_t>(front.data() + 12);
    if (operation < 1 || operation > 5) {
        Damaged(path, "unknown operation");
    }
    // Codes 4 and 5 fold back to Encrypt (2) and Decrypt (3); from here on, a non-empty headerFile
    // is what marks the detached form.
    plan.operation = static_cast<Conversion>(operation > 3 ? operation - 2 : operation);
    const uint32_t pathLength = GetLe<uint32_t>(front.data() + 32);
    if ((operation > 3) != (pathLength != 0) || pathLength > kMaxHeaderFilePath) {
        Damaged(path, "an impossible header file path");
    }
    plan.headerFile.assign(reinterpret_cast<const char*>(front.data() + 36), pathLength);
    plan.dataLength = GetLe<uint64_t>(front.data() + 16);
    plan.chunkBytes = GetLe<uint64_t>(front.data() + 24);
    // These checks protect the arithmetic that follows: a zero chunk would divide by zero or loop
    // forever in StepsOf, and a zero length would wrap around. The 64 MiB limit also bounds the
    // step buffers that RunConversion allocates.
    if (plan.dataLength == 0 || plan.dataLength % kBlockSize != 0 || plan.chunkBytes == 0 ||
        plan.chunkBytes % kBlockSize != 0 || plan.chunkBytes > (uint64_t{64} << 20)) {
        Damaged(path, "impossible lengths");
    }
    if (plan.operation != Conversion::Encrypt) {
        plan.sourceHeader.assign(front.begin() + kSourceHeaderAt, front.begin() + kSourceHeaderAt + kHeaderAreaBytes);
    }
    if (plan.operation != Conversion::Decrypt) {
        plan.targetHeader.assign(front.begin() + kTargetHeaderAt, front.begin() + kTargetHeaderAt + kHeaderAreaBytes);
    }
    return plan;
}

void StartConversion(OpenedImage& image, const ConversionPlan& plan, const ConversionKeys& keys)
{
    const std::string path = JournalPath(image.path());
    std::vector<uint8_t> front(kCopyAreaAt, 0);
    std::array<uint8_t, kHeaderAreaBytes> fixed = SerializeFixed(plan);
    std::copy(fixed.begin(), fixed.end(), front.begin());
    if (!plan.sourceHeader.empty()) {
        std::copy(plan.sourceHeader.begin(), plan.sourceHeader.end(), front.begin() + kSourceHeaderAt);
    }
    if (!plan.targetHeader.empty()) {
        std::copy(plan.targetHeader.begin(), plan.targetHeader.end(), front.begin() + kTargetHeaderAt);
    }
    const bool detached = !plan.headerFile.empty();
    // The block whose place the operation takes first, kept as it is.
    if (plan.operation == Conversion::Encrypt && !detached) {
        image.Read(0, std::span<uint8_t>(front.data() + kSavedBlockAt, kBlockSize));
    } else if (plan.operation == Conversion::Decrypt && !detached) {
        image.Read(kHeaderAreaBytes, std::span<uint8_t>(front.data() + kSavedBlockAt, kBlockSize));
    }
    // The journal must be durable before the image changes: without a detached header, it soon
    // holds the only copy of the saved block or of the header to be written at the end. It is
    // created without its copy areas, which come into being as steps write them.
    WritePoint();
    WriteNewSecretFile(path, front);  // synced; never over an existing journal
    SyncFolderOf(path);
    if (detached) {
        std::vector<uint8_t> marker = InProgressHeader(plan, keys);
        WritePoint();
        try {
            WriteDetachedHeader(plan.headerFile, marker, plan.operation == Conversion::Encrypt);
        } catch (const ImageFileError&) {
            // Nothing of the image was written yet: the journal goes too.
            unlink(path.c_str());
            SyncFolderOf(path);
            throw;
        }
        return;
    }
    if (plan.operation == Conversion::Encrypt) {
        // Room for the header: the data moves up by one block.
        image.Truncate(kHeaderAreaBytes + plan.dataLength);
    }
    std::vector<uint8_t> marker = InProgressHeader(plan, keys);
    WritePoint();
    image.Write(0, marker);
    image.Sync();
}

// Serves a fresh start and a resumed run alike: it finds the step in flight, puts its destination
// back, renews the in-progress header if needed, then runs the remaining steps and the closing
// actions. Each stage can be repeated after another crash.
void RunConversion(OpenedImage& image, const ConversionPlan& plan, const ConversionKeys& keys,
                   const std::function<void(uint64_t, uint64_t)>& progress)
{
    const std::string path = JournalPath(image.path());
    OpenedImage journal(path);
    const std::vector<Step> steps = StepsOf(plan);

    // Where the work stands: the valid record with the highest sequence.
    std::vector<uint8_t> records(2 * kRecordBytes);
    journal.Read(kRecordAt, records);
    std::optional<Record> a = ParseRecord(records.data());
    std::optional<Record> b = ParseRecord(records.data() + kRecordBytes);
    // Two slots let one stay whole while the other is rewritten. If a crash tears the copy of step
    // 5 in area B, record B still names step 3, whose copy is now gone, but record A names step 4
    // with its copy intact in area A, and 4 wins.
    std::optional<Record> current = a && (!b || a->step > b->step) ? a : b;
    uint64_t next = 0;
    if (current) {
        if (current->step > steps.size()) {
            Damaged(path, "a step past the end");
        }
        // This step is redone even if it had finished, because only the next record shows that a
        // step is complete.
        next = current->step;
        if (next < steps.size()) {
            const Step& step = steps[next];
            if (current->destination != step.destination || current->length != step.length) {
                Damaged(path, "a step that does not match the plan");
            }
            // Put the step's destination back as it was before the step.
            std::vector<uint8_t> copy(step.length);
            journal.Read(kCopyAreaAt + (next % 2) * plan.chunkBytes, copy);
            std::array<uint8_t, 32> digest{};
            Digest(copy.data(), copy.size(), digest.data());
            if (digest != current->copyDigest) {
                Damaged(path, "the copy of step " + std::to_string(next) + " does not match its record");
            }
            // A step's source may overlap its destination, so a half-written destination can also
            // be a half-destroyed source. Putting the old bytes back repairs both before the step
            // runs again.
            WriteImage(image, step.destination, copy);
            image.Sync();
        }
    }
    const bool detached = !plan.headerFile.empty();
    // The in-progress header, also when the crash came before it was written.
    if (next < steps.size() && detached) {
        std::vector<uint8_t> marker = InProgressHeader(plan, keys);
        struct stat status {};
        const bool exists = lstat(plan.headerFile.c_str(), &status) == 0;
        if (!exists || ReadFileBytes(plan.headerFile, 0, kHeaderAreaBytes) != marker) {
            WritePoint();
            WriteDetachedHeader(plan.headerFile, marker, !exists);
        }
    } else if (next < steps.size()) {
        std::vector<uint8_t> marker = InProgressHeader(plan, keys);
        std::vector<uint8_t> now(kHeaderAreaBytes);
        image.Read(0, now);
        if (now != marker) {
            WritePoint();
            image.Write(0, marker);
            image.Sync();
        }
    }

    // The keys given, not the plan's operation, decide what happens to the data: both for
    // reencrypt, only target for encrypt, only source for decrypt. A key that the operation does
    // not need must stay null.
    std::optional<BlockCipher> source;
    std::optional<BlockCipher> target;
    if (keys.source != nullptr) {
        source.emplace(keys.source->aesKey(), keys.source->ivSeed());
    }
    if (keys.target != nullptr) {
        target.emplace(keys.target->aesKey(), keys.target->ivSeed());
    }
    std::vector<uint8_t> saved;
    if (plan.operation != Conversion::Reencrypt) {
        saved.resize(kBlockSize);
        journal.Read(kSavedBlockAt, saved);
    }
    // Summed step by step because lengths differ: encrypt begins with the chunk at the end of the
    // disk, which may be short.
    uint64_t done = 0;
    for (uint64_t k = 0; k < next; ++k) {
        done += steps[k].length;
    }
    std::vector<uint8_t> copy;
    std::vector<uint8_t> data;
    for (uint64_t k = next; k < steps.size(); ++k) {
        const Step& step = steps[k];
        copy.resize(step.length);
        image.Read(step.destination, copy);
        WritePoint();
        journal.Write(kCopyAreaAt + (k % 2) * plan.chunkBytes, copy);
        // The copy must reach the disk before its record does, or a valid record could point at a
        // copy that is not there.
        journal.Sync();
        Record record{k, step.destination, step.length, {}};
        Digest(copy.data(), copy.size(), record.copyDigest.data());
        std::array<uint8_t, kRecordBytes> bytes = SerializeRecord(record);
        WritePoint();
        journal.Write(kRecordAt + (k % 2) * kRecordBytes, bytes);
        // The record in turn must be durable before the image is touched, since from the first
        // byte written the old bytes survive only in the copy.
        journal.Sync();

        data.resize(step.length);
        if (step.fromSaved) {
            std::copy(saved.begin(), saved.end(), data.begin());
            // In the last step of encrypt only block 0 comes from the journal, and the rest of the
            // chunk is read from behind the header at offset 0. In decrypt this step is exactly
            // one block, so nothing more is read.
            if (step.length > kBlockSize) {
                image.Read(step.source + kBlockSize, std::span<uint8_t>(data).subspan(kBlockSize));
            }
        } else {
            image.Read(step.source, data);
        }
        // Both ciphers take the disk offset rather than the place in the image, so a block's IV
        // stays the same when its data moves by 4096 bytes.
        if (source) {
            source->Decrypt(step.diskOffset, data);
        }
        if (target) {
            target->Encrypt(step.diskOffset, data);
        }
        WriteImage(image, step.destination, data);
        // The next record will declare this step done, so its output has to be on disk before that
        // record is written.
        image.Sync();
        Wipe(data.data(), data.size());
        done += step.length;
        if (progress) {
            progress(done, plan.dataLength);
        }
    }
    // Closes the list before the closing actions, so that a restart does not put the last step
    // back into an image already cut or given its final header. After two steps, the last record
    // (step 1) is in slot B; this one has step 2 and sequence 3 and goes to slot A, leaving the
    // other intact.
    if (!current || current->step < steps.size()) {
        Record finished{steps.size(), 0, 0, {}};
        std::array<uint8_t, kRecordBytes> bytes = SerializeRecord(finished);
        WritePoint();
        journal.Write(kRecordAt + (steps.size() % 2) * kRecordBytes, bytes);
        journal.Sync();
    }
    // The end: the header after the operation, or the file cut to the disk;
    // with a detached header, the header file written, or removed (a
    // header left beside plain data would garble it when mounted).
    if (detached && plan.operation == Conversion::Decrypt) {
        WritePoint();
        // A missing header file is accepted, because an earlier run may have removed it and
        // stopped before it removed the journal.
        if (unlink(plan.headerFile.c_str()) != 0 && errno != ENOENT) {
            throw ImageFileError("cannot remove the header file " + plan.headerFile + ": " + std::strerror(errno),
                                 errno);
        }
        SyncFolderOf(plan.headerFile);
    } else if (detached) {
        WritePoint();
        struct stat status {};
        WriteDetachedHeader(plan.headerFile, plan.targetHeader, lstat(plan.headerFile.c_str(), &status) != 0);
    } else if (plan.operation == Conversion::Decrypt) {
        WritePoint();
        // The image was one header area longer than the disk, and the surplus at its end is cut
        // off. Cutting again to the same length after a restart changes nothing.
        image.Truncate(plan.dataLength);
    } else {
        WritePoint();
        image.Write(0, plan.targetHeader);
    }
    // The closing change must be durable before the journal goes, because only the journal lets a
    // restart repeat it.
    image.Sync();
    WritePoint();
    if (unlink(path.c_str()) != 0) {
        throw ImageFileError("cannot remove the finished journal " + path + ": " + std::strerror(errno), errno);
    }
    SyncFolderOf(path);
}

}  // namespace marovel::image
