// marovel read TARGET [--offset O] [--length L] [-o FILE]
// marovel write TARGET [--offset O] [--length L] [-i FILE]
//
// Raw block I/O on a mounted disk, like dd. Reads may start and end
// anywhere; the disk takes writes only in whole 4096-byte blocks, so a
// write that starts or ends inside a block reads that block first and
// writes it back with the new bytes in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/commands/disk_target.h"
#include "cli/commands/disk_view.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/interrupt_report.h"
#include "cli/ui/progress_bar.h"
#include "cli/ui/size_text.h"
#include "cli/ui/status_advice.h"
#include "disk_ioctl.h"
#include "host/client/text.h"

namespace marovel::commands {
namespace {

constexpr uint64_t kBlock = 4096;
// Progress is worth drawing from this size on.
constexpr uint64_t kLongTransfer = 8u << 20;

DiskTarget TargetOf(const std::string& text)
{
    std::optional<DiskTarget> target = ParseDiskTarget(text);
    if (!target) {
        ui::UsageError("'" + text + "' names no disk: give a drive letter (E:) or a mount point name");
    }
    return *target;
}

uint64_t DiskLength(backend::Backend& client, backend::Handle handle, const DiskTarget& target)
{
    uint64_t length = 0;
    NTSTATUS status = QueryDiskLength(client, handle, &length);
    if (!NT_SUCCESS(status)) {
        ui::FailWith("ask " + target.display + " for its length", status);
    }
    return length;
}

backend::Handle OpenDisk(backend::Backend& client, const DiskTarget& target, ACCESS_MASK access,
                         const std::string& command)
{
    backend::Handle handle = 0;
    NTSTATUS status = client.Open(target.devicePath, access, &handle);
    if (!NT_SUCCESS(status)) {
        std::string remedy;
        if (status == STATUS_OBJECT_NAME_NOT_FOUND && target.driveLetter) {
            remedy = PrivateLetterAdvice(client.ListMounts(), target.display, command);
        }
        if (!remedy.empty()) {
            ui::FailWith("open " + target.display, status, remedy);
        }
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            remedy = "No disk is mounted as " + target.display + " (see 'marovel list').";
        } else if (status == STATUS_ACCESS_DENIED) {
            remedy = "Raw access to a disk is for the user who mounted it and for administrators.";
        }
        ui::FailWith("open " + target.display, status, remedy);
    }
    return handle;
}

class HostFile {
public:
    HostFile(const std::string& path, bool forWriting)
    {
        if (path.empty() || path == "-") {
            fd_ = forWriting ? STDOUT_FILENO : STDIN_FILENO;
            return;
        }
        fd_ = forWriting ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                         : open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            ui::Refusal("cannot open " + path + ": " + std::strerror(errno));
        }
        owned_ = true;
    }
    ~HostFile()
    {
        if (owned_) {
            close(fd_);
        }
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool owned_ = false;
};

void WriteOut(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = write(fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            ui::Refusal(std::string("cannot write the output: ") + std::strerror(errno));
        }
        done += static_cast<size_t>(wrote);
    }
}

