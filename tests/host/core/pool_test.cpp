// Pool: tagged allocations with per-tag accounting, the real pool's
// alignment, never-zero fresh memory, the verifier's checks on frees, locked
// non-paged memory and injected allocation failures.
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "host/pool/pool_allocator.h"
#include "host/test_control.h"
#include "nt_base.h"
#include "ke.h"
#include "pool.h"
#include "tests/host/core/core_fixture.h"

namespace {

constexpr ULONG kFileTag = 0x454C4946;   // 'FILE'
constexpr ULONG kCrypTag = 0x50595243;   // 'CRYP'
constexpr ULONG kOtherTag = 0x52485441;  // 'ATHR'

class PoolConformance : public host::test::CoreTest {};

// The accounting counts the bytes asked for, not those set aside: 100 + 5000 gives 5100, although
// the non-paged block occupies whole pages.
TEST_F(PoolConformance, AccountsOutstandingAllocationsAndBytesPerTag)
{
    void* a = ExAllocatePoolWithTag(PagedPool, 100, kFileTag);
    void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 5000, kFileTag);
    void* c = ExAllocatePoolWithTag(PagedPool, 16, kCrypTag);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    // This is a copy taken at one moment and does not follow later frees, so it is fetched again
    // after them. Indexing it also adds an empty entry for a missing tag, which is why absence is
    // checked with count on a new result.
    auto usage = host::pool::Outstanding();
    EXPECT_EQ(usage["FILE"].allocations, 2u);
    EXPECT_EQ(usage["FILE"].bytes, 5100u);
    EXPECT_EQ(usage["CRYP"].allocations, 1u);
    EXPECT_EQ(usage["CRYP"].bytes, 16u);

    ExFreePoolWithTag(a, kFileTag);
    ExFreePool(c);  // tag 0 frees any
    usage = host::pool::Outstanding();
    EXPECT_EQ(usage["FILE"].allocations, 1u);
    EXPECT_EQ(usage["FILE"].bytes, 5000u);
    EXPECT_EQ(host::pool::Outstanding().count("CRYP"), 0u) << "a tag with nothing left is not listed";

    ExFreePoolWithTag(b, kFileTag);
    EXPECT_EQ(host::pool::Outstanding().count("FILE"), 0u);
}

TEST_F(PoolConformance, TagNamesSpellTheBytesInMemoryOrder)
{
    EXPECT_EQ(host::pool::TagName(kFileTag), "FILE");
    EXPECT_EQ(host::pool::TagName(0x4C535346), "FSSL");
    // The lowest byte comes first: 4D 6B 20 00 gives M, k and a space, and the zero byte is
    // written out as the four characters \x00.
    EXPECT_EQ(host::pool::TagName(0x00206B4D), "Mk \\x00");
}

// The alignment is the least the address must have; a stricter one passes too.
struct AlignmentCase {
    POOL_TYPE type;
    SIZE_T size;
    std::uintptr_t alignment;
};

// Every type other than PagedPool prints as non-paged, so NonPagedPool and NonPagedPoolNx look
// alike in a failure message.
void PrintTo(const AlignmentCase& c, std::ostream* out)
{
    *out << (c.type == PagedPool ? "paged" : "non-paged") << " pool, " << c.size << " bytes";
}

// The parameter comes through WithParamInterface because CoreTest already brings the test base
// class; TestWithParam would bring a second one.
class PoolAlignment : public host::test::CoreTest, public ::testing::WithParamInterface<AlignmentCase> {};

TEST_P(PoolAlignment, APageOrMoreIsPageAlignedAndLessIs16ByteAligned)
{
    const AlignmentCase& c = GetParam();
    // Several in a row, so that a lucky first address proves nothing.
    void* blocks[8];
    // The loop variable is a reference so that the addresses land in the array. All eight blocks
    // stay allocated until the second loop, so no address can be handed out twice.
    for (void*& p : blocks) {
        p = ExAllocatePoolWithTag(c.type, c.size, kFileTag);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.alignment, 0u) << "size " << c.size;
    }
    for (void* p : blocks) {
        ExFreePoolWithTag(p, kFileTag);
    }
}

