// Doubly linked lists: every change checks the neighbouring links first and
// fast-fails, before changing anything, when they do not point back.
#include <functional>

#include <gtest/gtest.h>

#include "nt_base.h"

namespace {

// The link is deliberately usable away from the start of the entry: CONTAINING_RECORD subtracts
// the member's offset, so a plain cast of the link pointer would give the wrong address.
struct Entry {
    int value;
    LIST_ENTRY link;
};

TEST(ListConformance, InsertAndRemoveKeepOrderAndReportEmptiness)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    Entry a{1, {}}, b{2, {}}, c{3, {}};
    // Two tail inserts and then one head insert give the order a, b, c, so each end is shown to
    // work on its own side.
    InsertTailList(&head, &b.link);
    InsertTailList(&head, &c.link);
    InsertHeadList(&head, &a.link);

    EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Entry, link)->value, 1);
    EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Entry, link)->value, 3);
    // The result says whether the list is empty after the removal. Here b was the last entry, so
    // it is true.
    EXPECT_TRUE(RemoveEntryList(&b.link));
    EXPECT_TRUE(IsListEmpty(&head));
}

TEST(ListConformance, RemovingOneOfTwoEntriesReportsTheListNotEmpty)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    Entry a{1, {}}, b{2, {}};
    InsertTailList(&head, &a.link);
    InsertTailList(&head, &b.link);
    // With b left the result is false, and the checks below show that head and b now point at each
    // other.
    EXPECT_FALSE(RemoveEntryList(&a.link));
    EXPECT_EQ(head.Flink, &b.link);
    EXPECT_EQ(b.link.Blink, &head);
}

// A list of head <-> a <-> b, one link of which a case then corrupts.
struct CorruptionCase {
    const char* name;
    // Redirects one link to stray, which is itself a valid empty list. The bad link can therefore
    // be followed, and only the comparison of neighbours can catch it.
    std::function<void(LIST_ENTRY& head, LIST_ENTRY& a, LIST_ENTRY& b, LIST_ENTRY& stray)> corrupt;
    std::function<void(LIST_ENTRY& head, LIST_ENTRY& a, LIST_ENTRY& b, LIST_ENTRY& fresh)> operate;
};

// GoogleTest finds this overload by argument type and prints the case's name in place of its raw
// bytes.
void PrintTo(const CorruptionCase& c, std::ostream* out)
{
    *out << c.name;
}

class ListCorruptionDeathTest : public ::testing::TestWithParam<CorruptionCase> {};

void CorruptAndOperate(const CorruptionCase& c)
{
    // The variable fresh stays uninitialised because an insert writes both links of a new entry;
    // the removal cases do not touch it.
    LIST_ENTRY head, a, b, stray, fresh;
    InitializeListHead(&head);
    InitializeListHead(&stray);
    InsertTailList(&head, &a);
    InsertTailList(&head, &b);
    // The list must be whole before this call, since the inserts above make the same checks and
    // would stop on a broken link themselves.
    c.corrupt(head, a, b, stray);
    c.operate(head, a, b, fresh);
}

// The corrupted list lives only in the child process, where the list change is expected to end it.
TEST_P(ListCorruptionDeathTest, FastFailsOnACorruptedLink)
{
    EXPECT_DEATH(CorruptAndOperate(GetParam()), "FAST FAIL code 3 \\(FAST_FAIL_CORRUPT_LIST_ENTRY\\)");
}

// Each case breaks one back link that its operation has to compare. Removing a, for instance,
// needs both b.Blink and head.Flink to point at a, so there is one case for each. The case names
// become test names and must stay unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    EveryListChange, ListCorruptionDeathTest,
    ::testing::Values(
        CorruptionCase{"RemoveEntryListWithABadForwardNeighbour",
                       [](auto&, auto&, auto& b, auto& stray) { b.Blink = &stray; },
                       [](auto&, auto& a, auto&, auto&) { RemoveEntryList(&a); }},
        CorruptionCase{"RemoveEntryListWithABadBackwardNeighbour",
                       [](auto& head, auto&, auto&, auto& stray) { head.Flink = &stray; },
                       [](auto&, auto& a, auto&, auto&) { RemoveEntryList(&a); }},
        CorruptionCase{"RemoveTailListWithABadTail", [](auto&, auto&, auto& b, auto& stray) { b.Flink = &stray; },
                       [](auto& head, auto&, auto&, auto&) { RemoveTailList(&head); }},
        CorruptionCase{"RemoveTailListWithABadNextToTail", [](auto&, auto& a, auto&, auto& stray) { a.Flink = &stray; },
                       [](auto& head, auto&, auto&, auto&) { RemoveTailList(&head); }},
        CorruptionCase{"RemoveHeadListWithABadFirstEntry", [](auto&, auto& a, auto&, auto& stray) { a.Blink = &stray; },
                       [](auto& head, auto&, auto&, auto&) { RemoveHeadList(&head); }},
        CorruptionCase{"InsertTailListWithABadTail", [](auto&, auto&, auto& b, auto& stray) { b.Flink = &stray; },
                       [](auto& head, auto&, auto&, auto& fresh) { InsertTailList(&head, &fresh); }},
        CorruptionCase{"InsertHeadListWithABadFirstEntry", [](auto&, auto& a, auto&, auto& stray) { a.Blink = &stray; },
                       [](auto& head, auto&, auto&, auto& fresh) { InsertHeadList(&head, &fresh); }}),
    [](const ::testing::TestParamInfo<CorruptionCase>& info) { return info.param.name; });

}  // namespace
