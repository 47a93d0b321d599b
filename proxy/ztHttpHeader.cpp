/*
 * Maps the fields of an HTTP header block onto string properties and writes them back, with a base
 * class for the common fields and one subclass each for requests and responses. Reading runs
 * ParseHeader, Clear, ParseFields, then a pass that moves unregistered names to ExtraFields;
 * writing runs AssignHeader and AssignFields on top of the lines already there. The subclasses
 * override the virtual steps and call the base version for the common part. Setters and owned
 * lists all report through Changed, which an update counter silences until the outermost
 * EndUpdate. A new property has to be added to RegisterFields, ParseFields, AssignFields, Assign
 * and Clear alike.
 */
#include <ratewell/proxy/ztHttpHeader.h>

#include <ratewell/proxy/ztHeaderFieldList.h>

#include <utility>

namespace {

constexpr std::string_view ContentTypeField = "Content-Type";

// Fills AList with the values of every field named AName (given in lower case), in order.
void ReadAllValues(const TztHeaderFieldList& AFieldList, std::string_view AName,
                   TztStringList& AList) {
    // The update brackets the clearing and refilling, so the list's owner is not told about each
    // line. Earlier values are dropped even when no field matches, which leaves the list empty.
    AList.BeginUpdate();
    AList.Clear();
    for (int i = 0; i < AFieldList.FieldNames().Count(); ++i) {
        // This is a plain comparison against names held in lower case, so a name passed as
        // "WWW-Authenticate" would match nothing.
        if (AFieldList.FieldNames()[i] == AName) {
            AList.Add(AFieldList.GetFieldValueTrimmed(i));
        }
    }
    AList.EndUpdate();
}

// Counterpart of ReadAllValues: writes one field per list entry instead of joining them, so two
// challenges become two fields of the same name. An empty list writes nothing.
void AddEveryValue(TztHeaderFieldList& AFieldList, std::string_view AName,
                   const TztStringList& AValues) {
    for (int i = 0; i < AValues.Count(); ++i) {
        AFieldList.AddField(AName, AValues[i]);
    }
}

}  // namespace

// Virtual calls made here reach only this class's versions, because the derived part does not
// exist yet; derived constructors therefore repeat the steps they override. The lists must come
// first, since RegisterFields and Clear dereference them.
TztHttpEntityHeader::TztHttpEntityHeader() {
    CreateLists();
    RegisterFields();
    Clear();
}

TztHttpEntityHeader::~TztHttpEntityHeader() = default;

void TztHttpEntityHeader::AssignHeader(TztStringList& ALines) {
    ALines.BeginUpdate();
    TztHeaderFieldList fields;
    // Parsing the existing lines first ties the field list to the block already in ALines. Nothing
    // is copied back afterwards: AssignFields edits ALines through this object.
    fields.Parse(0, ALines);
    AssignFields(fields);
    ALines.EndUpdate();
}

void TztHttpEntityHeader::ParseHeader(TztStringList& ALines) {
    BeginUpdate();
    // The virtual call also resets the subclass's properties. It empties ExtraFields too, so that
    // the loop below does not add to what an earlier header left there.
    Clear();
    TztHeaderFieldList fields;
    fields.Parse(0, ALines);
    ParseFields(fields);
    for (int i = 0; i < fields.FieldNames().Count(); ++i) {
        // The lookup ignores case, so a parsed "cache-control" matches the registered
        // "Cache-Control". A known name is skipped here even when it occurs more than once; only
        // unregistered names are kept as lines.
        if (FKnownFields->IndexOf(fields.FieldNames()[i]) < 0) {
            FExtraFields->Add(fields.GetFieldName(i) + ": " + fields.GetFieldValueTrimmed(i));
        }
    }
    EndUpdate();
}

