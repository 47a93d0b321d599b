// headerFieldListFuzz: arbitrary header blocks through the field list: indexing, reading
// values and items (charset= of a media type, realm= and nonce= of Digest challenges), and
// edits with names and values taken from the input. The first byte picks the line limit for
// folding and the item delimiter, the second the line the block starts at; the rest is the
// header text, then after a byte 1 the name, item name and value of the edits, split by 2.
#include <ratewell/proxy/ztHeaderFieldList.h>

#include <ratewell/rtl/ztStringList.h>
#include <ratewell/rtl/ztText.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

void CheckIndex(const TztHeaderFieldList& AFields, TztStringList& ALines, bool AComplete = true) {
    Check(AFields.HeaderStart() >= 0 && AFields.HeaderStart() <= AFields.HeaderEnd());
    Check(AFields.HeaderEnd() <= ALines.Count());
    for (int i = 0; i < ALines.Count(); ++i) {
        Check(ALines[i].find_first_of("\r\n") == std::string::npos);
    }
    int previous = -1;
    for (int i = 0; i < AFields.FieldNames().Count(); ++i) {
        const int line = AFields.GetFieldLine(i);
        Check(line > previous && line >= AFields.HeaderStart() && line < AFields.HeaderEnd());
        Check(AFields.GetFieldEnd(i) >= line && AFields.GetFieldEnd(i) < AFields.HeaderEnd());
        Check(AFields.GetFieldName(i).size() == AFields.FieldNames()[i].size());
        previous = line;
        (void)AFields.GetFieldValueTrimmed(i);
    }
    Check(AFields.GetFieldLine(AFields.FieldNames().Count()) == -1);
    // The index kept up by the edits is the one a fresh parse builds (InsertLines leaves the
    // lines it adds out of it).
    TztHeaderFieldList fresh;
    Check(fresh.Parse(AFields.HeaderStart(), ALines) == AFields.HeaderEnd());
    Check(AComplete ? fresh.FieldNames().Count() == AFields.FieldNames().Count()
                    : fresh.FieldNames().Count() >= AFields.FieldNames().Count());
    for (int i = 0; i < AFields.FieldNames().Count(); ++i) {
        Check(fresh.FieldNames()[i] == AFields.FieldNames()[i]);
        Check(fresh.GetFieldLine(i) == AFields.GetFieldLine(i));
    }
}

void CheckItems(const TztHeaderFieldList& AFields, const std::string& ASource,
                std::string_view AItemName) {
    int start = 0;
    int length = 0;
    std::string value;
    if (AFields.FindItem(ASource, AItemName, start, length, value)) {
        Check(start >= 1 && length >= 0);
        const auto begin = static_cast<std::size_t>(start) - 1;
        Check(begin + static_cast<std::size_t>(length) <= ASource.size());
        const std::string item = ASource.substr(begin, static_cast<std::size_t>(length));
        Check(item.size() >= value.size() &&
              item.compare(item.size() - value.size(), value.size(), value) == 0);
    } else {
        Check(start == 0 && length == 0 && value.empty());
    }
    Check(AFields.GetFieldValueItem(ASource, AItemName).size() <= ASource.size());
    Check(AFields.RemoveItem(ASource, AItemName).size() <= ASource.size());
    Check(AFields.RemoveItemValue(ASource, AItemName).size() <= ASource.size());
}

std::vector<std::string> Split(std::string_view AText, char ASeparator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = AText.find(ASeparator, start);
        parts.emplace_back(AText.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (AData == nullptr || ASize < 2) {
        return 0;
    }
    const std::uint8_t options = AData[0];
    const int startLine = AData[1] % 4;
    const std::string_view input(reinterpret_cast<const char*>(AData + 2), ASize - 2);
    const std::size_t split = input.find('\x01');
    const std::string_view header = input.substr(0, split);
    std::vector<std::string> edit = split == std::string_view::npos
                                        ? std::vector<std::string>{}
                                        : Split(input.substr(split + 1), '\x02');
    edit.resize(3);
    const std::string& name = edit[0];
    const std::string& itemName = edit[1];
    const std::string& value = edit[2];

    TztStringList lines;
    lines.SetText(header);
    TztHeaderFieldList fields;
    fields.SetCharsPerLine((options & 0x80) != 0 ? 1 + (options & 0x3F) : 0);
    fields.SetItemDelimiter((options & 0x40) != 0 ? ',' : ';');
    fields.Parse(startLine, lines);
    CheckIndex(fields, lines);

    for (int i = 0; i < fields.FieldNames().Count(); ++i) {
        const std::string fieldValue = fields.GetFieldValueTrimmed(i);
        for (const std::string_view item : {"", "charset", "realm", "nonce", "qop"}) {
            CheckItems(fields, fieldValue, item);
        }
        CheckItems(fields, fieldValue, itemName);
    }
    CheckItems(fields, value, itemName);

    // A field added with a plain name reads back as its value, folded or not.
    // (A line break at the start of a name becomes a blank, which makes the line a
    // continuation of the field before it rather than a field.)
    const bool plainName =
        name.find(':') == std::string::npos &&
        (name.empty() || std::string_view(" \t\r\n").find(name.front()) == std::string_view::npos);
    fields.AddField(name, value);
    CheckIndex(fields, lines);
    if (plainName && !value.empty()) {
        const int count = fields.FieldNames().Count();
        Check(count > 0);
        Check(fields.GetFieldLine(count - 1) <= fields.HeaderEnd() - 1);
        std::string expected = value;
        for (char& c : expected) {
            if (c == '\r' || c == '\n') {
                c = ' ';
            }
        }
        Check(fields.GetFieldValueTrimmed(count - 1) == Trim(expected));
    }
    const int before = lines.Count();
    fields.AddQuotedFieldItem(name, itemName, value);
    fields.AddFieldItem(fields.FieldNames().Count() - 1, itemName, value);
    CheckIndex(fields, lines);
    Check(fields.CharsPerLine() > 0 || lines.Count() == before);
    fields.AddEmptyField(name);
    fields.AddFieldIfAbsent(itemName, value);
    TztStringList extra;
    extra.SetText(value);
    fields.InsertLines(fields.HeaderEnd(), extra);
    CheckIndex(fields, lines, false);
    fields.Parse(fields.HeaderStart(), lines);
    CheckIndex(fields, lines);
    while (fields.FieldNames().Count() > 0) {
        const int count = fields.FieldNames().Count();
        const std::string first = fields.FieldNames()[0];
        fields.RemoveField(first);
        CheckIndex(fields, lines);
        Check(fields.FieldNames().Count() == count - 1);
    }
    return 0;
}
