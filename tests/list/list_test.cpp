#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "sandbox_test.h"
#include "test_util.h"
#include "tarqsdk/error.h"
#include "tarqsdk/list.h"

// list_layout_test.c: the same header as a C program sees it.
extern "C" {
size_t ListSizeInC(void);
size_t ListAlignInC(void);
size_t ListItemsOffsetInC(void);
size_t ListEmptyOffsetInC(void);
size_t ListItemSizeInC(void);
}

namespace {

constexpr int kHeader = static_cast<int>(sizeof(VORN_LIST));
constexpr int kSlot = static_cast<int>(sizeof(char *));

char *End(const VORN_LIST *l) { return (char *)l + l->blocksize; }

// The block's own bookkeeping, checked on the real bytes.
void ExpectSoundLayout(const VORN_LIST *l) {
    SCOPED_TRACE("layout");
    EXPECT_EQ(l->empty, End(l) - 1);
    EXPECT_EQ(*l->empty, '\0');
    EXPECT_EQ(l->freebytes, l->lowest - (const char *)&l->items[l->count]);
    EXPECT_GE(l->freebytes, 0);
    EXPECT_LE(l->lowest, End(l));
    for (int i = 0; i < l->count; ++i) {
        EXPECT_GE(l->items[i], l->lowest) << "slot " << i;
        EXPECT_LT(l->items[i], End(l)) << "slot " << i;
        EXPECT_LE(l->items[i] + strlen(l->items[i]), End(l) - 1) << "slot " << i;
    }
}

std::vector<std::string> Items(const VORN_LIST *l) {
    std::vector<std::string> out;
    for (int i = 0; i < l->count; ++i) out.emplace_back(VORNListGet(l, i));
    return out;
}

void ExpectRecorded(int code, const char *file) {
    EXPECT_EQ(VORNErrorCodeGet(), code);
    EXPECT_STREQ(VORNErrorFileGet(), file);
}

using Strings = std::vector<std::string>;

// Callers in either language share blocks, so the C++ form of the trailing
// item pointers must lay them out as C's flexible array member does.
static_assert(offsetof(VORN_LIST, items) == 4 * sizeof(int32_t) + 2 * sizeof(char *) &&
                  sizeof(VORN_LIST) == offsetof(VORN_LIST, items),
              "the item pointers start where the header's fields end");

TEST(ListLayoutTest, CAndCxxSeeOneLayout) {
    EXPECT_EQ(sizeof(VORN_LIST), ListSizeInC());
    EXPECT_EQ(alignof(VORN_LIST), ListAlignInC());
    EXPECT_EQ(offsetof(VORN_LIST, items), ListItemsOffsetInC());
    EXPECT_EQ(offsetof(VORN_LIST, empty), ListEmptyOffsetInC());
    EXPECT_EQ(sizeof(VORN_LIST::items[0]), ListItemSizeInC());
}

TEST(ListAllocTest, GivesAnEmptyBlockOfAtLeast512Bytes) {
    const std::pair<int, int> sizes[] = {{0, 512}, {-5, 512}, {INT_MIN, 512}, {511, 512}, {1024, 1024}, {777, 777}};
    for (auto [asked, expected] : sizes) {
        SCOPED_TRACE(asked);
        VORN_LIST *l = VORNListAlloc(asked);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->blocksize, expected);
        EXPECT_EQ(l->count, 0);
        EXPECT_EQ(l->freebytes, expected - kHeader);
        EXPECT_EQ(l->sortmode, VORN_LIST_SORT_NONE);
        EXPECT_EQ(l->lowest, End(l));
        ExpectSoundLayout(l);
        VORNListFree(l);
    }
    VORNListFree(nullptr);
    VORNListClear(nullptr);
}