void TztHttpEntityHeader::Assign(const TztPersistent& ASource) {
    const auto* source = dynamic_cast<const TztHttpEntityHeader*>(&ASource);
    if (source == nullptr) {
        // The source is not a header object at all, so the base class gets to reject it.
        TztPersistent::Assign(ASource);
        return;
    }
    // Only header content is copied. The target keeps its own OnChanged handler, update count and
    // KnownFields.
    BeginUpdate();
    SetBoundary(source->FBoundary);
    SetCharSet(source->FCharSet);
    SetCacheControl(source->FCacheControl);
    SetConnection(source->FConnection);
    SetContentEncoding(source->FContentEncoding);
    SetContentLanguage(source->FContentLanguage);
    SetContentLength(source->FContentLength);
    SetContentType(source->FContentType);
    SetContentVersion(source->FContentVersion);
    SetDate(source->FDate);
    SetExpires(source->FExpires);
    SetLastModified(source->FLastModified);
    SetProxyConnection(source->FProxyConnection);
    SetTransferEncoding(source->FTransferEncoding);
    SetExtraFields(*source->FExtraFields);
    EndUpdate();
}

void TztHttpEntityHeader::Clear() {
    BeginUpdate();
    SetBoundary({});
    SetCharSet({});
    SetCacheControl({});
    SetConnection({});
    SetContentEncoding({});
    SetContentLanguage({});
    SetContentLength({});
    SetContentType({});
    SetContentVersion({});
    SetDate({});
    SetExpires({});
    SetLastModified({});
    SetProxyConnection({});
    SetTransferEncoding({});
    FExtraFields->Clear();
    EndUpdate();
}

// Raises OnChanged when the count falls to zero, whether or not a property really changed: with
// two nested updates, 2 to 1 is silent and 1 to 0 notifies. A call without a matching BeginUpdate
// does nothing, so the count cannot go negative.
void TztHttpEntityHeader::EndUpdate() {
    if (FUpdateCount > 0) {
        --FUpdateCount;
        Changed();
    }
}

void TztHttpEntityHeader::Changed() {
    if (FUpdateCount == 0) {
        DoChanged();
    }
}

// These names must agree with what ParseFields reads. A name registered but not read would be lost
// in parsing, as it reaches neither a property nor ExtraFields; a name read but not registered
// would land in both and be written twice.
void TztHttpEntityHeader::RegisterFields() {
    for (const std::string_view name :
         {"Cache-Control", "Connection", "Content-Encoding", "Content-Language", "Content-Length",
          "Content-Type", "Content-Version", "Date", "Expires", "Last-Modified", "Proxy-Connection",
          "Transfer-Encoding"}) {
        RegisterField(name);
    }
}

void TztHttpEntityHeader::ParseFields(const TztHeaderFieldList& AFieldList) {
    SetCacheControl(AFieldList.GetFieldValue("Cache-Control"));
    SetConnection(AFieldList.GetFieldValue("Connection"));
    SetContentEncoding(AFieldList.GetFieldValue("Content-Encoding"));
    SetContentLanguage(AFieldList.GetFieldValue("Content-Language"));
    SetContentLength(AFieldList.GetFieldValue("Content-Length"));
    SetContentVersion(AFieldList.GetFieldValue("Content-Version"));
    SetDate(AFieldList.GetFieldValue("Date"));
    SetExpires(AFieldList.GetFieldValue("Expires"));
    SetLastModified(AFieldList.GetFieldValue("Last-Modified"));
    SetProxyConnection(AFieldList.GetFieldValue("Proxy-Connection"));
    SetTransferEncoding(AFieldList.GetFieldValue("Transfer-Encoding"));
    ParseContentType(AFieldList);
}

