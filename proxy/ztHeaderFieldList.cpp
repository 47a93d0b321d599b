/*
 * Keeps a header block of "name: value" lines inside a string list that belongs to the caller, and
 * reads and edits it in place. Parse comes first: it stores a pointer to the list, marks where the
 * block starts and ends, and fills FFieldNames with lower-cased names, each paired with its line
 * number. Lookups go from name to index to line, then join continuation lines into one value,
 * which the item methods search for name=value parts. InsertLine, AddFieldItem and RemoveField
 * keep that index in step with the lines, while DeleteField and InsertLines adjust just the
 * block's end.
 */
#include <ratewell/proxy/ztHeaderFieldList.h>

#include <ratewell/rtl/ztText.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace {

// An empty line is no continuation, so a caller that gets true may use front() on the line without
// a further check.
bool IsContinuation(const std::string& ALine) {
    return !ALine.empty() && (ALine.front() == '\t' || ALine.front() == ' ');
}

// CR or LF inside a line would become line breaks on the wire and let a value taken from a
// user name, a URL or a peer add header lines (or end the header) of its own.
std::string OneLine(std::string_view AText) {
    // Each break character is replaced by one blank, so the length stays the same and CR LF
    // becomes two blanks.
    std::string line(AText);
    for (char& c : line) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return line;
}

// A value that is already a complete quoted string: opening and closing double quote, and
// every double quote and backslash between them escaped.
bool IsQuotedString(std::string_view AText) {
    if (AText.size() < 2 || AText.front() != '"' || AText.back() != '"') {
        return false;
    }
    // The scan covers just the characters between the outer quotes. For example "a"b" fails at its
    // inner quote, so QuotedString escapes it instead of taking it as finished.
    for (std::size_t i = 1; i + 1 < AText.size(); ++i) {
        if (AText[i] == '\\') {
            if (i + 2 >= AText.size()) {
                return false;  // the backslash would escape the closing quote
            }
            ++i;
        } else if (AText[i] == '"') {
            return false;
        }
    }
    return true;
}

// Text that is already a complete quoted string passes through unchanged, so quoting twice does no
// harm. Other text is wrapped and escaped: a"b becomes "a\"b", and empty text becomes a pair of
// quotes.
std::string QuotedString(std::string_view AText) {
    if (IsQuotedString(AText)) {
        return std::string(AText);
    }
    std::string result = "\"";
    for (const char c : AText) {
        if (c == '"' || c == '\\') {
            result += '\\';
        }
        result += c;
    }
    result += '"';
    return result;
}

std::string Unescaped(std::string_view AText) {
    std::string result;
    result.reserve(AText.size());
    for (std::size_t i = 0; i < AText.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (AText[i] == '\\' && i + 1 < AText.size()) {
            ++i;
        }
        result += AText[i];
    }
    return result;
}

// Division rounded to the nearest integer, ties to the even one.
std::size_t DivideRounded(std::size_t ANumerator, std::size_t ADenominator) {
    // Comparing twice the remainder with the denominator avoids fractions: 5/2 leaves a tie at the
    // even 2 and stays 2, while 7/2 ties at the odd 3 and becomes 4. The denominator must not be
    // zero.
    const std::size_t quotient = ANumerator / ADenominator;
    const std::size_t twiceRemainder = ANumerator % ADenominator * 2;
    if (twiceRemainder > ADenominator || (twiceRemainder == ADenominator && quotient % 2 == 1)) {
        return quotient + 1;
    }
    return quotient;
}

}  // namespace

TztCharSet TztHeaderFieldList::GetQuoteChars() const {
    return TztCharSet("\"'");
}

TztCharSet TztHeaderFieldList::GetItemDelimiters() const {
    return TztCharSet(",;");
}

TztCharSet TztHeaderFieldList::GetSpecialChars() const {
    return TztCharSet("\"'(),;<>");
}

TztCharSet TztHeaderFieldList::GetSpaceChars() const {
    return TztCharSet("\t\n\r ");
}

