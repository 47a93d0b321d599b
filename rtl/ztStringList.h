// ztStringList: an ordered list of text lines, each with an integer attached, that splits and
// joins text at line breaks and tells its listeners when it changes.
#pragma once

#include <ratewell/rtl/ztException.h>
#include <ratewell/rtl/ztPersistent.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// An index outside the list: "List index out of bounds (7)".
class EztListError : public EztException {
public:
    using EztException::EztException;
};

class TztStringList : public TztPersistent {
public:
    TztStringList() = default;

    int Count() const { return static_cast<int>(FItems.size()); }
    /// The line at AIndex; throws EztListError for an index outside the list.
    const std::string& Strings(int AIndex) const { return Item(AIndex).Text; }
    const std::string& operator[](int AIndex) const { return Strings(AIndex); }
    void SetStrings(int AIndex, std::string AValue);
    std::int64_t Objects(int AIndex) const { return Item(AIndex).Object; }
    void SetObjects(int AIndex, std::int64_t AValue);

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