void TztHttpEntityHeader::AssignFields(TztHeaderFieldList& AFieldList) {
    AFieldList.AddField("Content-Encoding", FContentEncoding);
    AFieldList.AddField("Content-Language", FContentLanguage);
    AFieldList.AddField("Content-Length", FContentLength);
    AFieldList.AddField("Content-Version", FContentVersion);
    AssignContentType(AFieldList);
    AFieldList.AddField("Date", FDate);
    AFieldList.AddField("Expires", FExpires);
    AFieldList.AddField("Last-Modified", FLastModified);
    AFieldList.AddField("Transfer-Encoding", FTransferEncoding);
    AFieldList.AddField("Cache-Control", FCacheControl);
    AFieldList.AddField("Connection", FConnection);
    AFieldList.AddField("Proxy-Connection", FProxyConnection);
    // ExtraFields go in last, with the end of the header asked for only now, so that they follow
    // the fields added above. Their lines already have the form "Name: value" and are inserted as
    // they are.
    AFieldList.InsertLines(AFieldList.HeaderEnd(), *FExtraFields);
}

void TztHttpEntityHeader::ParseContentType(const TztHeaderFieldList& AFieldList) {
    const std::string value = AFieldList.GetFieldValue(ContentTypeField);
    // Without an item name the call yields the main value: "text/html; charset=utf-8" gives
    // ContentType "text/html" and CharSet "utf-8".
    SetContentType(AFieldList.GetFieldValueItem(value, {}));
    SetBoundary(AFieldList.GetFieldValueItem(value, "boundary"));
    SetCharSet(AFieldList.GetFieldValueItem(value, "charset"));
}

void TztHttpEntityHeader::AssignContentType(TztHeaderFieldList& AFieldList) {
    // Boundary and CharSet are only items of this field, so without a main value they are not
    // written either.
    if (FContentType.empty()) {
        return;
    }
    AFieldList.AddField(ContentTypeField, FContentType);
    // The items go to the field just written, not to a Content-Type the lines held before.
    int field = AFieldList.FieldNames().Count() - 1;
    // Searching from the end finds the newest match: with the names content-type, date,
    // content-type the items go to index 2, not 0.
    while (field >= 0 && AFieldList.FieldNames()[field] != "content-type") {
        --field;
    }
    if (!FBoundary.empty()) {
        AFieldList.AddFieldItem(field, "boundary", FBoundary);
    }
    if (!FCharSet.empty()) {
        AFieldList.AddFieldItem(field, "charset", FCharSet);
    }
}

// Runs again when the response constructor calls its own CreateLists, so existing lists are kept
// and only missing ones are made.
void TztHttpEntityHeader::CreateLists() {
    if (!FKnownFields) {
        FKnownFields = NewList();
    }
    if (!FExtraFields) {
        FExtraFields = NewList();
    }
}

void TztHttpEntityHeader::DoChanged() {
    if (FOnChanged) {
        FOnChanged(this);
    }
}

void TztHttpEntityHeader::SetProperty(std::string& AField, std::string AValue) {
    // Setting an equal value is silent. Outside an update, each differing value raises OnChanged
    // at once, so callers that set several properties should bracket them with BeginUpdate and
    // EndUpdate.
    if (AField != AValue) {
        AField = std::move(AValue);
        Changed();
    }
}

void TztHttpEntityHeader::RegisterField(std::string_view AName) {
    // The check makes registering repeatable, which is needed because derived constructors
    // register the common names a second time through the base RegisterFields.
    if (FKnownFields->IndexOf(AName) < 0) {
        FKnownFields->Add(std::string(AName));
    }
}

std::unique_ptr<TztStringList> TztHttpEntityHeader::NewList() {
    auto list = std::make_unique<TztStringList>();
    // The callback holds a bare pointer to this object, so a list must not outlive the header that
    // owns it.
    list->SetOnChange([this](TztObject*) { Changed(); });
    return list;
}

// The base constructor ran only its own RegisterFields and Clear, so both are repeated here to add
// the request names and the default Accept. CreateLists is not needed again, as this class adds no
// lists.
TztHttpRequestHeader::TztHttpRequestHeader() {
    RegisterFields();
    Clear();
}