// Unfolds the field: the text after the colon, less one leading tab or blank, followed by its
// continuation lines. An index without a line gives an empty string.
std::string TztHeaderFieldList::GetFieldValueByIndex(int AFieldIndex) const {
    if (!IsFieldLine(AFieldIndex)) {
        return {};
    }
    const int first = GetFieldLine(AFieldIndex);
    const int last = GetFieldEnd(AFieldIndex);
    const std::string& line = FSource->Strings(first);
    // The extra one is the colon. A line holding just "Name:" is exactly this long and has an
    // empty value.
    const std::size_t nameLength = FFieldNames.Strings(AFieldIndex).size() + 1;
    std::string value = line.size() > nameLength ? line.substr(nameLength) : std::string();
    if (!value.empty() && (value.front() == '\t' || value.front() == ' ')) {
        value.erase(0, 1);
    }
    for (int i = first + 1; i <= last; ++i) {
        const std::string& continuation = FSource->Strings(i);
        // The tab is what InsertFolded puts before a piece, so dropping it joins the text as it
        // was before folding. A line that starts with a blank keeps it, which leaves a separator
        // between the joined parts.
        value.append(continuation, continuation.front() == '\t' ? 1 : 0);
    }
    return value;
}

bool TztHeaderFieldList::FindItemName(std::string_view ASource, std::string_view AItemName,
                                      TItemName& AFound) const {
    if (ASource.empty() || AItemName.empty()) {
        return false;
    }
    // Positions found in the lower-cased copy are applied by FindItem to the original text, so
    // lower-casing must not move any character.
    const std::string source = LowerCase(ASource);
    const std::string name = LowerCase(AItemName);
    const TztCharSet spaces = GetSpaceChars();
    const TztCharSet delimiters = GetItemDelimiters();
    // A name is looked for where an item can begin: at the start, or after a blank or a
    // delimiter, outside quoted strings. A plain substring search would find "nonce" inside
    // "cnonce", or a name written inside another item's quoted value.
    bool quoted = false;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        const bool boundary =
            i == 0 || spaces.Contains(source[i - 1]) || delimiters.Contains(source[i - 1]);
        if (!boundary || source.compare(i, name.size(), name) != 0) {
            continue;
        }
        // Blanks between the name and "=" are accepted and counted: for "nonce = x" the start is 0
        // and the length 7, up to and including the "=". A name without "=" after it is no match,
        // and the search goes on behind it.
        std::size_t next = i + name.size();
        while (next < source.size() && spaces.Contains(source[next])) {
            ++next;
        }
        if (next < source.size() && source[next] == '=') {
            AFound.Start = i;
            AFound.Length = next - i + 1;
            return true;
        }
    }
    return false;
}

// Reports the item's position counted from 1 and a length that covers name, "=" and value. In
// Digest realm="a,b", nonce=xyz the item realm gives start 8, length 11 and the value "a,b" with
// its quotes, because the comma inside them does not end it. On failure start and length are 0 and
// the value is empty.
bool TztHeaderFieldList::FindItem(std::string_view ASource, std::string_view AItemName, int& AStart,
                                  int& ALength, std::string& AValue) const {
    AStart = 0;
    ALength = 0;
    AValue.clear();
    TItemName found;
    // An empty name asks for the value at the beginning of the text, such as form-data in
    // "form-data; name=x".
    if (AItemName.empty()) {
        if (ASource.empty()) {
            return false;
        }
    } else if (!FindItemName(ASource, AItemName, found)) {
        return false;
    }
    const std::string_view rest = ASource.substr(found.Start + found.Length);
    const TztCharSet quotes = GetQuoteChars();
    const TztCharSet delimiters = GetItemDelimiters();
    // Without a delimiter or a closing quote the value runs to the end of the text.
    std::size_t valueLength = rest.size();
    char quote = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (quote != 0) {
            if (c == '\\') {
                ++i;  // an escaped character never closes the quote
            } else if (c == quote) {
                valueLength = i + 1;
                break;
            }
        } else if (quotes.Contains(c)) {
            quote = c;
        } else if (delimiters.Contains(c)) {
            valueLength = i;
            break;
        }
    }
    valueLength = std::min(valueLength, rest.size());
    AStart = static_cast<int>(found.Start) + 1;
    ALength = static_cast<int>(found.Length + valueLength);
    AValue.assign(rest.substr(0, valueLength));
    return true;
}