// The pair 4095 and 4096 marks the boundary where 16-byte alignment turns into page alignment. The
// sizes just past a page multiple show that the rule holds for every size from a page up, not only
// for whole pages.
INSTANTIATE_TEST_SUITE_P(BothPools, PoolAlignment,
                         ::testing::Values(AlignmentCase{PagedPool, 1, 16}, AlignmentCase{PagedPool, 24, 16},
                                           AlignmentCase{PagedPool, 4095, 16}, AlignmentCase{PagedPool, 4096, 4096},
                                           AlignmentCase{PagedPool, 65536 + 512, 4096},
                                           AlignmentCase{NonPagedPoolNx, 40, 16},
                                           AlignmentCase{NonPagedPool, 4096, 4096},
                                           AlignmentCase{NonPagedPoolNx, 12288 + 1, 4096}));

TEST_F(PoolConformance, FreshMemoryIsFilledWithANonZeroPattern)
{
    for (POOL_TYPE type : {PagedPool, NonPagedPoolNx}) {
        auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(type, 300, kFileTag));
        ASSERT_NE(p, nullptr);
        // Every byte is checked, not just the first, so that code relying on zeroed pool memory
        // shows itself wherever it reads.
        for (int i = 0; i < 300; ++i) {
            ASSERT_NE(p[i], 0) << "byte " << i << " of pool type " << type;
        }
        ExFreePoolWithTag(p, kFileTag);
    }
}

TEST_F(PoolConformance, ARequestOfZeroBytesGetsAValidBlockOfItsOwn)
{
    void* a = ExAllocatePoolWithTag(PagedPool, 0, kFileTag);
    void* b = ExAllocatePoolWithTag(PagedPool, 0, kFileTag);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both blocks are live at once, so a shared address for all empty requests would fail here.
    // They count as two allocations of 0 bytes and must be freed like others.
    EXPECT_NE(a, b);
    EXPECT_EQ(host::pool::Outstanding()["FILE"].allocations, 2u);
    EXPECT_EQ(host::pool::Outstanding()["FILE"].bytes, 0u);
    ExFreePoolWithTag(a, kFileTag);
    ExFreePoolWithTag(b, kFileTag);
}

TEST_F(PoolConformance, AnImpossibleSizeReturnsNull)
{
    // With a 64-bit SIZE_T this is 65 below 2^64. Rounding it up to whole pages in plain
    // arithmetic wraps round to 0, so the size has to be refused before it can turn into a small
    // block.
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, ~SIZE_T{0} - 64, kFileTag), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, ~SIZE_T{0} - 64, kFileTag), nullptr);
    EXPECT_EQ(host::pool::Outstanding().count("FILE"), 0u);
}

TEST_F(PoolConformance, NonPagedPoolMayBeAllocatedAndFreedAtDispatchLevel)
{
    // The scope covers both the allocation and the free, and lowers the level again when the test
    // returns.
    host::IrqlScope dispatch(DISPATCH_LEVEL);
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kFileTag);
    ASSERT_NE(p, nullptr);
    ExFreePoolWithTag(p, kFileTag);
}

TEST_F(PoolConformance, AnInjectedFailureReturnsNullAndAllocatesNothing)
{
    // The plan counts from this line, so the second of the three calls fails. It is then used up
    // and the third succeeds, which leaves two blocks to account for and to free.
    host::fault::FailOnCall("ExAllocatePoolWithTag", 2, STATUS_INSUFFICIENT_RESOURCES);
    void* first = ExAllocatePoolWithTag(PagedPool, 32, kFileTag);
    void* second = ExAllocatePoolWithTag(PagedPool, 32, kFileTag);
    void* third = ExAllocatePoolWithTag(PagedPool, 32, kFileTag);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(host::pool::Outstanding()["FILE"].allocations, 2u);
    ExFreePoolWithTag(first, kFileTag);
    ExFreePoolWithTag(third, kFileTag);
}

