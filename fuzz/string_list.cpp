// The string list under a sequence of operations, checked after each one
// against a plain vector of the texts it must hold and against the block's
// own bookkeeping.
//
// Input: one operation per line, a letter and its argument:
//   N<mode><size>  a new list: mode u (unsorted), s (strcmp order) or c
//                  (caseless order), then the block size in bytes
//   A<text> append    P<text> prepend    I<index> <text> insert at index
//   R<index> remove   F remove first     L remove last     G<index> get
//   S<text> find      D<size> <sep> dump into a buffer of size bytes
//   C clear           X expand
//   r<index> append the text read from slot index (a text inside the block)
//   c<index> read slot index, clear, and append what was read
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/private_root.h"
#include "tarqsdk/list.h"
#include "tarqsdk/unicode.h"

namespace {

// Far indexes make gap slots; beyond this many past the end they would only
// make the block huge.
constexpr int kMaxGapRun = 64;
// Explicit growth stops here, for the same reason.
constexpr int32_t kMaxBlock = 1 << 22;

struct Run {
    VORN_LIST *list = nullptr;
    std::vector<std::string> texts;  // gap slots hold the empty text

    Run() = default;
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;
    ~Run() { VORNListFree(list); }

    void Reset(int size, int32_t mode) {
        VORNListFree(list);
        list = VORNListAlloc(size);
        FUZZ_CHECK(list != nullptr);
        FUZZ_CHECK(list->blocksize == (size < VORN_LIST_MIN_SIZE ? VORN_LIST_MIN_SIZE : size));
        list->sortmode = mode;
        texts.clear();
    }

    void Check() const {
        const char *block = reinterpret_cast<const char *>(list);
        const char *end = block + list->blocksize;
        FUZZ_CHECK(list->count == int(texts.size()));
        FUZZ_CHECK(list->freebytes >= 0);
        FUZZ_CHECK(list->freebytes == list->lowest - reinterpret_cast<const char *>(&list->items[list->count]));
        FUZZ_CHECK(list->empty == end - 1 && *list->empty == '\0');
        for (int i = 0; i < list->count; ++i) {
            const char *item = list->items[i];
            FUZZ_CHECK(item == list->empty || (item >= list->lowest && item < end));
            FUZZ_CHECK(texts[size_t(i)] == item);
            if (list->sortmode == VORN_LIST_SORT_STRCMP && i > 0) FUZZ_CHECK(strcmp(list->items[i - 1], item) <= 0);
        }
    }

    bool Sorted() const { return list->sortmode == VORN_LIST_SORT_STRCMP || list->sortmode == VORN_LIST_SORT_CASELESS; }

    // Inserts through the given call and updates the model with where the
    // list says the text went.
    template <typename Insert>
    void Inserted(int wanted, const std::string &text, Insert insert) {
        int at = insert();
        FUZZ_CHECK(at >= 0);
        if (!Sorted()) {
            FUZZ_CHECK(at == wanted);
        } else {
            FUZZ_CHECK(at <= int(texts.size()));
        }
        if (at < int(texts.size())) {
            texts.insert(texts.begin() + at, text);
        } else {
            texts.resize(size_t(at));
            texts.push_back(text);
        }
    }