// Returns the block's end after the insertion. An empty line is refused because Parse takes the
// first empty line as the end of the header.
int TztHeaderFieldList::InsertLine(int ALineIndex, std::string_view ALine, bool AFold) {
    if (FSource == nullptr || ALine.empty()) {
        return FHeaderEnd;
    }
    // The list may have become shorter since it was parsed, so the end is limited to its count.
    // The lower bound is limited in turn, since std::clamp needs a lower bound no greater than the
    // upper one.
    const int end = std::min(FHeaderEnd, FSource->Count());
    const int index = std::clamp(ALineIndex, std::min(FHeaderStart, end), end);
    int last = index + 1;
    if (AFold && FCharsPerLine > 0) {
        last = InsertFolded(index, OneLine(ALine), {}, "\t", true);
    } else {
        FSource->Insert(index, OneLine(ALine));
    }
    if (index == FHeaderEnd) {
        // Appended to the block: the lines before are unchanged, so only the new lines need
        // indexing. Building a header field by field stays linear.
        for (int i = index; i < last; ++i) {
            IndexLine(i);
        }
        FHeaderEnd = last;
    } else {
        Reindex();
    }
    return FHeaderEnd;
}

// Appends the item to the last line of the field, or on new continuation lines when it does not
// fit. A value that is empty after trimming, or an index without a line, changes nothing.
void TztHeaderFieldList::AddFieldItem(int AFieldIndex, std::string_view AItemName,
                                      std::string_view AValue) {
    const std::string value = Trim(AValue);
    if (value.empty() || !IsFieldLine(AFieldIndex)) {
        return;
    }
    const std::string item = OneLine(FormatItem(AItemName, value));
    const int last = GetFieldEnd(AFieldIndex);
    std::string line = FSource->Strings(last);
    const std::string trimmed = Trim(line);
    // A delimiter is needed just between items: after a bare "Name:" or a line that already ends
    // in one, a second would create an empty item.
    if (!trimmed.empty() && trimmed.back() != ':' && trimmed.back() != FItemDelimiter) {
        line += FItemDelimiter;
    }
    // With 40 characters per line, a line of 20 including its delimiter takes an item of up to 18
    // characters. A line that already starts with tab and blank takes no further item, so the next
    // one starts a line of its own.
    const bool sameLine = FCharsPerLine <= 0 || (line.size() + item.size() + 2 <=
                                                     static_cast<std::size_t>(FCharsPerLine) &&
                                                 line.rfind("\t ", 0) != 0);
    if (sameLine) {
        // The field's lines stay where they are, and its name with them: no re-indexing.
        FSource->SetStrings(last, line + " " + item);
        return;
    }
    // The first continuation line starts with tab and blank, so the unfolded value reads
    // "value; item" as on one line; further pieces start with a tab alone, which unfolding
    // removes, so the item's text is joined back unchanged.
    FSource->SetStrings(last, line);
    InsertFolded(last + 1, item, "\t ", "\t", false);
    // The inserted lines push later fields down, so their stored line numbers have to be rebuilt.
    Reindex();
}