// The smaps entry of the mapping that holds `p`: its "Locked:" size in kB
// and its VmFlags.
struct MappingFacts {
    bool found = false;
    // Stays -1 when no Locked field was read, which keeps that case apart from a mapping with 0 kB
    // locked.
    long lockedKb = -1;
    std::string flags;
};

// Reads the file once from top to bottom, remembering whether the current mapping holds the
// address and taking fields only while it does. If no mapping holds it, found stays false and the
// other members keep their defaults.
MappingFacts FactsOfMappingHolding(const void* p)
{
    auto address = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    MappingFacts facts;
    bool inside = false;
    while (std::getline(smaps, line)) {
        // A mapping starts with "begin-end perms ..."; its fields are "Name: value".
        std::string first = line.substr(0, line.find(' '));
        // A field's first word ends in a colon, as in "Locked:", while a mapping's first word is
        // its address range and does not.
        if (!first.empty() && first.back() != ':') {
            std::size_t dash = first.find('-');
            // The bounds are hex without a prefix, so the base must be given.
            auto begin = std::stoull(first.substr(0, dash), nullptr, 16);
            auto end = std::stoull(first.substr(dash + 1), nullptr, 16);
            // The end is exclusive: the range 1000-3000 holds 0x2FFF but not 0x3000. The flag
            // stays set for the field lines that follow, until the next mapping begins.
            inside = address >= begin && address < end;
            facts.found = facts.found || inside;
            continue;
        }
        if (!inside) {
            continue;
        }
        if (line.rfind("Locked:", 0) == 0) {
            // The conversion skips the padding before the number and stops at the unit after it.
            facts.lockedKb = std::stol(line.substr(7));
        } else if (line.rfind("VmFlags:", 0) == 0) {
            facts.flags = line.substr(8);
        }
    }
    return facts;
}

TEST_F(PoolConformance, NonPagedMemoryIsLockedAndKeptOutOfCoreDumps)
{
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8192, kCrypTag);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(host::pool::IsLockedNonPaged(p));
    // The last byte of the block must be reported too, so the lookup has to accept any address
    // inside it and not just its start.
    EXPECT_TRUE(host::pool::IsLockedNonPaged(static_cast<char*>(p) + 8191));
    MappingFacts facts = FactsOfMappingHolding(p);
    ASSERT_TRUE(facts.found);
    // 8192 bytes are 8 kB. The mapping may hold more than this block, so the figure is a lower
    // bound.
    EXPECT_GE(facts.lockedKb, 8) << "the whole allocation is resident and locked";
    // In VmFlags, lo means locked and dd means left out of core dumps. The text kept after the
    // colon starts with a space, so searching with a leading space matches whole flags, the first
    // included.
    EXPECT_NE(facts.flags.find(" lo"), std::string::npos) << "VmFlags:" << facts.flags;
    EXPECT_NE(facts.flags.find(" dd"), std::string::npos) << "VmFlags:" << facts.flags;
    ExFreePoolWithTag(p, kCrypTag);
    // The answer follows the live allocation: after the free it is false, even where the pool
    // keeps the memory for reuse.
    EXPECT_FALSE(host::pool::IsLockedNonPaged(p));
}

TEST_F(PoolConformance, PagedMemoryIsNotReportedAsLocked)
{
    void* p = ExAllocatePoolWithTag(PagedPool, 8192, kCrypTag);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(host::pool::IsLockedNonPaged(p));
    ExFreePoolWithTag(p, kCrypTag);
}