    bool Valid(int index) const { return index >= 0 && index < int(texts.size()); }
};

// A decimal number with an optional sign at the start of `arg`, which moves
// past it; the value stops at +-10^9.
int TakeNumber(std::string_view &arg) {
    size_t i = 0;
    bool negative = i < arg.size() && arg[i] == '-';
    if (negative) ++i;
    int64_t value = 0;
    for (; i < arg.size() && arg[i] >= '0' && arg[i] <= '9'; ++i) {
        if (value < 1000000000) value = value * 10 + (arg[i] - '0');
    }
    arg.remove_prefix(i);
    if (!arg.empty() && arg[0] == ' ') arg.remove_prefix(1);
    return int(negative ? -value : value);
}

void Dump(Run &run, std::string_view arg) {
    int size = TakeNumber(arg);
    if (size > 8192) size = 8192;
    const std::string sep = fuzz::CString(arg);
    if (size <= 0) {
        char one = 'x';
        FUZZ_CHECK(VORNListDump2Str(run.list, sep.c_str(), &one, size) == -1 && one == 'x');
        return;
    }
    // What the call must give: the items joined while they fit.
    std::string joined;
    bool fits = true;
    for (size_t i = 0; i < run.texts.size(); ++i) {
        size_t add = run.texts[i].size() + (i > 0 ? sep.size() : 0);
        if (joined.size() + add >= size_t(size)) {
            fits = false;
            break;
        }
        if (i > 0) joined += sep;
        joined += run.texts[i];
    }
    std::unique_ptr<char[]> buf(new char[size_t(size)]);
    memset(buf.get(), 'x', size_t(size));
    int result = VORNListDump2Str(run.list, sep.c_str(), buf.get(), size);
    FUZZ_CHECK(result == (fits ? int(joined.size()) : -1));
    FUZZ_CHECK(memcmp(buf.get(), joined.data(), joined.size()) == 0);
    for (size_t i = joined.size(); i < size_t(size); ++i) FUZZ_CHECK(buf[i] == '\0');
}

void Find(Run &run, const std::string &text) {
    int found = VORNListFind(run.list, text.c_str());
    if (run.list->sortmode == VORN_LIST_SORT_CASELESS) {
        FUZZ_CHECK(found == -1);
        return;
    }
    // The empty text is also every gap slot's, which the search passes over.
    if (text.empty()) return;
    if (run.list->sortmode == VORN_LIST_SORT_STRCMP) {
        bool held = false;
        for (const std::string &t : run.texts) held = held || t == text;
        FUZZ_CHECK(found >= -1 && (found == -1 ? !held : run.texts[size_t(found)] == text));
        return;
    }
    int first = -1;
    for (size_t i = 0; i < run.texts.size() && first < 0; ++i) {
        if (run.texts[i] == text) first = int(i);
    }
    FUZZ_CHECK(found == first);
}

void Remove(Run &run, int index, const char *taken) {
    if (!run.Valid(index)) {
        FUZZ_CHECK(taken == nullptr);
        return;
    }
    // The text stays readable in the block after its slot is gone.
    FUZZ_CHECK(taken != nullptr && run.texts[size_t(index)] == taken);
    run.texts.erase(run.texts.begin() + index);
}

void Apply(Run &run, char op, std::string_view arg) {
    switch (op) {
        case 'N': {
            int32_t mode = VORN_LIST_SORT_NONE;
            if (!arg.empty() && arg[0] == 's') mode = VORN_LIST_SORT_STRCMP;
            if (!arg.empty() && arg[0] == 'c') mode = VORN_LIST_SORT_CASELESS;
            if (!arg.empty()) arg.remove_prefix(1);
            int size = TakeNumber(arg);
            run.Reset(size > kMaxBlock ? kMaxBlock : size, mode);
            break;
        }
        case 'A': {
            std::string text = fuzz::CString(arg);
            run.Inserted(run.list->count, text, [&] { return VORNListAppend(&run.list, text.c_str()); });
            break;
        }
        case 'P': {
            std::string text = fuzz::CString(arg);
            run.Inserted(0, text, [&] { return VORNListPrepend(&run.list, text.c_str()); });
            break;
        }
        case 'I': {
            int index = TakeNumber(arg);
            if (index > run.list->count + kMaxGapRun) index = run.list->count + kMaxGapRun;
            std::string text = fuzz::CString(arg);
            if (index < 0) {
                FUZZ_CHECK(VORNListInsertAt(&run.list, index, text.c_str()) == -1);
                break;
            }
            run.Inserted(index, text, [&] { return VORNListInsertAt(&run.list, index, text.c_str()); });
            break;
        }
        case 'R': {
            int index = TakeNumber(arg);
            Remove(run, index, VORNListRemove(run.list, index));
            break;
        }
        case 'F':
            Remove(run, 0, VORNListRemoveFirst(run.list));
            break;
        case 'L':
            Remove(run, run.list->count - 1, VORNListRemoveLast(run.list));
            break;
        case 'G': {
            int index = TakeNumber(arg);
            const char *text = VORNListGet(run.list, index);
            FUZZ_CHECK(run.Valid(index) ? text != nullptr && run.texts[size_t(index)] == text : text == nullptr);
            break;
        }
        case 'S':
            Find(run, fuzz::CString(arg));
            break;
        case 'D':
            Dump(run, arg);
            break;
        case 'C':
            VORNListClear(run.list);
            run.texts.clear();
            break;
        case 'X': {
            if (run.list->blocksize >= kMaxBlock) break;
            int32_t before = run.list->blocksize;
            VORN_LIST *grown = VORNListExpand(run.list);
            FUZZ_CHECK(grown != nullptr && grown->blocksize == 2 * before);
            run.list = grown;
            break;
        }
        case 'r': {
            int index = TakeNumber(arg);
            if (!run.Valid(index)) break;
            const char *inside = VORNListGet(run.list, index);
            std::string text = run.texts[size_t(index)];
            run.Inserted(run.list->count, text, [&] { return VORNListAppend(&run.list, inside); });
            break;
        }
        case 'c': {
            int index = TakeNumber(arg);
            if (!run.Valid(index)) break;
            const char *inside = VORNListGet(run.list, index);
            std::string text = run.texts[size_t(index)];
            VORNListClear(run.list);
            run.texts.clear();
            run.Inserted(0, text, [&] { return VORNListAppend(&run.list, inside); });
            break;
        }
        default:
            return;
    }
    run.Check();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::EnterPrivateRoot(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    Run run;
    run.Reset(0, VORN_LIST_SORT_NONE);
    while (!input.empty()) {
        auto [line, rest] = fuzz::SplitAt(input, '\n');
        if (!line.empty()) Apply(run, line[0], line.substr(1));
        if (rest.data() == nullptr) break;
        input = rest;
    }
    return 0;
}
