/*
 * Splits received text into the lines of a caller's list, so that a body may arrive in several
 * pieces. The stream variant reads a batch, holds back a UTF-8 character cut off at its end,
 * decodes the rest and hands it to the text variant, whose nonzero result makes the next piece
 * continue the last line. Loading in one go replaces the list's text from a single block instead.
 * The free functions at the end build a temporary object over the given list and forward to it.
 */
#include <ratewell/util/ztStringsUtils.h>

#include <ratewell/rtl/ztStream.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/util/ztByteArray.h>
#include <ratewell/util/ztTranslator.h>

#include <algorithm>
#include <cstddef>
#include <utility>

TztStringsUtils::TztStringsUtils(TztStringList& AList, std::string ACharSet,
                                 std::int64_t ABatchSize)
    : FList(AList), FCharSet(std::move(ACharSet)), FBatchSize(ABatchSize) {}

std::size_t TztStringsUtils::AppendText(std::string_view AText, bool AContinueLastLine) {
    FList.BeginUpdate();
    std::size_t i = 0;
    while (i < AText.size()) {
        // Without a further break find_first_of gives npos, which min turns into the end of the
        // text.
        const std::size_t end = std::min(AText.find_first_of("\r\n", i), AText.size());
        const std::string_view line = AText.substr(i, end - i);
        // An empty list has no line to continue, so the piece is added as a new one.
        if (AContinueLastLine && FList.Count() > 0) {
            const int last = FList.Count() - 1;
            FList.SetStrings(last, FList.Strings(last) + std::string(line));
        } else {
            FList.Add(std::string(line));
        }
        AContinueLastLine = false;
        i = end;
        // CR LF, a lone CR and a lone LF each count as one break: "a\r\n\r\nb" gives "a", "" and
        // "b".
        if (i < AText.size() && AText[i] == '\r') {
            ++i;
        }
        if (i < AText.size() && AText[i] == '\n') {
            ++i;
        }
    }
    FList.EndUpdate();
    // Only a final LF proves the last line complete: a final CR may be the first half of a
    // CR LF whose LF comes with the next text, which then continues this line.
    const bool complete = AText.empty() || AText.back() == '\n';
    return complete ? 0 : AText.size();
}

namespace {

// The length of APiece without a UTF-8 sequence cut off at its end, so that a piece boundary
// never splits a character.
std::size_t WholeUtf8Length(const std::uint8_t* APiece, std::size_t ALength) {
    std::size_t lead = ALength;
    // Three steps back are enough, since a cut-off sequence has at most three of its four bytes. A
    // piece ending in E2 82 stops at E2, which needs 3 bytes but has 2, so the length ends before
    // E2.
    for (int back = 0; back < 3 && lead > 0; ++back) {
        --lead;
        const std::uint8_t b = APiece[lead];
        if ((b & 0xC0) != 0x80) {
            const std::size_t needed = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            return ALength - lead < needed ? lead : ALength;
        }
    }
    return ALength;
}

}  // namespace

std::size_t TztStringsUtils::AppendTextStream(TztStream& AStream, bool AContinueLastLine) {
    const bool utf8 = SameText(FCharSet, "utf-8");
    std::int64_t left = AStream.Size() - AStream.Position();
    TztByteArray piece;
    std::size_t carried = 0;  // bytes of a character cut off by the previous piece
    std::size_t result = 0;
    while (left > 0) {
        const std::int64_t take = FBatchSize <= 0 || FBatchSize >= left ? left : FBatchSize;
        piece.resize(carried + static_cast<std::size_t>(take));
        AStream.ReadBuffer(piece.data() + carried, take);
        left -= take;
        std::size_t length = piece.size();
        // The last piece is not shortened, because no later bytes could complete its final
        // character.
        if (utf8 && left > 0) {
            length = WholeUtf8Length(piece.data(), length);
        }
        // A tiny batch may hold nothing but part of a character. Passing empty text on would
        // return 0 and lose the request to continue the last line.
        if (length > 0) {
            std::string text = TztTranslator::BytesToText(piece.data(), length, FCharSet);
            std::replace(text.begin(), text.end(), '\0', ' ');
            result = AppendText(text, AContinueLastLine);
            AContinueLastLine = result > 0;
        }
        carried = piece.size() - length;
        // The cut-off bytes move to the front, where the next resize keeps them and the next read
        // appends after them.
        std::copy(piece.begin() + static_cast<std::ptrdiff_t>(length), piece.end(), piece.begin());
    }
    return result;
}

void TztStringsUtils::LoadFromStream(TztStream& AStream) {
    const std::int64_t left = AStream.Size() - AStream.Position();
    // With nothing left to read, the list keeps its present lines.
    if (left <= 0) {
        return;
    }
    TztByteArray bytes(static_cast<std::size_t>(left));
    AStream.ReadBuffer(bytes.data(), left);
    FList.SetText(TztTranslator::BytesToText(bytes.data(), bytes.size(), FCharSet));
}

int TztStringsUtils::IndexOfText(std::string_view AText, bool AWholeLine) const {
    const std::string upper = UpperCase(AText);
    for (int i = 0; i < FList.Count(); ++i) {
        // Without AWholeLine an empty AText is found in the first line, if there is one.
        const bool found = AWholeLine ? SameText(FList[i], AText)
                                      : UpperCase(FList[i]).find(upper) != std::string::npos;
        if (found) {
            return i;
        }
    }
    return -1;
}

std::int64_t TztStringsUtils::TextByteLength() const {
    std::int64_t length = 0;
    for (int i = 0; i < FList.Count(); ++i) {
        // Counts the bytes as stored in the list, not as encoded in FCharSet: "ab" and "" give 4 +
        // 2 = 6.
        length += static_cast<std::int64_t>(FList[i].size()) + 2;
    }
    return length;
}

int IndexOfText(const TztStringList& AList, std::string_view AText, bool AWholeLine) {
    // The utilities only read the list here.
    return TztStringsUtils(const_cast<TztStringList&>(AList)).IndexOfText(AText, AWholeLine);
}

std::int64_t TextByteLength(const TztStringList& AList) {
    return TztStringsUtils(const_cast<TztStringList&>(AList)).TextByteLength();
}

void LoadFromStream(TztStream& AStream, TztStringList& AList, const std::string& ACharSet) {
    TztStringsUtils(AList, ACharSet).LoadFromStream(AStream);
}