// Freed memory is kept for the next request of its size class: once a size
// has been used, allocating, touching and freeing it again costs no new
// mapping and no page fault (a block faulted in afresh costs one fault per
// page, 256 for a MiB), in either pool, small or large.
TEST_F(PoolConformance, ReusesFreedMemoryWithoutPageFaultsInSteadyState)
{
    if (!host::pool::KeepsFreedMemory()) {
        GTEST_SKIP() << "under AddressSanitizer the pool keeps no freed memory, so that a use after free is caught";
    }
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer faults in shadow memory of its own as blocks are touched, whatever the pool does";
#endif
    // The sizes cover small blocks, several pages, exactly a MiB and a little more, so that reuse
    // is tested in size classes of very different scale.
    struct Case {
        POOL_TYPE type;
        SIZE_T size;
    } cases[] = {{PagedPool, 100},       {PagedPool, 6000},
                 {PagedPool, 1 << 20},   {PagedPool, (1 << 20) + 4096},
                 {NonPagedPoolNx, 4096}, {NonPagedPoolNx, 256 * 1024}};
    // Counts minor and major faults of the calling thread only, so work on other threads does not
    // disturb the difference.
    auto faults = [] {
        rusage usage;
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt + usage.ru_majflt;
    };
    for (const Case& c : cases) {
        // Writing the whole block touches each of its pages, so any page that had been given back
        // would fault. The ASSERT leaves only this lambda, not the test.
        auto round = [&] {
            auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(c.type, c.size, kFileTag));
            ASSERT_NE(p, nullptr);
            std::memset(p, 0x5A, c.size);
            ExFreePoolWithTag(p, kFileTag);
        };
        // The first round may fault as the size class gets its memory, so it runs before the
        // counter is read.
        round();
        long before = faults();
        for (int i = 0; i < 20; ++i) {
            round();
        }
        // Two stray faults are tolerated. Fresh memory would cost at least one fault a round, 20
        // in all, and a MiB 256 a round, or 5120.
        EXPECT_LE(faults() - before, 2) << c.size << " bytes of " << (c.type == PagedPool ? "paged" : "non-paged")
                                        << " pool were faulted in afresh";
    }
}

// Every request is served from a size class that holds it, in the request's
// unit (16 bytes below a page, whole pages from a page on and for non-paged
// pool), and wastes less than a quarter of it beyond that unit.
TEST(PoolSizeClasses, HoldTheRequestInItsUnitAndWasteLessThanAQuarter)
{
    for (bool nonPaged : {false, true}) {
        // Every size is tried up to 70000. After that the step is 3 bytes short of a page, so
        // successive sizes fall at shifting places within a page.
        for (std::size_t size = 1; size <= (std::size_t{3} << 20); size += (size < 70000 ? 1 : 4093)) {
            std::size_t unit = (nonPaged || size >= 4096) ? 4096 : 16;
            // Rounds up to the unit: 17 bytes in units of 16 become 32, and 5000 bytes in pages
            // become 8192.
            std::size_t rounded = (size + unit - 1) / unit * unit;
            std::size_t capacity = host::pool::SizeClass(nonPaged, size);
            ASSERT_GE(capacity, rounded) << size;
            ASSERT_EQ(capacity % unit, 0u) << size;
            // For small requests this forces an exact fit: 48 bytes may waste 12, less than one
            // unit of 16. From 64 bytes on a whole spare unit is allowed, so a class of 80 would
            // pass.
            ASSERT_LE(capacity - rounded, rounded / 4) << size << (nonPaged ? " non-paged" : " paged");
        }
    }
    // Exact where a size is used most: whole pages up to 64 KiB, a MiB.
    EXPECT_EQ(host::pool::SizeClass(false, 4096), 4096u);
    EXPECT_EQ(host::pool::SizeClass(false, 12288), 12288u);
    EXPECT_EQ(host::pool::SizeClass(false, 1 << 20), std::size_t{1} << 20);
    // Non-paged pool deals in whole pages, so even 40 bytes take one.
    EXPECT_EQ(host::pool::SizeClass(true, 40), 4096u);
}

using PoolDeathTest = host::test::CoreTest;

