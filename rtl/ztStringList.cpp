/*
 * Holds lines with their integers in one vector and reports changes through Changed. Outside an
 * update Changed calls the handler at once; between BeginUpdate and EndUpdate it only sets a flag,
 * which the outermost EndUpdate turns into one call. Access by index goes through Item, which
 * checks the range.
 */
#include <ratewell/rtl/ztStringList.h>

#include <ratewell/rtl/ztText.h>

#include <utility>

void TztStringList::SetStrings(int AIndex, std::string AValue) {
    Item(AIndex).Text = std::move(AValue);
    Changed();
}

void TztStringList::SetObjects(int AIndex, std::int64_t AValue) {
    Item(AIndex).Object = AValue;
    Changed();
}

std::string TztStringList::Text() const {
    // Adds up the exact length first, 2 per line for CR LF, so the result is allocated once.
    std::size_t length = 0;
    for (const TItem& item : FItems) {
        length += item.Text.size() + 2;
    }
    std::string result;
    result.reserve(length);
    for (const TItem& item : FItems) {
        result += item.Text;
        result += "\r\n";
    }
    return result;
}

// The attached integers are lost: each new line gets 0.
void TztStringList::SetText(std::string_view AText) {
    BeginUpdate();
    FItems.clear();
    std::size_t i = 0;
    while (i < AText.size()) {
        const std::size_t end = AText.find_first_of("\r\n", i);
        const std::size_t stop = end == std::string_view::npos ? AText.size() : end;
        FItems.push_back({std::string(AText.substr(i, stop - i)), 0});
        i = stop;
        // Skips one break, CR before LF, so CR LF counts once: "a\r\n\r\nb" gives "a", "" and "b",
        // while "a\n" gives just "a".
        if (i < AText.size() && AText[i] == '\r') {
            ++i;
        }
        if (i < AText.size() && AText[i] == '\n') {
            ++i;
        }
    }
    Changed();
    EndUpdate();
}

int TztStringList::AddObject(std::string AText, std::int64_t AObject) {
    FItems.push_back({std::move(AText), AObject});
    Changed();
    return Count() - 1;
}

void TztStringList::AddStrings(const TztStringList& AList) {
    BeginUpdate();
    for (const TItem& item : AList.FItems) {
        FItems.push_back(item);
    }
    Changed();
    EndUpdate();
}

void TztStringList::InsertObject(int AIndex, std::string AText, std::int64_t AObject) {
    // AIndex may equal Count(), which appends.
    if (AIndex < 0 || AIndex > Count()) {
        RaiseIndexError(AIndex);
    }
    FItems.insert(FItems.begin() + AIndex, {std::move(AText), AObject});
    Changed();
}

void TztStringList::Delete(int AIndex) {
    // Called only for its range check, which throws before erase could get a bad iterator.
    Item(AIndex);
    FItems.erase(FItems.begin() + AIndex);
    Changed();
}

void TztStringList::Clear() {
    // Clearing an empty list raises no event.
    if (!FItems.empty()) {
        FItems.clear();
        Changed();
    }
}

int TztStringList::IndexOf(std::string_view AText) const {
    for (int i = 0; i < Count(); ++i) {
        if (SameText(FItems[i].Text, AText)) {
            return i;
        }
    }
    return -1;
}

void TztStringList::EndUpdate() {
    // An EndUpdate without a BeginUpdate is ignored. The flag is reset before the handler runs, so
    // updates the handler makes start afresh.
    if (FUpdateCount > 0 && --FUpdateCount == 0 && FChangedInUpdate) {
        FChangedInUpdate = false;
        Changed();
    }
}

void TztStringList::Assign(const TztPersistent& ASource) {
    if (const auto* source = dynamic_cast<const TztStringList*>(&ASource)) {
        // Assigning a list to itself changes nothing and raises no event; otherwise lines and
        // integers are copied, but not the handler.
        if (source != this) {
            BeginUpdate();
            FItems = source->FItems;
            Changed();
            EndUpdate();
        }
        return;
    }
    TztPersistent::Assign(ASource);
}

void TztStringList::Changed() {
    if (FUpdateCount > 0) {
        FChangedInUpdate = true;
        return;
    }
    if (FOnChange) {
        FOnChange(this);
    }
}

const TztStringList::TItem& TztStringList::Item(int AIndex) const {
    if (AIndex < 0 || AIndex >= Count()) {
        RaiseIndexError(AIndex);
    }
    return FItems[static_cast<std::size_t>(AIndex)];
}

TztStringList::TItem& TztStringList::Item(int AIndex) {
    // Shares the const overload's check; casting const away is valid because this object is not
    // const here.
    return const_cast<TItem&>(std::as_const(*this).Item(AIndex));
}

void TztStringList::RaiseIndexError(int AIndex) {
    throw EztListError("List index out of bounds (" + std::to_string(AIndex) + ")");
}
