/*
 * Covers a list of text lines that carries a number beside each line: iteration, splitting and
 * joining text, change notification, lookup and index checks. Most expectations compare the whole
 * content, so a lost, added or reordered line shows up.
 */
#include <ratewell/rtl/ztStringList.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ranges>
#include <string>
#include <vector>

namespace {

// Reads by count and index, without the iterators, so the iterator tests have an independent
// result to compare with.
std::vector<std::string> Lines(const TztStringList& AList) {
    std::vector<std::string> lines;
    for (int i = 0; i < AList.Count(); ++i) {
        lines.push_back(AList[i]);
    }
    return lines;
}

}  // namespace

// Checked at compile time, for the const list as well. Random access is what permits the
// subtraction, found[1] and end() - 1 used below.
static_assert(std::random_access_iterator<TztStringList::TIterator>);
static_assert(std::ranges::random_access_range<const TztStringList>);

TEST(ztStringList, RangeForWalksTheLinesInOrder) {
    struct Row {
        const char* Name;
        std::string Text;
    };
    const Row rows[] = {{"empty", ""}, {"one", "a"}, {"several with an empty one", "a\n\nc\nd"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztStringList list;
        list.SetText(row.Text);
        std::vector<std::string> walked;
        for (std::string_view line : list) {
            walked.emplace_back(line);
        }
        EXPECT_EQ(walked, Lines(list));
        // Through a const reference the calls can only pick the const begin and end.
        const TztStringList& constList = list;
        EXPECT_EQ(std::vector<std::string>(constList.begin(), constList.end()), Lines(list));
        EXPECT_EQ(std::distance(list.begin(), list.end()), list.Count());
    }
}

TEST(ztStringList, IteratorsServeTheStandardAlgorithmsAndReachTheStoredLines) {
    TztStringList list;
    list.AddObject("gamma", 3);
    list.AddObject("alpha", 1);
    list.AddObject("beta", 2);
    const auto found = std::ranges::find(list, "alpha");
    ASSERT_NE(found, list.end());
    // The lines stay in the order they were added, so "alpha" is at 1. The distance from begin()
    // thus doubles as the index for Objects and Strings.
    EXPECT_EQ(found - list.begin(), 1);
    EXPECT_EQ(list.Objects(static_cast<int>(found - list.begin())), 1);
    EXPECT_EQ(&*found, &list.Strings(1)) << "the iterator yields the list's own line";
    EXPECT_EQ(found[1], "beta");
    EXPECT_EQ(*(list.end() - 1), "beta");
    EXPECT_EQ(std::ranges::max(list), "gamma");
    EXPECT_EQ(
        std::ranges::count_if(list, [](const std::string& AText) { return AText.size() == 5; }), 2);
    std::vector<std::string> reversed(std::make_reverse_iterator(list.end()),
                                      std::make_reverse_iterator(list.begin()));
    EXPECT_EQ(reversed, (std::vector<std::string>{"beta", "alpha", "gamma"}));
}

TEST(ztStringList, SetTextSplitsAtEveryKindOfLineBreak) {
    struct Row {
        const char* Name;
        std::string Text;
        std::vector<std::string> Expected;
    };
    // CR LF is one break, while a lone LF or CR is one each; LF CR therefore makes two breaks with
    // an empty line between them. A break at the end starts no further line: "a\r\nb\r\n" gives
    // two lines, not three. The text with a NUL is built with an explicit length, as a plain
    // literal would stop at "a".
    const Row rows[] = {
        {"crlf", "a\r\nb\r\n", {"a", "b"}},
        {"lf and cr", "a\nb\rc", {"a", "b", "c"}},
        {"lf cr starts an empty line", "a\n\rb", {"a", "", "b"}},
        {"empty lines kept", "\r\n\r\nx", {"", "", "x"}},
        {"empty text", "", {}},
        {"nul kept", std::string("a\0b", 3), {std::string("a\0b", 3)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztStringList list;
        // This line has to be gone afterwards, also for the empty text: SetText replaces the
        // content and does not append.
        list.Add("old");
        list.SetText(row.Text);
        EXPECT_EQ(Lines(list), row.Expected);
    }
}

TEST(ztStringList, TextEndsEveryLineWithCrLf) {
    TztStringList list;
    list.Add("a");
    list.Add("");
    // The last line gets its break too, so the empty second line is not lost: "a\r\n" followed by
    // "\r\n".
    EXPECT_EQ(list.Text(), "a\r\n\r\n");
}

TEST(ztStringList, OnChangeFiresOncePerOutermostUpdate) {
    TztStringList list;
    int changes = 0;
    list.SetOnChange([&](TztObject* ASender) {
        EXPECT_EQ(ASender, &list);
        ++changes;
    });
    list.Add("a");
    EXPECT_EQ(changes, 1);
    // Two levels are open, so the add and the delete are only remembered. The inner EndUpdate
    // leaves one level open and stays quiet; the outer one reports both changes with a single
    // call.
    list.BeginUpdate();
    list.BeginUpdate();
    list.Add("b");
    list.Delete(0);
    list.EndUpdate();
    EXPECT_EQ(changes, 1);
    list.EndUpdate();
    EXPECT_EQ(changes, 2);
    list.BeginUpdate();
    list.EndUpdate();
    EXPECT_EQ(changes, 2) << "an update without a change stays quiet";
    // Removing the old line and adding two new ones still counts as one change.
    list.SetText("x\ny");
    EXPECT_EQ(changes, 3);
}

TEST(ztStringList, IndexOfIgnoresCaseAndObjectsTravelWithLines) {
    TztStringList list;
    list.AddObject("Alpha", 7);
    // Inserting at 0 moves "Alpha" to index 1, and its number 7 has to move with it.
    list.Insert(0, "beta");
    EXPECT_EQ(list.IndexOf("ALPHA"), 1);
    EXPECT_EQ(list.IndexOf("gamma"), -1);
    EXPECT_EQ(list.Objects(1), 7);
    TztStringList copy;
    copy.Assign(list);
    EXPECT_EQ(Lines(copy), (std::vector<std::string>{"beta", "Alpha"}));
    EXPECT_EQ(copy.Objects(1), 7);
}

TEST(ztStringList, IndexOutsideTheListRaisesListError) {
    TztStringList list;
    list.Add("a");
    // With one line, 1 is already past the last index, and the 2 given to Insert is past even the
    // place behind the last line.
    EXPECT_THROW((void)list.Strings(1), EztListError);
    EXPECT_THROW(list.Delete(-1), EztListError);
    EXPECT_THROW(list.Insert(2, "x"), EztListError);
    try {
        (void)list[5];
        FAIL();
    } catch (const EztListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (5)");
    }
}