TEST_F(PoolDeathTest, FreeingWithAnotherTagStopsNamingBothTags)
{
    void* p = ExAllocatePoolWithTag(PagedPool, 64, kFileTag);
    ASSERT_NE(p, nullptr);
    // The stop happens in the child, so here the block is still allocated and must be freed with
    // its own tag below.
    EXPECT_DEATH(ExFreePoolWithTag(p, kOtherTag),
                 "STOP 0x000000C2 \\(BAD_POOL_CALLER\\): .*tag 'ATHR' \\(0x52485441\\); the "
                 "allocation's tag is 'FILE' \\(0x454C4946\\)");
    ExFreePoolWithTag(p, kFileTag);
}

TEST_F(PoolDeathTest, ADoubleFreeStopsSayingSo)
{
    // The block is allocated inside the statement, so this process has nothing to free. The
    // message still gives size and tag, so the pool must remember a block after its free.
    EXPECT_DEATH(
        {
            void* p = ExAllocatePoolWithTag(PagedPool, 64, kFileTag);
            ExFreePoolWithTag(p, kFileTag);
            ExFreePoolWithTag(p, kFileTag);
        },
        "STOP 0x000000C2 \\(BAD_POOL_CALLER\\): .*double free of an allocation of 64 bytes with tag 'FILE'");
}

TEST_F(PoolDeathTest, FreeingAPointerThatIsNotFromThePoolStops)
{
    static int notPool;
    // Tag 0 matches any tag, so the stop can only come from the address itself.
    EXPECT_DEATH(ExFreePoolWithTag(&notPool, 0), "STOP 0x000000C2 .*is not a pool allocation");
    EXPECT_DEATH(ExFreePoolWithTag(nullptr, 0), "STOP 0x000000C2 .*freeing NULL");
}

TEST_F(PoolDeathTest, FreeingAnAddressInsideAnAllocationStops)
{
    auto* p = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, 64, kFileTag));
    ASSERT_NE(p, nullptr);
    // The tag is right and the address is within the block, so only the check for the block's
    // start can stop this. The address differs between runs and is matched as any hex number.
    EXPECT_DEATH(ExFreePoolWithTag(p + 8, kFileTag),
                 "STOP 0x000000C2 .*lies 8 bytes inside the allocation at 0x[0-9A-F]+ with tag 'FILE'");
    ExFreePoolWithTag(p, kFileTag);
}

TEST_F(PoolDeathTest, FreeingPagedPoolAtDispatchLevelStops)
{
    // Allocated at PASSIVE_LEVEL, since paged pool cannot be allocated at the level where the free
    // is tried.
    void* p = ExAllocatePoolWithTag(PagedPool, 64, kFileTag);
    ASSERT_NE(p, nullptr);
    EXPECT_DEATH(
        {
            host::IrqlScope dispatch(DISPATCH_LEVEL);
            ExFreePoolWithTag(p, kFileTag);
        },
        "STOP 0x0000000A \\(IRQL_NOT_LESS_OR_EQUAL\\): ExFreePoolWithTag of paged pool");
    ExFreePoolWithTag(p, kFileTag);
}

TEST_F(PoolDeathTest, AnyPoolAboveDispatchLevelStops)
{
    EXPECT_DEATH(
        {
            host::IrqlScope high(DISPATCH_LEVEL + 1);
            ExAllocatePoolWithTag(NonPagedPoolNx, 64, kFileTag);
        },
        "STOP 0x0000000A .*ExAllocatePoolWithTag called at IRQL 3");
}

TEST_F(PoolDeathTest, FreeingMemoryThatHoldsASetTimerStops)
{
    auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), kFileTag));
    ASSERT_NE(timer, nullptr);
    KeInitializeTimerEx(timer, NotificationTimer);
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns: ten million make a second. The LL
    // suffix keeps the product of 36 thousand million from overflowing an int. The long wait means
    // the timer cannot expire during the test.
    due.QuadPart = -10LL * 1000 * 1000 * 3600;  // an hour
    KeSetTimerEx(timer, due, 0, NULL);
    EXPECT_DEATH(ExFreePoolWithTag(timer, kFileTag),
                 "STOP 0x000000C4 \\(DRIVER_VERIFIER_DETECTED_VIOLATION\\): .*frees a timer that is still set");
    // The result is true because the timer is still set in this process; only the child tried to
    // free it.
    EXPECT_TRUE(KeCancelTimer(timer));
    ExFreePoolWithTag(timer, kFileTag);  // a cancelled timer may be freed
}