TEST(ListInsertTest, PacksStringsDownFromTheBlockEnd) {
    VORN_LIST *l = VORNListAlloc(0);
    EXPECT_EQ(VORNListAppend(&l, "abc"), 0);
    EXPECT_EQ(VORNListAppend(&l, "de"), 1);
    EXPECT_EQ(VORNListPrepend(&l, ""), 0);
    // The first string ends at the block's last byte; each later one lies
    // directly below the lowest, whatever slot it goes to.
    EXPECT_EQ(l->items[1], End(l) - 4);
    EXPECT_EQ(l->items[2], l->items[1] - 3);
    EXPECT_EQ(l->items[0], l->items[2] - 1);
    EXPECT_EQ(l->lowest, l->items[0]);
    EXPECT_EQ(l->freebytes, 512 - kHeader - 3 * kSlot - 4 - 3 - 1);
    EXPECT_EQ(Items(l), (Strings{"", "abc", "de"}));
    ExpectSoundLayout(l);

    // In the middle the later pointers move up; at count it appends.
    EXPECT_EQ(VORNListInsertAt(&l, 2, "mid"), 2);
    EXPECT_EQ(VORNListInsertAt(&l, 4, "end"), 4);
    EXPECT_EQ(Items(l), (Strings{"", "abc", "mid", "de", "end"}));
    EXPECT_EQ(VORNListFind(l, "de"), 3);
    EXPECT_EQ(VORNListFind(l, "missing"), -1);
    ExpectSoundLayout(l);
    VORNListFree(l);
}

TEST(ListInsertTest, FillsSlotsBeyondTheEndWithGaps) {
    VORN_LIST *l = VORNListAlloc(0);
    EXPECT_EQ(VORNListInsertAt(&l, 3, "x"), 3);
    EXPECT_EQ(l->count, 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(l->items[i], l->empty);
        EXPECT_STREQ(VORNListGet(l, i), "");
    }
    EXPECT_EQ(l->items[3], End(l) - 2);
    EXPECT_EQ(l->freebytes, 512 - kHeader - 4 * kSlot - 2);
    // A gap is no item: the empty text is not found there.
    EXPECT_EQ(VORNListFind(l, ""), -1);
    EXPECT_EQ(VORNListFind(l, "x"), 3);
    ExpectSoundLayout(l);
    VORNListFree(l);
}

TEST(ListInsertTest, RefusesBadArguments) {
    VORN_LIST *l = VORNListAlloc(0);
    VORN_LIST *none = nullptr;
    EXPECT_EQ(VORNListInsertAt(nullptr, 0, "a"), -1);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "list_insert_at");
    EXPECT_EQ(VORNListInsertAt(&none, 0, "a"), -1);
    EXPECT_EQ(VORNListInsertAt(&l, 0, nullptr), -1);
    EXPECT_EQ(VORNListInsertAt(&l, -1, "a"), -1);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "list_insert_at");
    for (auto [plist, s] : {std::pair{static_cast<VORN_LIST **>(nullptr), "a"}, std::pair{&none, "a"}, std::pair{&l, static_cast<const char *>(nullptr)}}) {
        VORNErrorSet(0, nullptr, 0);
        EXPECT_EQ(VORNListAppend(plist, s), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "list_append");
        VORNErrorSet(0, nullptr, 0);
        EXPECT_EQ(VORNListPrepend(plist, s), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "list_prepend");
    }
    EXPECT_EQ(l->count, 0);

    // No block whose size fits the header could hold that many gap slots;
    // the list stays as it was instead of growing without end.
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(VORNListInsertAt(&l, INT_MAX, "x"), -1);
    ExpectRecorded(VORN_ERR_OUT_OF_MEMORY, "list_insert_at");
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(l->blocksize, 512);
    ExpectSoundLayout(l);
    VORNListFree(l);
}

TEST(ListExpandTest, GrowsAsOftenAsNeededAndRepacksLiveItems) {
    VORN_LIST *l = VORNListAlloc(0);
    ASSERT_EQ(VORNListAppend(&l, "first"), 0);
    ASSERT_EQ(VORNListAppend(&l, "gone"), 1);
    ASSERT_EQ(VORNListInsertAt(&l, 3, "fourth"), 3);
    ASSERT_STREQ(VORNListRemove(l, 1), "gone");
    VORN_LIST *const old = l;
    std::string big(3000, 'b');
    // 512 -> 1024 -> 2048 -> 4096 in one insertion.
    EXPECT_EQ(VORNListAppend(&l, big.c_str()), 3);
    ASSERT_NE(l, old);
    EXPECT_EQ(l->blocksize, 4096);
    EXPECT_EQ(Items(l), (Strings{"first", "", "fourth", big}));
    // Item 0 ends at the new block's end again, the gap points at the new
    // shared empty byte, and the removed item's bytes stayed behind.
    EXPECT_EQ(l->items[0], End(l) - 6);
    EXPECT_EQ(l->items[1], l->empty);
    EXPECT_EQ(l->items[2], l->items[0] - 7);
    EXPECT_EQ(l->freebytes, 4096 - kHeader - 4 * kSlot - 6 - 7 - 3001);
    ExpectSoundLayout(l);
    VORNListFree(l);
}