std::string TztHeaderFieldList::RemoveItem(std::string_view ASource,
                                           std::string_view AItemName) const {
    int start = 0;
    int length = 0;
    std::string value;
    if (!FindItem(ASource, AItemName, start, length, value)) {
        return std::string(ASource);
    }
    // FindItem counts from 1, string positions from 0.
    std::size_t first = static_cast<std::size_t>(start) - 1;
    std::size_t stop = first + static_cast<std::size_t>(length);
    if (stop < ASource.size() && ASource[stop] == FItemDelimiter) {
        ++stop;
    }
    const TztCharSet spaces = GetSpaceChars();
    const bool lastItem = std::all_of(ASource.begin() + static_cast<std::ptrdiff_t>(stop),
                                      ASource.end(), [&](char c) { return spaces.Contains(c); });
    // Blanks before the item go with it, and when nothing but blanks follows, so do the delimiters
    // before it. With ";" as delimiter, removing b from "a=1; b=2; c=3" leaves "a=1; c=3", and
    // removing c leaves "a=1; b=2" without a dangling delimiter.
    while (first > 0 && (spaces.Contains(ASource[first - 1]) ||
                         (lastItem && ASource[first - 1] == FItemDelimiter))) {
        --first;
    }
    std::string result(ASource.substr(0, first));
    result.append(ASource.substr(stop));
    return result;
}

std::string TztHeaderFieldList::RemoveItemValue(std::string_view ASource,
                                                std::string_view AItemName) const {
    int start = 0;
    int length = 0;
    std::string value;
    if (!FindItem(ASource, AItemName, start, length, value)) {
        return std::string(ASource);
    }
    // The value is the tail of the found item, so counting back from the item's end leaves name
    // and "=" in place: "a=1; b=2" without the value of b is "a=1; b=".
    const std::size_t stop = static_cast<std::size_t>(start) - 1 + static_cast<std::size_t>(length);
    const std::size_t valueStart = stop - value.size();
    std::string result(ASource.substr(0, valueStart));
    result.append(ASource.substr(stop));
    return result;
}

void TztHeaderFieldList::InsertLines(int ALineIndex, const TztStringList& ALines) {
    if (FSource == nullptr) {
        return;
    }
    const int end = std::min(FHeaderEnd, FSource->Count());
    int index = std::clamp(ALineIndex, std::min(FHeaderStart, end), end);
    FHeaderEnd = end;
    FSource->BeginUpdate();
    for (int i = 0; i < ALines.Count(); ++i) {
        // Empty lines are skipped, as one inside the block would end the header at the next Parse.
        if (!ALines[i].empty()) {
            FSource->Insert(index++, OneLine(ALines[i]));
            ++FHeaderEnd;
        }
    }
    FSource->EndUpdate();
}

void TztHeaderFieldList::DeleteField(int AFieldIndex) {
    if (!IsFieldLine(AFieldIndex)) {
        return;
    }
    const int first = GetFieldLine(AFieldIndex);
    const int last = GetFieldEnd(AFieldIndex);
    FSource->BeginUpdate();
    // Deleting from the last line up keeps the remaining line numbers valid during the loop.
    for (int i = last; i >= first; --i) {
        FSource->Delete(i);
    }
    FSource->EndUpdate();
    if (first < FHeaderEnd) {
        FHeaderEnd = std::max(first, FHeaderEnd - (last - first + 1));
    }
}

// The list is not copied, so it must outlive its use here. Indexing stops at the first empty line
// or the end of the list, and that position is returned as the end of the header.
int TztHeaderFieldList::Parse(int AStartFrom, TztStringList& ASource) {
    FSource = &ASource;
    FHeaderStart = std::clamp(AStartFrom, 0, ASource.Count());
    FFieldNames.BeginUpdate();
    FFieldNames.Clear();
    int i = FHeaderStart;
    for (; i < ASource.Count() && !ASource[i].empty(); ++i) {
        IndexLine(i);
    }
    FFieldNames.EndUpdate();
    FHeaderEnd = i;
    return FHeaderEnd;
}

std::string TztHeaderFieldList::GetFieldValueTrimmed(int AFieldIndex) const {
    return Trim(GetFieldValueByIndex(AFieldIndex));
}