TEST_F(PoolDeathTest, AnUnknownPoolTypeIsOutsideTheSubset)
{
    // An unsupported type stops the host instead of returning null, so it cannot be mistaken for a
    // lack of memory.
    EXPECT_DEATH(ExAllocatePoolWithTag(static_cast<POOL_TYPE>(4), 64, kFileTag),
                 "STOP 0x484F5354 .*ExAllocatePoolWithTag: a pool type");
}

const UCHAR kSecret[16] = {0x3C, 0x91, 0x07, 0xE2, 0x5A, 0x18, 0xC4, 0x6F,
                           0xB3, 0x20, 0x9D, 0x71, 0x0E, 0xA8, 0x55, 0xCA};

// The secret scan: a block freed while it holds a registered pattern, at any
// place in it, stops the host naming the block's tag and size.
TEST_F(PoolDeathTest, FreeingABlockThatHoldsARegisteredSecretStopsNamingItsTagAndSize)
{
    // The three positions are the block's only possible one, one across a page boundary (3 bytes
    // before offset 4096 and 13 after it), and the very last: 1048576 - 16 = 1048560.
    struct Case {
        POOL_TYPE type;
        SIZE_T size;
        SIZE_T at;
        const char* expected;
    } cases[] = {
        {PagedPool, 16, 0, "tag 'CRYP' \\(0x50595243\\) of 16 bytes still holds the AES key at byte 0"},
        {NonPagedPoolNx, 5000, 4093, "tag 'CRYP' \\(0x50595243\\) of 5000 bytes still holds the AES key at byte 4093"},
        {PagedPool, 1 << 20, (1 << 20) - 16,
         "tag 'CRYP' \\(0x50595243\\) of 1048576 bytes still holds the AES key at byte 1048560"},
    };
    for (const Case& c : cases) {
        // Arming and registering happen inside the statement, so both end with the child and each
        // case starts with the scan off.
        EXPECT_DEATH(
            {
                host::pool::ArmSecretScan();
                host::pool::RegisterSecret("AES key", kSecret, sizeof(kSecret));
                auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(c.type, c.size, kCrypTag));
                std::memcpy(p + c.at, kSecret, sizeof(kSecret));
                ExFreePoolWithTag(p, kCrypTag);
            },
            std::string("STOP 0x000000C4 \\(DRIVER_VERIFIER_DETECTED_VIOLATION\\): freed memory holds a "
                        "secret: a pool block with ") +
                c.expected);
    }
}

// A wiped block passes, so does one holding only part of a secret, and
// nothing is scanned while the scan is off.
TEST_F(PoolDeathTest, TheSecretScanPassesWipedBlocksPartialPatternsAndEverythingWhileOff)
{
    // The child must get through all four frees to reach its exit with code 0; a stop at any of
    // them would end it differently and fail the test.
    EXPECT_EXIT(
        {
            auto freeHolding = [](SIZE_T copied, bool wipe) {
                auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, 64, kCrypTag));
                // The copy starts at byte 8 of 64, so a full pattern ends at byte 23. With one
                // byte less, the pool's non-zero fill follows in place of the last byte.
                std::memcpy(p + 8, kSecret, copied);
                if (wipe) {
                    // The wipe must come before the free, because the scan looks at the block as
                    // it is being freed.
                    RtlSecureZeroMemory(p, 64);
                }
                ExFreePoolWithTag(p, kCrypTag);
            };
            host::pool::RegisterSecret("AES key", kSecret, sizeof(kSecret));
            freeHolding(sizeof(kSecret), false);  // not armed yet
            host::pool::ArmSecretScan();
            freeHolding(sizeof(kSecret), true);
            freeHolding(sizeof(kSecret) - 1, false);
            host::pool::DisarmSecretScan();
            freeHolding(sizeof(kSecret), false);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