// Texts read back from the list itself and inserted again: the growth that
// makes room frees the block they lie in, so they must be taken before it.
TEST(ListInsertTest, TakesTextsFromTheSameListAcrossAGrowth) {
    const std::string longItem(300, 'l');
    struct Case {
        const char *name;
        int source;  // the slot whose text is inserted
        int index;   // where it goes; -1 appends, -2 prepends
        int result;
        std::vector<int> order;  // the slots of the old list, -1 for the copy
    } cases[] = {
        {"append the first item", 0, -1, 4, {0, 1, 2, 3, -1}},
        {"prepend the second item", 1, -2, 0, {-1, 0, 1, 2, 3}},
        {"insert in the middle", 0, 1, 1, {0, -1, 1, 2, 3}},
        // The gap's empty text is the block's last byte.
        {"gap text far beyond the end", 2, 8, 8, {0, 1, 2, 3, 2, 2, 2, 2, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VORN_LIST *l = VORNListAlloc(0);
        ASSERT_EQ(VORNListAppend(&l, longItem.c_str()), 0);
        ASSERT_EQ(VORNListAppend(&l, "b"), 1);
        // Slot 2 becomes a gap, and the filler leaves 4 free bytes: too few
        // for any insertion.
        const std::string filler(size_t(l->freebytes - 2 * kSlot - 1 - 4), 'f');
        ASSERT_EQ(VORNListInsertAt(&l, 3, filler.c_str()), 3);
        ASSERT_EQ(l->freebytes, 4);
        const Strings before = Items(l);

        VORN_LIST *const old = l;
        const char *text = VORNListGet(l, c.source);
        int index = c.index == -1   ? VORNListAppend(&l, text)
                    : c.index == -2 ? VORNListPrepend(&l, text)
                                    : VORNListInsertAt(&l, c.index, text);
        EXPECT_EQ(index, c.result);
        EXPECT_NE(l, old);
        EXPECT_EQ(l->blocksize, 1024);
        Strings expected;
        for (int slot : c.order) expected.push_back(before[size_t(slot < 0 ? c.source : slot)]);
        EXPECT_EQ(Items(l), expected);
        ExpectSoundLayout(l);
        VORNListFree(l);
    }

    // A text that a clear left in the free bytes may be inserted again; its
    // copy lands partly on top of it.
    VORN_LIST *l = VORNListAlloc(0);
    ASSERT_EQ(VORNListAppend(&l, "ab"), 0);
    ASSERT_EQ(VORNListAppend(&l, "abcdef"), 1);
    const std::string kept = VORNListGet(l, 1);
    const char *stale = VORNListGet(l, 1);
    VORNListClear(l);
    EXPECT_EQ(VORNListAppend(&l, stale), 0);
    EXPECT_EQ(Items(l), (Strings{kept}));
    ExpectSoundLayout(l);
    VORNListFree(l);
}

TEST(ListExpandTest, KeepsSortModeAndRefusesASizeBeyondTheHeader) {
    VORN_LIST *l = VORNListAlloc(600);
    ASSERT_EQ(VORNListAppend(&l, "a"), 0);
    l->sortmode = VORN_LIST_SORT_STRCMP;
    VORN_LIST *grown = VORNListExpand(l);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->blocksize, 1200);
    EXPECT_EQ(grown->sortmode, VORN_LIST_SORT_STRCMP);
    EXPECT_EQ(Items(grown), (Strings{"a"}));
    ExpectSoundLayout(grown);

    // A block that claims more than half the largest size cannot double; it
    // is refused before anything is allocated or freed.
    const int32_t real = grown->blocksize;
    grown->blocksize = INT32_MAX / 2 + 1;
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(VORNListExpand(grown), nullptr);
    ExpectRecorded(VORN_ERR_OUT_OF_MEMORY, "list_expand");
    grown->blocksize = real;
    EXPECT_EQ(Items(grown), (Strings{"a"}));
    VORNListFree(grown);
}

TEST(ListRemoveTest, GivesBackTheSlotButNotTheBytes) {
    VORN_LIST *l = VORNListAlloc(0);
    ASSERT_EQ(VORNListAppend(&l, "only"), 0);
    const int before = l->freebytes;
    const char *taken = VORNListRemove(l, 0);
    EXPECT_STREQ(taken, "only");
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(l->freebytes, before + kSlot);
    ExpectSoundLayout(l);

    for (const char *s : {"a", "b", "c", "d"}) VORNListAppend(&l, s);
    EXPECT_STREQ(VORNListRemove(l, 1), "b");
    EXPECT_STREQ(VORNListRemoveFirst(l), "a");
    EXPECT_STREQ(VORNListRemoveLast(l), "d");
    EXPECT_EQ(Items(l), (Strings{"c"}));
    ExpectSoundLayout(l);

    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(VORNListRemove(l, 1), nullptr);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "list_remove");
    EXPECT_EQ(VORNListRemove(l, -1), nullptr);
    EXPECT_STREQ(VORNListRemoveLast(l), "c");
    for (auto remove : {VORNListRemoveFirst, VORNListRemoveLast}) {
        VORNErrorSet(0, nullptr, 0);
        EXPECT_EQ(remove(l), nullptr);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
    }
    EXPECT_EQ(VORNListRemoveFirst(nullptr), nullptr);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "list_remove_first");
    EXPECT_EQ(VORNListRemoveLast(nullptr), nullptr);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "list_remove_last");
    EXPECT_EQ(l->count, 0);
    VORNListFree(l);
}

