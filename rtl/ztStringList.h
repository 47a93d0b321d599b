// ztStringList: an ordered list of text lines, each with an integer attached, that splits and
// joins text at line breaks and tells its listeners when it changes.
#pragma once

#include <ratewell/rtl/ztException.h>
#include <ratewell/rtl/ztPersistent.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

/// An index outside the list: "List index out of bounds (7)".
class EztListError : public EztException {
public:
    using EztException::EztException;
};

class TztStringList : public TztPersistent {
    struct TItem;

public:
    class TIterator;

    TztStringList() = default;

    int Count() const { return static_cast<int>(FItems.size()); }
    /// The line at AIndex; throws EztListError for an index outside the list.
    const std::string& Strings(int AIndex) const { return Item(AIndex).Text; }
    const std::string& operator[](int AIndex) const { return Strings(AIndex); }
    void SetStrings(int AIndex, std::string AValue);
    std::int64_t Objects(int AIndex) const { return Item(AIndex).Object; }
    void SetObjects(int AIndex, std::int64_t AValue);

    /// Range-for and the standard algorithms walk the lines in order, as const strings, on a
    /// const list as on a changeable one: a line is changed only through SetStrings, so that
    /// OnChange fires. The integers attached with AddObject are not reached this way (Objects
    /// by index reads them). Any change of the list's lines invalidates its iterators.
    TIterator begin() const;
    TIterator end() const;

    /// Every line followed by CR LF.
    std::string Text() const;
    /// Replaces the lines by those of AText, split at CR LF, LF or CR; a break at the very
    /// end adds no empty line.
    void SetText(std::string_view AText);

    int Add(std::string AText) { return AddObject(std::move(AText), 0); }
    int AddObject(std::string AText, std::int64_t AObject);
    void AddStrings(const TztStringList& AList);
    void Insert(int AIndex, std::string AText) { InsertObject(AIndex, std::move(AText), 0); }
    void InsertObject(int AIndex, std::string AText, std::int64_t AObject);
    void Delete(int AIndex);
    void Clear();
    /// The first line equal to AText ignoring ASCII case, or -1.
    int IndexOf(std::string_view AText) const;

    /// Batches changes: OnChange fires once when the outermost EndUpdate follows a change.
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate();
    int UpdateCount() const { return FUpdateCount; }

    void Assign(const TztPersistent& ASource) override;

    const TztNotifyEvent& OnChange() const { return FOnChange; }
    void SetOnChange(TztNotifyEvent AValue) { FOnChange = std::move(AValue); }

protected:
    virtual void Changed();

private:
    struct TItem {
        std::string Text;
        std::int64_t Object = 0;
    };

    const TItem& Item(int AIndex) const;
    TItem& Item(int AIndex);
    [[noreturn]] static void RaiseIndexError(int AIndex);

    std::vector<TItem> FItems;
    int FUpdateCount = 0;
    bool FChangedInUpdate = false;
    TztNotifyEvent FOnChange;
};

/// A random-access iterator over a list's lines that yields each line's text.
class TztStringList::TIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    TIterator() = default;
    explicit TIterator(const TItem* AItem) : FItem(AItem) {}

    reference operator*() const { return FItem->Text; }
    pointer operator->() const { return &FItem->Text; }
    reference operator[](difference_type AOffset) const { return FItem[AOffset].Text; }

    TIterator& operator++() {
        ++FItem;
        return *this;
    }
    TIterator operator++(int) { return TIterator(FItem++); }
    TIterator& operator--() {
        --FItem;
        return *this;
    }
    TIterator operator--(int) { return TIterator(FItem--); }
    TIterator& operator+=(difference_type AOffset) {
        FItem += AOffset;
        return *this;
    }
    TIterator& operator-=(difference_type AOffset) {
        FItem -= AOffset;
        return *this;
    }
    friend TIterator operator+(TIterator AIterator, difference_type AOffset) {
        return AIterator += AOffset;
    }
    friend TIterator operator+(difference_type AOffset, TIterator AIterator) {
        return AIterator += AOffset;
    }
    friend TIterator operator-(TIterator AIterator, difference_type AOffset) {
        return AIterator -= AOffset;
    }
    friend difference_type operator-(TIterator ALeft, TIterator ARight) {
        return ALeft.FItem - ARight.FItem;
    }
    bool operator==(const TIterator&) const = default;
    auto operator<=>(const TIterator&) const = default;

private:
    const TItem* FItem = nullptr;
};

inline TztStringList::TIterator TztStringList::begin() const {
    return TIterator(FItems.data());
}

inline TztStringList::TIterator TztStringList::end() const {
    return TIterator(FItems.data() + FItems.size());
}