void TztHttpRequestHeader::Assign(const TztPersistent& ASource) {
    const auto* source = dynamic_cast<const TztHttpRequestHeader*>(&ASource);
    if (source == nullptr) {
        // A header of another kind supplies only the common part; Accept, Host and the other
        // request properties keep their present values.
        TztHttpEntityHeader::Assign(ASource);
        return;
    }
    // The base Assign opens a nested update, so its EndUpdate only brings the count from 2 to 1
    // and OnChanged waits for the end of this method.
    BeginUpdate();
    TztHttpEntityHeader::Assign(ASource);
    SetAccept(source->FAccept);
    SetAcceptCharSet(source->FAcceptCharSet);
    SetAcceptEncoding(source->FAcceptEncoding);
    SetAcceptLanguage(source->FAcceptLanguage);
    SetAuthorization(source->FAuthorization);
    SetHost(source->FHost);
    SetProxyAuthorization(source->FProxyAuthorization);
    SetRange(source->FRange);
    SetReferer(source->FReferer);
    SetUserAgent(source->FUserAgent);
    EndUpdate();
}

void TztHttpRequestHeader::Clear() {
    BeginUpdate();
    TztHttpEntityHeader::Clear();
    SetAcceptCharSet({});
    SetAcceptEncoding({});
    SetAcceptLanguage({});
    SetAuthorization({});
    SetHost({});
    SetProxyAuthorization({});
    SetRange({});
    SetReferer({});
    SetUserAgent({});
    // Accept is the one property that is reset to a value instead of being emptied. ParseHeader
    // then replaces this default with what the parsed header yields for Accept.
    SetAccept("*/*");
    EndUpdate();
}

void TztHttpRequestHeader::RegisterFields() {
    TztHttpEntityHeader::RegisterFields();
    for (const std::string_view name :
         {"Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "Host",
          "Proxy-Authorization", "Range", "Referer", "User-Agent"}) {
        RegisterField(name);
    }
}

void TztHttpRequestHeader::ParseFields(const TztHeaderFieldList& AFieldList) {
    SetAccept(AFieldList.GetFieldValue("Accept"));
    SetAcceptCharSet(AFieldList.GetFieldValue("Accept-Charset"));
    SetAcceptEncoding(AFieldList.GetFieldValue("Accept-Encoding"));
    SetAcceptLanguage(AFieldList.GetFieldValue("Accept-Language"));
    SetAuthorization(AFieldList.GetFieldValue("Authorization"));
    SetHost(AFieldList.GetFieldValue("Host"));
    SetProxyAuthorization(AFieldList.GetFieldValue("Proxy-Authorization"));
    SetRange(AFieldList.GetFieldValue("Range"));
    SetReferer(AFieldList.GetFieldValue("Referer"));
    SetUserAgent(AFieldList.GetFieldValue("User-Agent"));
    TztHttpEntityHeader::ParseFields(AFieldList);
}

void TztHttpRequestHeader::AssignFields(TztHeaderFieldList& AFieldList) {
    AFieldList.AddField("Accept", FAccept);
    AFieldList.AddField("Accept-Charset", FAcceptCharSet);
    AFieldList.AddField("Accept-Encoding", FAcceptEncoding);
    AFieldList.AddField("Accept-Language", FAcceptLanguage);
    AFieldList.AddField("Range", FRange);
    AFieldList.AddField("Referer", FReferer);
    AFieldList.AddField("Host", FHost);
    AFieldList.AddField("User-Agent", FUserAgent);
    AFieldList.AddField("Authorization", FAuthorization);
    AFieldList.AddField("Proxy-Authorization", FProxyAuthorization);
    // The base version comes last because it ends by inserting ExtraFields; the request's own
    // fields thus precede the common ones and the extras.
    TztHttpEntityHeader::AssignFields(AFieldList);
}

TztHttpResponseHeader::TztHttpResponseHeader() {
    // Must precede Clear, which dereferences the two challenge lists; the base constructor could
    // not create them, since it does not reach this class's CreateLists.
    CreateLists();
    RegisterFields();
    Clear();
}

