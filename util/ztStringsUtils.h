// ztStringsUtils: turns received bytes into the lines of a string list, in a character set,
// and the searches and measures over a list's lines that the command clients use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TztStream;
class TztStringList;

/// Turns received bytes into the lines of a string list, in a character set. Works on a list
/// it does not own, for as long as one operation takes.
class TztStringsUtils {
public:
    explicit TztStringsUtils(TztStringList& AList, std::string ACharSet = {},
                             std::int64_t ABatchSize = 0);

    /// Adds the lines of AText; with AContinueLastLine the first piece extends the last line.
    /// Returns 0 when AText ended with a line break, else its length (the last line is
    /// incomplete and the next text should continue it).
    std::size_t AppendText(std::string_view AText, bool AContinueLastLine);
    /// AppendText over the bytes from AStream's position to its end, decoded in the character
    /// set piece by piece, NUL characters turned into blanks; the result of the last piece.
    std::size_t AppendTextStream(TztStream& AStream, bool AContinueLastLine);
    /// Replaces the list's lines by the decoded bytes from AStream's position to its end.
    void LoadFromStream(TztStream& AStream);
    /// The first line equal to AText (AWholeLine) or containing it, ignoring case; or -1.
    int IndexOfText(std::string_view AText, bool AWholeLine) const;
    /// The sum of every line's length plus 2 for its line break.
    std::int64_t TextByteLength() const;

private:
    TztStringList& FList;
    std::string FCharSet;
    std::int64_t FBatchSize;
};

int IndexOfText(const TztStringList& AList, std::string_view AText, bool AWholeLine);
std::int64_t TextByteLength(const TztStringList& AList);
void LoadFromStream(TztStream& AStream, TztStringList& AList, const std::string& ACharSet);
