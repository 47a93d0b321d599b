// ztHeaderFieldList: the editor of a message header held in a caller's string list, one line per
// entry: finds, reads (continuation lines joined), adds and removes fields, and reads, appends
// and removes the name=value items inside a field value. Used by the HTTP header objects, the
// HTTP proxy's request builder and the Digest scheme. Never owns the lines it works on.
#pragma once

#include <ratewell/rtl/ztObject.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/util/ztWUtils.h>

#include <string>
#include <string_view>

class TztHeaderFieldList : public TztObject {
public:
    TztHeaderFieldList() = default;

    /// One entry per field line of the block, in order: the lower-cased text before the first
    /// ":" of the line (not trimmed), with the line's index in Source attached.
    const TztStringList& FieldNames() const { return FFieldNames; }
    /// The lines being edited (set by Parse); nullptr before the first Parse.
    TztStringList* Source() const { return FSource; }
    /// Index of the first line after the header block (its empty line, or the list's count).
    int HeaderEnd() const { return FHeaderEnd; }
    int HeaderStart() const { return FHeaderStart; }
    /// Line-length limit for folding new lines; 0 or less: never fold.
    int CharsPerLine() const { return FCharsPerLine; }
    void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
    /// Written between the items of a field value.
    char ItemDelimiter() const { return FItemDelimiter; }
    void SetItemDelimiter(char AValue) { FItemDelimiter = AValue; }

    virtual TztCharSet GetQuoteChars() const;
    virtual TztCharSet GetItemDelimiters() const;
    virtual TztCharSet GetSpecialChars() const;
    virtual TztCharSet GetSpaceChars() const;

    /// The unfolded value of a field, not trimmed; empty for an index out of range.
    virtual std::string GetFieldValueByIndex(int AFieldIndex) const;
    /// Locates the item AItemName inside a field value. AStart counts from 1 and ALength runs
    /// from the item's name through its value (closing quote included); AValue is the text
    /// after "name=". An empty name stands for the leading value before the first item. An
    /// item name only matches at the start of the value or after a blank or a delimiter, and
    /// never inside a quoted string. Returns false (AStart 0, ALength 0, AValue empty) when
    /// the item is absent.
    virtual bool FindItem(std::string_view ASource, std::string_view AItemName, int& AStart,
                          int& ALength, std::string& AValue) const;
    /// Inserts one line into the header block (the index is kept inside the block) and
    /// re-indexes; an empty line inserts nothing. CR and LF in the line become blanks, so text
    /// from elsewhere cannot add lines. Returns the new HeaderEnd.
    virtual int InsertLine(int ALineIndex, std::string_view ALine, bool AFold);
    /// Appends "name=value" to the last line of the field, after ItemDelimiter and a blank;
    /// nothing when the trimmed value is empty or the index is out of range.
    virtual void AddFieldItem(int AFieldIndex, std::string_view AItemName, std::string_view AValue);
    /// ASource without the item, its delimiter and the blanks before it.
    virtual std::string RemoveItem(std::string_view ASource, std::string_view AItemName) const;
    /// ASource with the item's value removed and its "name=" kept.
    virtual std::string RemoveItemValue(std::string_view ASource, std::string_view AItemName) const;
    /// Inserts lines into the header block without re-indexing; HeaderEnd grows by the lines
    /// inserted. Empty lines are left out, since one would end the block early.
    virtual void InsertLines(int ALineIndex, const TztStringList& ALines);
    /// Removes the field's first line and its continuation lines, without re-indexing.
    virtual void DeleteField(int AFieldIndex);
    /// Indexes the header block of ASource from line AStartFrom on; returns HeaderEnd.
    virtual int Parse(int AStartFrom, TztStringList& ASource);
    virtual std::string GetFieldValueTrimmed(int AFieldIndex) const;
    /// The item's value, trimmed; enclosing quotes are removed, and inside double quotes a
    /// backslash pair stands for the character after the backslash.
    virtual std::string GetFieldValueItem(std::string_view ASource,
                                          std::string_view AItemName) const;

    /// The first field named AName, ignoring case; -1 when absent.
    int IndexOfField(std::string_view AName) const;
    /// Line index of the field's first line; -1 for an index out of range.
    int GetFieldLine(int AFieldIndex) const;
    /// Line index of the field's last continuation line (or its only line); -1 out of range.
    int GetFieldEnd(int AFieldIndex) const;
    /// The name in the letter case of its line; empty out of range.
    std::string GetFieldName(int AFieldIndex) const;
    /// GetFieldValueTrimmed of the first field named AName.
    std::string GetFieldValue(std::string_view AName) const;

    /// "Name: value", or "Name:" for an empty value.
    static std::string FormatField(std::string_view AName, std::string_view AValue);
    /// Inserts FormatField at HeaderEnd (folding allowed); nothing for an empty value.
    void AddField(std::string_view AName, std::string_view AValue);
    /// Inserts "Name:" at HeaderEnd.
    void AddEmptyField(std::string_view AName);
    void AddFieldIfAbsent(std::string_view AName, std::string_view AValue);
    /// Removes the first field named AName with its continuation lines and re-indexes.
    void RemoveField(std::string_view AName);

    /// AItemName, "=" unless the name is empty or ends with one, then AValue.
    static std::string FormatItem(std::string_view AItemName, std::string_view AValue);
    void AddFieldItem(std::string_view AName, std::string_view AItemName, std::string_view AValue);
    /// AddFieldItem with the value as a quoted string: a value that is not already one is put
    /// in double quotes with its own double quotes and backslashes escaped, so it cannot end
    /// the string early and add items of its own. An empty value gives two double quotes.
    void AddQuotedFieldItem(int AFieldIndex, std::string_view AItemName, std::string_view AValue);
    void AddQuotedFieldItem(std::string_view AName, std::string_view AItemName,
                            std::string_view AValue);

private:
    struct TItemName {
        std::size_t Start = 0;  // from 0
        std::size_t Length = 0;
    };

    bool FindItemName(std::string_view ASource, std::string_view AItemName,
                      TItemName& AFound) const;
    bool IsFieldLine(int AFieldIndex) const;
    /// Inserts AText cut into pieces of about CharsPerLine, the first piece with AFirstPrefix
    /// and the others with AFurtherPrefix; returns the index after the last inserted line.
    int InsertFolded(int ALineIndex, std::string_view AText, std::string_view AFirstPrefix,
                     std::string_view AFurtherPrefix, bool AKeepName);
    /// Adds the line to FieldNames when it is a field line.
    void IndexLine(int ALineIndex);
    void Reindex();

    TztStringList FFieldNames;
    TztStringList* FSource = nullptr;
    int FHeaderEnd = 0;
    int FHeaderStart = 0;
    int FCharsPerLine = 0;
    char FItemDelimiter = ';';
};