// Fills up to `size` bytes from fd; fewer only at the end of the input.
size_t ReadIn(int fd, uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, data + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ui::Refusal(std::string("cannot read the input: ") + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

// What is left of the input when it is a regular file; nothing for a pipe
// or a terminal, whose length nobody knows in advance.
std::optional<uint64_t> InputRemaining(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    off_t at = lseek(fd, 0, SEEK_CUR);
    uint64_t size = static_cast<uint64_t>(status.st_size);
    uint64_t position = at < 0 ? 0 : static_cast<uint64_t>(at);
    return position < size ? size - position : 0;
}

// Fails the command unless a read of `length` bytes at `offset` succeeded whole.
void CheckRead(NTSTATUS status, ULONG_PTR information, const DiskTarget& target, uint64_t offset, ULONG length)
{
    if (!NT_SUCCESS(status)) {
        ui::FailWith("read " + target.display + " at offset " + std::to_string(offset), status);
    }
    if (information != length) {
        ui::InternalFailure("a read of " + target.display + " returned " + std::to_string(information) + " of " +
                            std::to_string(length) + " bytes");
    }
}

void ReadBlocks(backend::Backend& client, backend::Handle handle, const DiskTarget& target, uint64_t offset,
                uint8_t* data, ULONG length)
{
    ULONG_PTR information = 0;
    NTSTATUS status = client.Read(handle, offset, data, length, &information);
    CheckRead(status, information, target, offset, length);
}

// Warns when the disk's image file is gone from the host (deleted while
// mounted), before anything is written to it.
void NoteDeletedImage(backend::Backend& client, const ui::Console& console, const DiskTarget& target)
{
    const std::string deleted = DeletedImageWarning(client.ListMounts(), host::client::ToUtf8(target.mountPoint),
                                                    host::client::ToUtf8(target.devicePath), target.display);
    if (!deleted.empty()) {
        console.Note(deleted);
    }
}

// A read-only disk would refuse the first write with the image file's
// access status; asking first gives the real reason.
void RequireWritable(backend::Backend& client, backend::Handle handle, const DiskTarget& target)
{
    ULONG_PTR information = 0;
    NTSTATUS writable = client.DeviceIoControl(handle, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &information);
    if (writable == STATUS_MEDIA_WRITE_PROTECTED) {
        ui::FailWith("write " + target.display, writable,
                     target.display +
                         " is mounted read-only (volume mounts always are); to write, mount the image "
                         "on a drive letter without --read-only.");
    }
}

// The most a write from --offset may cover: --length, else the rest of the
// disk; a range past the disk's end is a usage error.
uint64_t WriteLimit(const TransferOptions& options, uint64_t diskLength, const DiskTarget& target)
{
    if (options.offset > diskLength) {
        ui::UsageError("--offset lies past the end of " + target.display);
    }
    const uint64_t limit = options.length.value_or(diskLength - options.offset);
    if (limit > diskLength - options.offset) {
        ui::UsageError("the range runs past the end of " + target.display + " (" + std::to_string(diskLength) +
                       " bytes)");
    }
    return limit;
}

// What the progress bar follows: the length asked for, else the input's
// size when it is a file, open-ended when it comes from a pipe.
uint64_t ExpectedInput(const TransferOptions& options, uint64_t limit, int input)
{
    if (options.length) {
        return limit;
    }
    if (std::optional<uint64_t> remaining = InputRemaining(input)) {
        return std::min(*remaining, limit);
    }
    return ui::ProgressBar::kOpenEnded;
}

// The copy from the input to the disk, one chunk of the largest transfer at
// a time in two buffers: the disk writes one chunk while the next is read
// from the input into the other.
class InputToDisk {
public:
    InputToDisk(backend::Backend& client, backend::Handle handle, const DiskTarget& target, uint64_t diskLength,
                int input, uint64_t limit)
        : client_(client),
          handle_(handle),
          target_(target),
          diskLength_(diskLength),
          input_(input),
          limit_(limit),
          chunk_(client.MaxTransfer()),
          buffers_{std::make_unique_for_overwrite<uint8_t[]>(chunk_ + kBlock),
                   std::make_unique_for_overwrite<uint8_t[]>(chunk_ + kBlock)}
    {
    }

    // Copies to the disk from `offset` until the input ends or the limit is
    // written, and returns the bytes written. Each chunk counts in
    // `progress` and `interrupted` once the disk has it.
    uint64_t From(uint64_t offset, ui::ProgressBar& progress, ui::InterruptReport& interrupted)
    {
        int current = 0;
        uint64_t position = offset;
        uint64_t written = 0;
        size_t got = written < limit_ ? ReadChunk(position, written, buffers_[0].get()) : 0;
        while (got != 0) {
            uint8_t* buffer = buffers_[current].get();
            const uint64_t spanStart = position / kBlock * kBlock;
            const uint64_t end = position + got;
            const uint64_t spanEnd = (end + kBlock - 1) / kBlock * kBlock;
            if (spanEnd > diskLength_) {
                ui::Refusal(target_.display + " is " + std::to_string(diskLength_) +
                            " bytes long, not a whole number of 4096-byte blocks: its last partial block cannot be "
                            "written");
            }
            KeepUncoveredBytes(position, end, spanStart, spanEnd, buffer);
            // The write is under way at the host while the next chunk is read
            // from the input; this chunk's outcome comes first, so a failed
            // write is what the command reports even when the input fails too.
            ULONG span = static_cast<ULONG>(spanEnd - spanStart);
            client_.StartWrite(handle_, spanStart, buffer, span);
            size_t next = 0;
            std::exception_ptr inputFailure;
            if (written + got < limit_) {
                try {
                    next = ReadChunk(end, written + got, buffers_[current ^ 1].get());
                } catch (const ui::CommandFailure&) {
                    inputFailure = std::current_exception();
                }
            }
            FinishWrite(spanStart, span);
            position = end;
            written += got;
            interrupted.Done(written);
            progress.Update(written);
            if (inputFailure) {
                std::rethrow_exception(inputFailure);
            }
            got = next;
            current ^= 1;
        }
        return written;
    }

private:
    // Reads the input for the chunk that starts at `at` into `buffer`, after
    // the head of its first block; `before` bytes are written already.
    // Returns the byte count.
    size_t ReadChunk(uint64_t at, uint64_t before, uint8_t* buffer) const
    {
        const uint64_t head = at % kBlock;
        size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_ - head, limit_ - before));
        return ReadIn(input_, buffer + head, want);
    }

    // The disk takes whole blocks: the bytes of the span's partly covered
    // first and last blocks that the input, [position, end), does not
    // replace come from the disk.
    void KeepUncoveredBytes(uint64_t position, uint64_t end, uint64_t spanStart, uint64_t spanEnd,
                            uint8_t* buffer) const
    {
        const uint64_t head = position - spanStart;
        if (head != 0) {
            std::vector<uint8_t> block(kBlock);
            ReadBlocks(client_, handle_, target_, spanStart, block.data(), kBlock);
            std::memcpy(buffer, block.data(), head);
        }
        if (end != spanEnd) {
            std::vector<uint8_t> block(kBlock);
            ReadBlocks(client_, handle_, target_, spanEnd - kBlock, block.data(), kBlock);
            const uint64_t keepFrom = end - (spanEnd - kBlock);
            std::memcpy(buffer + (end - spanStart), block.data() + keepFrom, kBlock - keepFrom);
        }
    }

    // Fails the command unless the started write of `span` bytes at
    // `spanStart` completed whole.
    void FinishWrite(uint64_t spanStart, ULONG span)
    {
        ULONG_PTR information = 0;
        NTSTATUS status = client_.FinishWrite(&information);
        if (!NT_SUCCESS(status)) {
            ui::FailWith("write " + target_.display + " at offset " + std::to_string(spanStart), status);
        }
        if (information != span) {
            ui::InternalFailure("a write to " + target_.display + " took " + std::to_string(information) + " of " +
                                std::to_string(span) + " bytes");
        }
    }

    backend::Backend& client_;
    const backend::Handle handle_;
    const DiskTarget& target_;
    const uint64_t diskLength_;
    const int input_;
    const uint64_t limit_;
    const uint64_t chunk_;
    std::unique_ptr<uint8_t[]> buffers_[2];
};