std::string TztHeaderFieldList::GetFieldValueItem(std::string_view ASource,
                                                  std::string_view AItemName) const {
    int start = 0;
    int length = 0;
    std::string value;
    if (!FindItem(ASource, AItemName, start, length, value)) {
        return {};
    }
    value = Trim(value);
    const TztCharSet quotes = GetQuoteChars();
    // Quotes are removed in pairs, and a value that is a single quote character becomes empty.
    // Escapes are resolved just for double quotes: "a\"b" gives a"b, while text in single quotes
    // keeps its backslashes.
    if (!value.empty() && quotes.Contains(value.front()) && quotes.Contains(value.back())) {
        const bool quotedString = value.size() >= 2 && value.front() == '"';
        value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
        if (quotedString) {
            value = Unescaped(value);
        }
    }
    return value;
}

// When a name occurs more than once the first occurrence wins. The argument is lower-cased because
// the index holds lower-cased names.
int TztHeaderFieldList::IndexOfField(std::string_view AName) const {
    const std::string name = LowerCase(AName);
    for (int i = 0; i < FFieldNames.Count(); ++i) {
        if (FFieldNames[i] == name) {
            return i;
        }
    }
    return -1;
}

int TztHeaderFieldList::GetFieldLine(int AFieldIndex) const {
    if (AFieldIndex < 0 || AFieldIndex >= FFieldNames.Count()) {
        return -1;
    }
    return static_cast<int>(FFieldNames.Objects(AFieldIndex));
}

int TztHeaderFieldList::GetFieldEnd(int AFieldIndex) const {
    if (!IsFieldLine(AFieldIndex)) {
        return -1;
    }
    int line = GetFieldLine(AFieldIndex) + 1;
    while (line < FSource->Count() && IsContinuation(FSource->Strings(line))) {
        ++line;
    }
    return line - 1;
}

std::string TztHeaderFieldList::GetFieldName(int AFieldIndex) const {
    if (!IsFieldLine(AFieldIndex)) {
        return {};
    }
    // The name is cut from the source line because the index has lost its original case; its
    // length is taken from the indexed name.
    return FSource->Strings(GetFieldLine(AFieldIndex)).substr(0, FFieldNames[AFieldIndex].size());
}

// A missing field and a field without a value both give an empty string; IndexOfField tells them
// apart.
std::string TztHeaderFieldList::GetFieldValue(std::string_view AName) const {
    return GetFieldValueTrimmed(IndexOfField(AName));
}

std::string TztHeaderFieldList::FormatField(std::string_view AName, std::string_view AValue) {
    std::string field(AName);
    field += ':';
    if (!AValue.empty()) {
        field += ' ';
        field.append(AValue);
    }
    return field;
}

// An empty value adds nothing; AddEmptyField is the way to write a bare "Name:".
void TztHeaderFieldList::AddField(std::string_view AName, std::string_view AValue) {
    if (!AValue.empty()) {
        InsertLine(FHeaderEnd, FormatField(AName, AValue), true);
    }
}

void TztHeaderFieldList::AddEmptyField(std::string_view AName) {
    InsertLine(FHeaderEnd, FormatField(AName, {}), false);
}

void TztHeaderFieldList::AddFieldIfAbsent(std::string_view AName, std::string_view AValue) {
    if (!AValue.empty() && IndexOfField(AName) < 0) {
        AddField(AName, AValue);
    }
}

void TztHeaderFieldList::RemoveField(std::string_view AName) {
    const int index = IndexOfField(AName);
    if (index >= 0) {
        DeleteField(index);
        // DeleteField leaves the name index alone, so the deleted name would still be found and
        // later fields would point at wrong lines without this.
        Reindex();
    }
}

std::string TztHeaderFieldList::FormatItem(std::string_view AItemName, std::string_view AValue) {
    std::string item(AItemName);
    // A name may be passed with or without its "=", and an empty name yields the bare value.
    if (!item.empty() && item.back() != '=') {
        item += '=';
    }
    item.append(AValue);
    return item;
}