TEST(ListGetTest, RefusesIndexesOutsideTheList) {
    VORN_LIST *l = VORNListAlloc(0);
    VORNListAppend(&l, "a");
    for (int index : {-1, 1, 5}) {
        VORNErrorSet(0, nullptr, 0);
        EXPECT_EQ(VORNListGet(l, index), nullptr);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "list_get");
    }
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(VORNListGet(nullptr, 0), nullptr);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "list_get");
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(VORNListFind(nullptr, "a"), -1);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "list_find");
    EXPECT_EQ(VORNListFind(l, nullptr), -1);
    VORNListFree(l);
}

TEST(ListClearTest, EmptiesTheBlockAndKeepsItsSettings) {
    VORN_LIST *l = VORNListAlloc(2048);
    VORNListAppend(&l, "one");
    VORNListAppend(&l, "two");
    l->sortmode = VORN_LIST_SORT_STRCMP;
    VORNListClear(l);
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(l->blocksize, 2048);
    EXPECT_EQ(l->sortmode, VORN_LIST_SORT_STRCMP);
    EXPECT_EQ(l->freebytes, 2048 - kHeader);
    EXPECT_EQ(l->lowest, End(l));
    ExpectSoundLayout(l);
    EXPECT_EQ(VORNListAppend(&l, "new"), 0);
    EXPECT_EQ(l->items[0], End(l) - 4);
    ExpectSoundLayout(l);
    VORNListFree(l);
}

VORN_LIST *SortedList(int mode, const Strings &items) {
    VORN_LIST *l = VORNListAlloc(0);
    for (const auto &s : items) VORNListAppend(&l, s.c_str());
    l->sortmode = mode;
    return l;
}

TEST(ListSortedTest, StrcmpModeKeepsOrderWhateverTheIndex) {
    for (int index : {0, 1, 2, 7}) {
        SCOPED_TRACE(index);
        VORN_LIST *l = SortedList(VORN_LIST_SORT_STRCMP, {"a", "c"});
        EXPECT_EQ(VORNListInsertAt(&l, index, "b"), 1);
        EXPECT_EQ(VORNListInsertAt(&l, index, "c"), 2);
        EXPECT_EQ(VORNListAppend(&l, "0"), 0);
        EXPECT_EQ(VORNListPrepend(&l, "z"), 5);
        EXPECT_EQ(Items(l), (Strings{"0", "a", "b", "c", "c", "z"}));
        EXPECT_EQ(l->count, 6);
        EXPECT_EQ(VORNListFind(l, "b"), 2);
        EXPECT_EQ(VORNListFind(l, "bb"), -1);
        ExpectSoundLayout(l);
        VORNListFree(l);
    }
}