void TztHttpResponseHeader::Assign(const TztPersistent& ASource) {
    const auto* source = dynamic_cast<const TztHttpResponseHeader*>(&ASource);
    if (source == nullptr) {
        TztHttpEntityHeader::Assign(ASource);
        return;
    }
    BeginUpdate();
    TztHttpEntityHeader::Assign(ASource);
    SetAcceptRanges(source->FAcceptRanges);
    SetAge(source->FAge);
    SetAllow(source->FAllow);
    // The challenge lists are copied by content into the lists this object already owns, so their
    // change callbacks still point to this object.
    SetAuthenticate(*source->FAuthenticate);
    SetContentRange(source->FContentRange);
    SetContentDisposition(source->FContentDisposition);
    SetETag(source->FETag);
    SetLocation(source->FLocation);
    SetProxyAuthenticate(*source->FProxyAuthenticate);
    SetRetryAfter(source->FRetryAfter);
    SetServer(source->FServer);
    EndUpdate();
}

void TztHttpResponseHeader::Clear() {
    BeginUpdate();
    TztHttpEntityHeader::Clear();
    SetAcceptRanges({});
    SetAge({});
    SetAllow({});
    FAuthenticate->Clear();
    SetContentRange({});
    SetContentDisposition({});
    SetETag({});
    SetLocation({});
    FProxyAuthenticate->Clear();
    SetRetryAfter({});
    SetServer({});
    EndUpdate();
}

void TztHttpResponseHeader::RegisterFields() {
    TztHttpEntityHeader::RegisterFields();
    for (const std::string_view name : {"Accept-Ranges", "Age", "Allow", "WWW-Authenticate",
                                        "Content-Range", "Content-Disposition", "ETag", "Location",
                                        "Proxy-Authenticate", "Retry-After", "Server"}) {
        RegisterField(name);
    }
}

void TztHttpResponseHeader::ParseFields(const TztHeaderFieldList& AFieldList) {
    SetAcceptRanges(AFieldList.GetFieldValue("Accept-Ranges"));
    SetAge(AFieldList.GetFieldValue("Age"));
    SetAllow(AFieldList.GetFieldValue("Allow"));
    // A response may carry several challenges, one per field, so they are gathered in a list where
    // a single string would hold just one.
    ReadAllValues(AFieldList, "www-authenticate", *FAuthenticate);
    SetContentRange(AFieldList.GetFieldValue("Content-Range"));
    SetContentDisposition(AFieldList.GetFieldValue("Content-Disposition"));
    SetETag(AFieldList.GetFieldValue("ETag"));
    SetLocation(AFieldList.GetFieldValue("Location"));
    ReadAllValues(AFieldList, "proxy-authenticate", *FProxyAuthenticate);
    SetRetryAfter(AFieldList.GetFieldValue("Retry-After"));
    SetServer(AFieldList.GetFieldValue("Server"));
    TztHttpEntityHeader::ParseFields(AFieldList);
}

void TztHttpResponseHeader::AssignFields(TztHeaderFieldList& AFieldList) {
    AFieldList.AddField("Allow", FAllow);
    AFieldList.AddField("Accept-Ranges", FAcceptRanges);
    AFieldList.AddField("Age", FAge);
    AFieldList.AddField("Content-Range", FContentRange);
    AFieldList.AddField("Content-Disposition", FContentDisposition);
    AFieldList.AddField("ETag", FETag);
    AFieldList.AddField("Location", FLocation);
    AFieldList.AddField("Retry-After", FRetryAfter);
    AFieldList.AddField("Server", FServer);
    AddEveryValue(AFieldList, "WWW-Authenticate", *FAuthenticate);
    AddEveryValue(AFieldList, "Proxy-Authenticate", *FProxyAuthenticate);
    TztHttpEntityHeader::AssignFields(AFieldList);
}

void TztHttpResponseHeader::CreateLists() {
    // The base lists come first, and the checks below keep lists that exist, so references handed
    // out by Authenticate and ProxyAuthenticate stay valid if this runs again.
    TztHttpEntityHeader::CreateLists();
    if (!FAuthenticate) {
        FAuthenticate = NewList();
    }
    if (!FProxyAuthenticate) {
        FProxyAuthenticate = NewList();
    }
}
