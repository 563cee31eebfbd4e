// Test controls of the host's kernel services: the fault plan's rules and
// gates, the host clock, the set timers, the pool's accounting and secret
// scan, and the calling thread's IRQL. Tests include this header to stage
// and check what the driver meets; the driver never can (it sees platform/
// only). Each control is implemented in its own area (host/fault, host/ke,
// host/pool); the framework, the file system, CNG and the machine have one
// accounting header each (host/kmdf/kmdf_accounting.h, host/fs/fs_accounting.h,
// host/cng/cng_accounting.h, host/system/leftovers.h).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nt_base.h"
// IRQL queries and raises: host::CurrentIrql() and host::IrqlScope.
#include "host/ke/irql.h"

namespace host::fault {

// The fault plan (host/fault/fault_plan.h). Counts every call from now on
// (and keeps the routines that can fail), so that CallCount and CanFail
// answer; the test binaries' main turns it on.
void CountCalls(bool on);
// Forgets the rules, the counts and the recording (counting stays as set),
// and releases every gate.
void Reset();
// The n-th call (1-based) of `routine` from now fails with `status`.
void FailOnCall(std::string_view routine, unsigned n, NTSTATUS status);
// Every call of `routine` from now fails with `status`, until Reset.
void FailAlways(std::string_view routine, NTSTATUS status);
// Calls of `routine` counted since the last Reset (while calls were watched).
unsigned CallCount(std::string_view routine);
// Whether `routine` has been seen asking ShouldFail since the process began,
// while calls were watched (Observe-only routines cannot fail). Reset does
// not forget it; a sweep uses it to skip the calls of a recording that
// cannot fail.
bool CanFail(std::string_view routine);
// Records the routines called, in order, between the two calls (sweeps:
// fail each call of a recorded sequence in turn).
void StartRecording();
std::vector<std::string> StopRecording();

// Gates: a test holds the n-th call of a platform routine where it consults
// the fault plan, waits until that call has arrived there, and releases it.
// Races are staged by these events instead of by real-time delays. A gate
// is passed where the plan watches calls, so it holds only while counting is
// on (every test binary turns it on).
//
// The n-th call (1-based) of `routine` from now waits at its gate until
// Release. One gate per routine.
void HoldOnCall(std::string_view routine, unsigned n);
// Returns true once the gated call is waiting; false if none arrives within
// a minute (the test then fails instead of hanging).
bool WaitUntilHeld(std::string_view routine);
// Lets the held call go on, or lets the gated call pass when it comes.
void Release(std::string_view routine);

}  // namespace host::fault

namespace host::clock {

// The host clock (host/ke/clock.h). Platform time runs `factor` times faster
// than real time (1: real time), so that the driver's real delays (a 100 ms
// sleep, 200 retries) pass in a fraction of the time while the driver still
// asks for the real durations.
void SetSpeedup(double factor);
double Speedup();
// Freeze stops platform time, which then moves only by Advance, so a test
// can step the driver's timed waits exactly; SetSpeedup lets it run again.
void Freeze();
void Advance(long long platform100ns);

}  // namespace host::clock

namespace host::ke {

// The due times of the set timers, earliest first. Takes the dispatcher
// lock; any thread.
std::vector<long long> SetTimerDueTimes();

}  // namespace host::ke

namespace host::pool {

// What the pool holds, per tag: lets a test check that every path freed what
// it allocated.
struct TagUsage {
    unsigned long allocations = 0;  // outstanding
    unsigned long long bytes = 0;   // outstanding
};

// Outstanding allocations by tag (a tag's four characters in memory order).
std::map<std::string, TagUsage> Outstanding();
// Total outstanding allocations across tags.
unsigned long OutstandingCount();
// Spells a tag: 0x454C4946 -> "FILE".
std::string TagName(ULONG tag);
// TRUE when `p` lies in a live non-paged allocation that is locked in memory.
bool IsLockedNonPaged(const void* p);

// Fill patterns: while on, fresh blocks are filled with a non-zero byte (so
// code that relies on zeroed pool reads garbage) and freed blocks are
// overwritten before their memory is kept or released. Off by default, so the
// benchmark and the daemon pay nothing; the test binaries turn it on, and
// sanitizer builds start with it on.
void SetFillPatterns(bool on);
// FALSE under AddressSanitizer, where freed memory is released at once so
// that a use after free is caught; otherwise it is kept for reuse.
bool KeepsFreedMemory();

// The freed-memory secret scan (host/pool/secret_scan.h). While armed, a
// release of memory that holds a registered pattern stops the host with the
// block's tag (or owner) and size. Patterns should be 16 bytes or more, so
// that no block holds one by chance. Disarming forgets every pattern.
void ArmSecretScan();
void DisarmSecretScan();
void RegisterSecret(std::string_view label, const void* bytes, std::size_t length);

// The key census (host/pool/key_census.h), for one key at a time. The test
// gives the key masked (each byte XOR kKeyCensusMask), so that no buffer of
// its own holds the key; the census keeps it unmasked only in a page of its
// own, which no scan reads. Arming forgets what was counted before.
constexpr unsigned char kKeyCensusMask = 0x5A;
void ArmKeyCensus(const void* maskedKey, std::size_t length);
void DisarmKeyCensus();
// One place that held the key: how it was seen ("wiped" or "alive when the
// key object was made", or both), its address and, for a wiped buffer, the
// buffer's size.
struct KeyCopy {
    bool wiped = false;
    bool aliveAtKeyObject = false;
    const void* address = nullptr;
    std::size_t bufferBytes = 0;
};
std::vector<KeyCopy> KeyCensus();
// Every place in this process's readable and writable memory that holds the
// armed key now, whatever wrote it there: after the key's holders are gone,
// an empty answer means nothing was left unwiped (freed memory included).
std::vector<const void*> FindKeyInProcessMemory();

}  // namespace host::pool