// A text equal to the first item goes in front of it, at index 0: the
// search's "found at 0" is a place like any other, not the complement of an
// insertion point before the first slot.
TEST(ListSortedTest, AnItemEqualToTheFirstGoesInFrontOfIt) {
    struct Case {
        int mode;
        Strings items;
        const char *s;
        Strings after;
    } cases[] = {
        {VORN_LIST_SORT_STRCMP, {"b", "d"}, "b", {"b", "b", "d"}},
        {VORN_LIST_SORT_STRCMP, {"b"}, "b", {"b", "b"}},
        {VORN_LIST_SORT_CASELESS, {"alpha", "Charlie"}, "ALPHA", {"ALPHA", "alpha", "Charlie"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        VORN_LIST *l = SortedList(c.mode, c.items);
        const char *first = l->items[0];
        EXPECT_EQ(VORNListAppend(&l, c.s), 0);
        EXPECT_EQ(Items(l), c.after);
        EXPECT_EQ(l->items[1], first) << "the equal item moves up a slot";
        ExpectSoundLayout(l);
        VORNListFree(l);
    }
}

TEST(ListSortedTest, CaselessModeComparesWithoutCase) {
    VORN_LIST *l = SortedList(VORN_LIST_SORT_CASELESS, {"alpha", "Charlie", "echo"});
    EXPECT_EQ(VORNListAppend(&l, "BRAVO"), 1);
    EXPECT_EQ(VORNListPrepend(&l, "delta"), 3);
    // An equal item under the caseless order gets the new copy in front of it.
    EXPECT_EQ(VORNListAppend(&l, "ECHO"), 4);
    EXPECT_EQ(Items(l), (Strings{"alpha", "BRAVO", "Charlie", "delta", "ECHO", "echo"}));
    // Exact lookups make no sense in this order.
    VORNErrorSet(0, nullptr, 0);
    EXPECT_EQ(VORNListFind(l, "alpha"), -1);
    ExpectRecorded(VORN_ERR_BAD_PARAMETER, "list_find");
    VORNListFree(l);
}

TEST(ListBinarySearchTest, GivesIndexOrComplementOfInsertionPoint) {
    VORN_LIST *l = SortedList(VORN_LIST_SORT_STRCMP, {"b", "d", "f"});
    struct Case {
        const char *s;
        int result;
    } cases[] = {{"b", 0}, {"d", 1}, {"f", 2}, {"a", ~0}, {"c", ~1}, {"e", ~2}, {"g", ~3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(VORNListBinarySearch(l, l->count - 1, 0, c.s, 0), c.result);
    }
    EXPECT_EQ(VORNListBinarySearch(l, 2, 0, "D", 0), ~0);
    EXPECT_EQ(VORNListBinarySearch(l, 2, 0, "D", 1), 1);
    EXPECT_EQ(VORNListBinarySearch(l, -1, 0, "b", 0), -1);
    // A text the caseless comparison cannot read stops at the lower bound.
    EXPECT_EQ(VORNListBinarySearch(l, 2, 0, "\xFF", 1), ~0);
    EXPECT_EQ(VORNListBinarySearch(l, 2, 2, "\xFF", 1), ~2);
    VORNListFree(l);
}

TEST(ListDump2StrTest, JoinsItemsWithTheSeparator) {
    struct Case {
        const char *name;
        Strings items;
        int gapAt;  // index to insert "x" at beyond the end, or -1
        const char *sep;
        int size;
        int result;
        const char *text;
    } cases[] = {
        {"empty list", {}, -1, ",", 8, 0, ""},
        {"fits", {"a", "b"}, -1, "<br>", 7, 6, "a<br>b"},
        {"one byte short", {"a", "b"}, -1, "<br>", 6, -1, "a"},
        {"first item too long", {"abc"}, -1, ",", 3, -1, ""},
        {"no separator", {"a", "b", "c"}, -1, "", 4, 3, "abc"},
        {"gaps are empty texts", {}, 2, ",", 8, 3, ",,x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VORN_LIST *l = VORNListAlloc(0);
        for (const auto &s : c.items) VORNListAppend(&l, s.c_str());
        if (c.gapAt >= 0) VORNListInsertAt(&l, c.gapAt, "x");
        std::vector<char> buf(c.size, 'Z');
        VORNErrorSet(0, nullptr, 0);
        EXPECT_EQ(VORNListDump2Str(l, c.sep, buf.data(), c.size), c.result);
        EXPECT_STREQ(buf.data(), c.text);
        // Everything after the text is NUL, to the last byte.
        for (size_t i = strlen(c.text); i < buf.size(); ++i) EXPECT_EQ(buf[i], '\0') << i;
        if (c.result < 0) ExpectRecorded(VORN_ERR_STRING_TOO_LONG, "list_dump2str");
        VORNListFree(l);
    }
}

TEST(ListDump2StrTest, LogsRefusedArguments) {
    sim::Outcome outcome = tarqtest::RunSandboxed({}, [] {
        VORN_LIST *l = VORNListAlloc(0);
        char buf[8];
        EXPECT_EQ(VORNListDump2Str(nullptr, ",", buf, sizeof buf), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "list_dump2str");
        EXPECT_EQ(VORNListDump2Str(l, nullptr, buf, sizeof buf), -1);
        EXPECT_EQ(VORNListDump2Str(l, ",", nullptr, 8), -1);
        EXPECT_EQ(VORNListDump2Str(l, ",", buf, 0), -1);
        EXPECT_EQ(VORNListDump2Str(l, ",", buf, -1), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "list_dump2str");
        // A text that does not fit is a result, not a logged fault.
        VORNListAppend(&l, "too long for it");
        EXPECT_EQ(VORNListDump2Str(l, ",", buf, sizeof buf), -1);
        VORNListFree(l);
    });
    const std::regex line("list_dump2str:[0-9]+ Parameter error");
    int logged = 0;
    for (const auto &entry : outcome.syslog) {
        EXPECT_EQ(entry.priority, tarqtest::kLogErr) << entry.message;
        EXPECT_TRUE(std::regex_match(entry.message, line)) << entry.message;
        ++logged;
    }
    EXPECT_EQ(logged, 5);
}

TEST(ListMemoryTest, ReportsAllocationFailuresAndKeepsTheList) {
    tarqtest::RunSandboxed({}, [] {
        VORN_LIST *l = VORNListAlloc(0);
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(VORNListAppend(&l, "kept"), 0);
        ASSERT_EQ(VORNListInsertAt(&l, 2, "also kept"), 2);
        // Needs a block of 256 MB, far beyond what is left.
        std::string big(160u << 20, 'b');
        VORN_LIST *grown = VORNListAlloc(64 << 20);
        ASSERT_NE(grown, nullptr);

        tarqtest::WithScarceMemory([&] {
            VORNErrorSet(0, nullptr, 0);
            EXPECT_EQ(VORNListAlloc(256 << 20), nullptr);
            ExpectRecorded(VORN_ERR_OUT_OF_MEMORY, "list_alloc");

            VORNErrorSet(0, nullptr, 0);
            EXPECT_EQ(VORNListExpand(grown), nullptr);
            ExpectRecorded(VORN_ERR_OUT_OF_MEMORY, "list_expand");

            // The caller keeps a sound list with its items, possibly in a
            // block already grown on the way.
            VORNErrorSet(0, nullptr, 0);
            EXPECT_EQ(VORNListAppend(&l, big.c_str()), -1);
            ExpectRecorded(VORN_ERR_OUT_OF_MEMORY, "list_insert_at");
        });
        EXPECT_EQ(Items(l), (Strings{"kept", "", "also kept"}));
        ExpectSoundLayout(l);
        EXPECT_EQ(grown->blocksize, 64 << 20);
        VORNListFree(grown);
        VORNListFree(l);
    });
}

// The copy a same-list text needs before a growth is itself an allocation:
// when it fails, nothing is grown and nothing inserted.
TEST(ListMemoryTest, RefusesASameListTextThatCannotBeSetAside) {
    tarqtest::RunSandboxed({}, [] {
        VORN_LIST *l = VORNListAlloc(0);
        ASSERT_NE(l, nullptr);
        // Beyond the 16 MB the scarce memory leaves free.
        const std::string big(24u << 20, 'b');
        ASSERT_EQ(VORNListAppend(&l, big.c_str()), 0);
        ASSERT_EQ(VORNListAppend(&l, "tail"), 1);
        VORN_LIST *const before = l;
        const int32_t size = l->blocksize;
        tarqtest::WithScarceMemory([&] {
            VORNErrorSet(0, nullptr, 0);
            EXPECT_EQ(VORNListAppend(&l, VORNListGet(l, 0)), -1);
            ExpectRecorded(VORN_ERR_OUT_OF_MEMORY, "list_insert_at");
        });
        EXPECT_EQ(l, before);
        EXPECT_EQ(l->blocksize, size);
        EXPECT_EQ(Items(l), (Strings{big, "tail"}));
        ExpectSoundLayout(l);
        VORNListFree(l);
    });
}

}  // namespace
