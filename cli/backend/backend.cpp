// The two-halved transfers every backend shares: what a started transfer
// records, and how one nobody finished is set aside.
#include "cli/backend/backend.h"

#include <memory>

namespace marovel::backend {

// The whole read happens here, and FinishRead only hands over its outcome. `started_` is set last,
// so if Read throws, no transfer counts as started.
void Backend::StartRead(Handle handle, uint64_t offset, void* buffer, ULONG length)
{
    Started transfer = Begun(Transfer::Read, buffer, length);
    Outcome outcome;
    outcome.status = Read(handle, offset, buffer, length, &outcome.information);
    transfer.outcome = outcome;
    started_ = transfer;
}

void Backend::StartWrite(Handle handle, uint64_t offset, const void* buffer, ULONG length)
{
    Started transfer = Begun(Transfer::Write, nullptr, length);
    Outcome outcome;
    outcome.status = Write(handle, offset, buffer, length, &outcome.information);
    transfer.outcome = outcome;
    started_ = transfer;
}

NTSTATUS Backend::FinishRead(ULONG_PTR* information)
{
    // Relies on the start having stored an outcome, as both starts above do. A backend that leaves
    // it empty must override the Finish calls.
    return Report(*TakeStarted(Transfer::Read).outcome, information);
}

NTSTATUS Backend::FinishWrite(ULONG_PTR* information)
{
    return Report(*TakeStarted(Transfer::Write).outcome, information);
}

Backend::Started Backend::Begun(Transfer kind, void* readInto, ULONG length)
{
    Started transfer;
    transfer.kind = kind;
    transfer.readInto = readInto;
    transfer.length = length;
    return transfer;
}

Backend::Started Backend::TakeStarted(Transfer kind)
{
    if (started_.kind != kind) {
        throw std::logic_error(kind == Transfer::Read ? "FinishRead without a started read"
                                                      : "FinishWrite without a started write");
    }
    Started transfer = started_;
    // Cleared before returning, so a second Finish for the same transfer throws.
    started_ = {};
    return transfer;
}

void Backend::SetAsideStarted()
{
    ULONG_PTR ignored = 0;
    if (started_.kind == Transfer::None) {
        return;
    }
    if (started_.outcome) {
        started_ = {};  // nothing left to take from the host
    } else if (started_.kind == Transfer::Read) {
        // The caller may no longer keep its buffer, so the data goes to scratch memory of the full
        // requested length, which lives until FinishRead returns. FinishRead is virtual, so a
        // backend's own version does the waiting.
        std::unique_ptr<uint8_t[]> scratch(new uint8_t[started_.length]);
        started_.readInto = scratch.get();
        FinishRead(&ignored);
    } else {
        FinishWrite(&ignored);
    }
}

NTSTATUS Backend::Report(const Outcome& outcome, ULONG_PTR* information)
{
    if (information != nullptr) {
        *information = outcome.information;
    }
    return outcome.status;
}

}  // namespace marovel::backend