// The input must end where the write did: with no --length, within the
// disk (say so if it had more); with one, not before it.
void CheckInputEnded(const TransferOptions& options, int input, const DiskTarget& target, uint64_t written,
                     uint64_t limit)
{
    if (!options.length) {
        uint8_t probe = 0;
        if (written == limit && ReadIn(input, &probe, 1) == 1) {
            ui::Refusal("the input is longer than the room on " + target.display + " from offset " +
                        std::to_string(options.offset) + "; " + std::to_string(written) + " bytes were written");
        }
    } else if (written < limit) {
        ui::Refusal("the input ended after " + std::to_string(written) + " of the " + std::to_string(limit) +
                    " bytes asked for; those were written");
    }
}

}  // namespace

int RunRead(backend::Backend& client, const ui::Console& console, const TransferOptions& options,
            backend::Backend* second)
{
    DiskTarget target = TargetOf(options.target);
    if ((options.file.empty() || options.file == "-") && isatty(STDOUT_FILENO) && &console.out == &std::cout) {
        ui::UsageError("refusing to write disk bytes to a terminal: give -o FILE or redirect the output");
    }
    backend::Handle handle = OpenDisk(client, target, GENERIC_READ, "read");
    backend::ScopedHandle closer(client, handle);
    uint64_t diskLength = DiskLength(client, handle, target);
    if (options.offset > diskLength) {
        ui::UsageError("--offset " + std::to_string(options.offset) + " lies past the end of " + target.display + " (" +
                       std::to_string(diskLength) + " bytes)");
    }
    uint64_t length = options.length.value_or(diskLength - options.offset);
    if (length > diskLength - options.offset) {
        ui::UsageError("the range runs past the end of " + target.display + " (" + std::to_string(diskLength) +
                       " bytes)");
    }
    HostFile output(options.file, true);
    // Chunk k is read through lane k % lanes, into one of that lane's two
    // buffers: the next chunk of a lane is asked for before the last one
    // goes to the output file. With a second connection the disk's queue
    // holds the next request when the driver completes one, so it never
    // waits for the round trip to this process.
    struct Lane {
        backend::Backend* client;
        backend::Handle handle;
        std::unique_ptr<uint8_t[]> buffers[2];
    };
    const size_t chunkSize = client.MaxTransfer();
    std::vector<Lane> lanes;
    lanes.push_back(Lane{&client, handle, {}});
    std::optional<backend::ScopedHandle> secondCloser;
    backend::Handle secondHandle = 0;
    if (second != nullptr && length > chunkSize && second->MaxTransfer() == chunkSize &&
        NT_SUCCESS(second->Open(target.devicePath, GENERIC_READ, &secondHandle))) {
        secondCloser.emplace(*second, secondHandle);
        lanes.push_back(Lane{second, secondHandle, {}});
    }
    for (Lane& lane : lanes) {
        lane.buffers[0] = std::make_unique_for_overwrite<uint8_t[]>(chunkSize);
        lane.buffers[1] = std::make_unique_for_overwrite<uint8_t[]>(chunkSize);
    }
    const uint64_t count = (length + chunkSize - 1) / chunkSize;
    const uint64_t ways = lanes.size();
    auto chunkLength = [&](uint64_t k) {
        return static_cast<ULONG>(std::min<uint64_t>(chunkSize, length - k * chunkSize));
    };
    auto bufferOf = [&](uint64_t k) { return lanes[k % ways].buffers[(k / ways) % 2].get(); };
    auto start = [&](uint64_t k) {
        Lane& lane = lanes[k % ways];
        lane.client->StartRead(lane.handle, options.offset + k * chunkSize, bufferOf(k), chunkLength(k));
    };
    ui::ProgressBar progress(console, "reading " + target.display, length >= kLongTransfer ? length : 0);
    ui::InterruptReport interrupted("read from " + target.display + " at offset " + std::to_string(options.offset));
    for (uint64_t k = 0; k < std::min(count, ways); ++k) {
        start(k);
    }
    uint64_t done = 0;
    for (uint64_t k = 0; k < count; ++k) {
        ULONG chunk = chunkLength(k);
        ULONG_PTR information = 0;
        NTSTATUS status = lanes[k % ways].client->FinishRead(&information);
        CheckRead(status, information, target, options.offset + done, chunk);
        if (k + ways < count) {
            start(k + ways);
        }
        WriteOut(output.fd(), bufferOf(k), chunk);
        done += chunk;
        interrupted.Done(done);
        progress.Update(done);
    }
    progress.Finish();
    const bool toStandardOutput = options.file.empty() || options.file == "-";
    console.Note("read " + ui::FormatSize(length) + " from " + target.display + " at offset " +
                 std::to_string(options.offset) + (toStandardOutput ? " to standard output" : " to " + options.file));
    return 0;
}

int RunWrite(backend::Backend& client, const ui::Console& console, const TransferOptions& options)
{
    DiskTarget target = TargetOf(options.target);
    HostFile input(options.file, false);
    backend::Handle handle = OpenDisk(client, target, GENERIC_READ | GENERIC_WRITE, "write");
    backend::ScopedHandle closer(client, handle);
    NoteDeletedImage(client, console, target);
    RequireWritable(client, handle, target);
    const uint64_t diskLength = DiskLength(client, handle, target);
    const uint64_t limit = WriteLimit(options, diskLength, target);

    InputToDisk copy(client, handle, target, diskLength, input.fd(), limit);
    const uint64_t expected = ExpectedInput(options, limit, input.fd());
    ui::ProgressBar progress(console, "writing " + target.display,
                             expected == ui::ProgressBar::kOpenEnded || expected >= kLongTransfer ? expected : 0);
    ui::InterruptReport interrupted("written to " + target.display + " from offset " + std::to_string(options.offset));
    const uint64_t written = copy.From(options.offset, progress, interrupted);
    progress.Finish();
    CheckInputEnded(options, input.fd(), target, written, limit);
    console.Note("wrote " + ui::FormatSize(written) + " to " + target.display);
    return 0;
}

}  // namespace marovel::commands