void TztHeaderFieldList::AddFieldItem(std::string_view AName, std::string_view AItemName,
                                      std::string_view AValue) {
    // A missing field gives index -1, which the other overload ignores, so the field is not
    // created here.
    AddFieldItem(IndexOfField(AName), AItemName, AValue);
}

void TztHeaderFieldList::AddQuotedFieldItem(int AFieldIndex, std::string_view AItemName,
                                            std::string_view AValue) {
    // Quoting comes before the check for emptiness, so an empty value is still written, as
    // name="", where the unquoted form would drop it.
    AddFieldItem(AFieldIndex, AItemName, QuotedString(AValue));
}

void TztHeaderFieldList::AddQuotedFieldItem(std::string_view AName, std::string_view AItemName,
                                            std::string_view AValue) {
    AddQuotedFieldItem(IndexOfField(AName), AItemName, AValue);
}

// Guards the accessors that read the source: it fails before the first Parse, for an index out of
// range, and when the list has since become too short for the stored line.
bool TztHeaderFieldList::IsFieldLine(int AFieldIndex) const {
    const int line = GetFieldLine(AFieldIndex);
    return FSource != nullptr && line >= 0 && line < FSource->Count();
}

// The text is cut into pieces of equal length (total = length + 1 spread over as few pieces
// as CharsPerLine allows). A one-character special piece stays at the end of the piece before
// it rather than standing alone on a line. With AKeepName the first piece runs at least
// through the first ":", so a field's name is never cut off its line.
int TztHeaderFieldList::InsertFolded(int ALineIndex, std::string_view AText,
                                     std::string_view AFirstPrefix, std::string_view AFurtherPrefix,
                                     bool AKeepName) {
    // FCharsPerLine must be above zero here, which both callers ensure. Text of 99 characters with
    // a limit of 40 gives a total of 100, three pieces, and a length of 33 each. The prefixes are
    // not counted in that length.
    const std::size_t total = AText.size() + 1;
    const auto limit = static_cast<std::size_t>(FCharsPerLine);
    const std::size_t pieces = (total + limit - 1) / limit;
    const std::size_t pieceLength = std::max<std::size_t>(1, DivideRounded(total, pieces));
    std::size_t firstLength = pieceLength;
    if (const std::size_t colon = AText.find(':'); AKeepName && colon != std::string_view::npos) {
        // IndexLine needs the colon on the field's first line; a name cut before it would not be
        // indexed.
        firstLength = std::max(firstLength, colon + 1);
    }
    const TztCharSet special = GetSpecialChars();
    int index = ALineIndex;
    bool first = true;
    FSource->BeginUpdate();
    for (std::size_t position = 0; position < AText.size();) {
        const std::string_view piece = AText.substr(position, first ? firstLength : pieceLength);
        position += piece.size();
        // Rounding down can leave one character over: 9 characters with a limit of 3 give a length
        // of 2 and a fifth piece of 1. The line at index - 1 was inserted by this call, since the
        // first piece never takes this branch.
        if (!first && piece.size() == 1 && special.Contains(piece.front())) {
            FSource->SetStrings(index - 1, FSource->Strings(index - 1) + std::string(piece));
        } else {
            std::string line(first ? AFirstPrefix : AFurtherPrefix);
            line.append(piece);
            FSource->Insert(index++, std::move(line));
        }
        first = false;
    }
    FSource->EndUpdate();
    return index;
}

void TztHeaderFieldList::IndexLine(int ALineIndex) {
    const std::string& line = FSource->Strings(ALineIndex);
    if (IsContinuation(line)) {
        return;
    }
    const std::size_t colon = line.find(':');
    // A line without a colon stays in the list but gets no entry, so it cannot be reached as a
    // field.
    if (colon != std::string::npos) {
        FFieldNames.AddObject(LowerCase(std::string_view(line).substr(0, colon)), ALineIndex);
    }
}

void TztHeaderFieldList::Reindex() {
    if (FSource != nullptr) {
        Parse(FHeaderStart, *FSource);
    }
}
