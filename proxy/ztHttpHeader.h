// ztHttpHeader: the HTTP header objects, which map the fields of a message header onto named
// string properties and back: the fields common to requests and responses, and those of
// requests and of responses. Fields an object does not know are kept verbatim in
// ExtraFields. The line work is done by TztHeaderFieldList; the HTTP proxy builds its request
// and reads its peer's answer with these objects.
#pragma once

#include <ratewell/rtl/ztObject.h>
#include <ratewell/rtl/ztPersistent.h>
#include <ratewell/rtl/ztStringList.h>

#include <memory>
#include <string>
#include <string_view>

class TztHeaderFieldList;

class TztHttpEntityHeader : public TztPersistent {
public:
    /// Created cleared.
    TztHttpEntityHeader();
    ~TztHttpEntityHeader() override;

    /// Item "boundary" of Content-Type.
    const std::string& Boundary() const { return FBoundary; }
    void SetBoundary(std::string AValue) { SetProperty(FBoundary, std::move(AValue)); }
    /// Item "charset" of Content-Type.
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(std::string AValue) { SetProperty(FCharSet, std::move(AValue)); }
    const std::string& CacheControl() const { return FCacheControl; }
    void SetCacheControl(std::string AValue) { SetProperty(FCacheControl, std::move(AValue)); }
    const std::string& Connection() const { return FConnection; }
    void SetConnection(std::string AValue) { SetProperty(FConnection, std::move(AValue)); }
    const std::string& ContentEncoding() const { return FContentEncoding; }
    void SetContentEncoding(std::string AValue) {
        SetProperty(FContentEncoding, std::move(AValue));
    }
    const std::string& ContentLanguage() const { return FContentLanguage; }
    void SetContentLanguage(std::string AValue) {
        SetProperty(FContentLanguage, std::move(AValue));
    }
    /// Content-Length as written.
    const std::string& ContentLength() const { return FContentLength; }
    void SetContentLength(std::string AValue) { SetProperty(FContentLength, std::move(AValue)); }
    /// The main value of Content-Type, before its first item.
    const std::string& ContentType() const { return FContentType; }
    void SetContentType(std::string AValue) { SetProperty(FContentType, std::move(AValue)); }
    const std::string& ContentVersion() const { return FContentVersion; }
    void SetContentVersion(std::string AValue) { SetProperty(FContentVersion, std::move(AValue)); }
    const std::string& Date() const { return FDate; }
    void SetDate(std::string AValue) { SetProperty(FDate, std::move(AValue)); }
    const std::string& Expires() const { return FExpires; }
    void SetExpires(std::string AValue) { SetProperty(FExpires, std::move(AValue)); }
    const std::string& LastModified() const { return FLastModified; }
    void SetLastModified(std::string AValue) { SetProperty(FLastModified, std::move(AValue)); }
    const std::string& ProxyConnection() const { return FProxyConnection; }
    void SetProxyConnection(std::string AValue) {
        SetProperty(FProxyConnection, std::move(AValue));
    }
    const std::string& TransferEncoding() const { return FTransferEncoding; }
    void SetTransferEncoding(std::string AValue) {
        SetProperty(FTransferEncoding, std::move(AValue));
    }
    /// Fields of a parsed header that the object does not know, one "Name: value" per line.
    /// Changes to the list count as changes of the object.
    TztStringList& ExtraFields() { return *FExtraFields; }
    const TztStringList& ExtraFields() const { return *FExtraFields; }
    void SetExtraFields(const TztStringList& AValue) { FExtraFields->Assign(AValue); }
    /// The field names this object maps, compared ignoring case.
    const TztStringList& KnownFields() const { return *FKnownFields; }

    /// Appends the non-empty fields to the header block of ALines, inside one update of the
    /// list.
    void AssignHeader(TztStringList& ALines);
    /// Clears, then reads the known fields of the header in ALines (from line 0) and keeps the
    /// others in ExtraFields, in one update.
    void ParseHeader(TztStringList& ALines);
    /// Copies every property from a header object of the same kind, and the common part from
    /// any header object; raises EztAssignError for anything else.
    void Assign(const TztPersistent& ASource) override;
    /// Empties every property, in one update.
    virtual void Clear();

    /// Nestable; OnChanged fires once when the outermost EndUpdate is reached.
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate();
    /// Raises OnChanged unless an update is running.
    void Changed();

    const TztNotifyEvent& OnChanged() const { return FOnChanged; }
    void SetOnChanged(TztNotifyEvent AValue) { FOnChanged = std::move(AValue); }

protected:
    /// Adds the class's field names to KnownFields (each only once).
    virtual void RegisterFields();
    virtual void ParseFields(const TztHeaderFieldList& AFieldList);
    virtual void AssignFields(TztHeaderFieldList& AFieldList);
    virtual void ParseContentType(const TztHeaderFieldList& AFieldList);
    virtual void AssignContentType(TztHeaderFieldList& AFieldList);
    /// Creates the lists that are not there yet and routes their changes to Changed.
    virtual void CreateLists();
    virtual void DoChanged();

    /// Stores a different value and calls Changed.
    void SetProperty(std::string& AField, std::string AValue);
    void RegisterField(std::string_view AName);
    /// A list whose changes count as changes of this object.
    std::unique_ptr<TztStringList> NewList();

private:
    std::string FBoundary;
    std::string FCharSet;
    std::string FCacheControl;
    std::string FConnection;
    std::string FContentEncoding;
    std::string FContentLanguage;
    std::string FContentLength;
    std::string FContentType;
    std::string FContentVersion;
    std::string FDate;
    std::string FExpires;
    std::string FLastModified;
    std::string FProxyConnection;
    std::string FTransferEncoding;
    std::unique_ptr<TztStringList> FExtraFields;
    std::unique_ptr<TztStringList> FKnownFields;
    int FUpdateCount = 0;
    TztNotifyEvent FOnChanged;
};

class TztHttpRequestHeader : public TztHttpEntityHeader {
public:
    /// Created cleared, with Accept "*/*".
    TztHttpRequestHeader();

    const std::string& Accept() const { return FAccept; }
    void SetAccept(std::string AValue) { SetProperty(FAccept, std::move(AValue)); }
    const std::string& AcceptCharSet() const { return FAcceptCharSet; }
    void SetAcceptCharSet(std::string AValue) { SetProperty(FAcceptCharSet, std::move(AValue)); }
    const std::string& AcceptEncoding() const { return FAcceptEncoding; }
    void SetAcceptEncoding(std::string AValue) { SetProperty(FAcceptEncoding, std::move(AValue)); }
    const std::string& AcceptLanguage() const { return FAcceptLanguage; }
    void SetAcceptLanguage(std::string AValue) { SetProperty(FAcceptLanguage, std::move(AValue)); }
    const std::string& Authorization() const { return FAuthorization; }
    void SetAuthorization(std::string AValue) { SetProperty(FAuthorization, std::move(AValue)); }
    const std::string& Host() const { return FHost; }
    void SetHost(std::string AValue) { SetProperty(FHost, std::move(AValue)); }
    const std::string& ProxyAuthorization() const { return FProxyAuthorization; }
    void SetProxyAuthorization(std::string AValue) {
        SetProperty(FProxyAuthorization, std::move(AValue));
    }
    const std::string& Range() const { return FRange; }
    void SetRange(std::string AValue) { SetProperty(FRange, std::move(AValue)); }
    const std::string& Referer() const { return FReferer; }
    void SetReferer(std::string AValue) { SetProperty(FReferer, std::move(AValue)); }
    const std::string& UserAgent() const { return FUserAgent; }
    void SetUserAgent(std::string AValue) { SetProperty(FUserAgent, std::move(AValue)); }

    void Assign(const TztPersistent& ASource) override;
    void Clear() override;

protected:
    void RegisterFields() override;
    void ParseFields(const TztHeaderFieldList& AFieldList) override;
    void AssignFields(TztHeaderFieldList& AFieldList) override;

private:
    std::string FAccept;
    std::string FAcceptCharSet;
    std::string FAcceptEncoding;
    std::string FAcceptLanguage;
    std::string FAuthorization;
    std::string FHost;
    std::string FProxyAuthorization;
    std::string FRange;
    std::string FReferer;
    std::string FUserAgent;
};

class TztHttpResponseHeader : public TztHttpEntityHeader {
public:
    TztHttpResponseHeader();

    const std::string& AcceptRanges() const { return FAcceptRanges; }
    void SetAcceptRanges(std::string AValue) { SetProperty(FAcceptRanges, std::move(AValue)); }
    const std::string& Age() const { return FAge; }
    void SetAge(std::string AValue) { SetProperty(FAge, std::move(AValue)); }
    const std::string& Allow() const { return FAllow; }
    void SetAllow(std::string AValue) { SetProperty(FAllow, std::move(AValue)); }
    /// The values of all WWW-Authenticate fields, one per line, in order.
    TztStringList& Authenticate() { return *FAuthenticate; }
    const TztStringList& Authenticate() const { return *FAuthenticate; }
    void SetAuthenticate(const TztStringList& AValue) { FAuthenticate->Assign(AValue); }
    const std::string& ContentRange() const { return FContentRange; }
    void SetContentRange(std::string AValue) { SetProperty(FContentRange, std::move(AValue)); }
    const std::string& ContentDisposition() const { return FContentDisposition; }
    void SetContentDisposition(std::string AValue) {
        SetProperty(FContentDisposition, std::move(AValue));
    }
    const std::string& ETag() const { return FETag; }
    void SetETag(std::string AValue) { SetProperty(FETag, std::move(AValue)); }
    const std::string& Location() const { return FLocation; }
    void SetLocation(std::string AValue) { SetProperty(FLocation, std::move(AValue)); }
    /// The values of all Proxy-Authenticate fields, one per line, in order.
    TztStringList& ProxyAuthenticate() { return *FProxyAuthenticate; }
    const TztStringList& ProxyAuthenticate() const { return *FProxyAuthenticate; }
    void SetProxyAuthenticate(const TztStringList& AValue) { FProxyAuthenticate->Assign(AValue); }
    const std::string& RetryAfter() const { return FRetryAfter; }
    void SetRetryAfter(std::string AValue) { SetProperty(FRetryAfter, std::move(AValue)); }
    const std::string& Server() const { return FServer; }
    void SetServer(std::string AValue) { SetProperty(FServer, std::move(AValue)); }

    void Assign(const TztPersistent& ASource) override;
    void Clear() override;

protected:
    void RegisterFields() override;
    void ParseFields(const TztHeaderFieldList& AFieldList) override;
    void AssignFields(TztHeaderFieldList& AFieldList) override;
    void CreateLists() override;

private:
    std::string FAcceptRanges;
    std::string FAge;
    std::string FAllow;
    std::unique_ptr<TztStringList> FAuthenticate;
    std::string FContentRange;
    std::string FContentDisposition;
    std::string FETag;
    std::string FLocation;
    std::unique_ptr<TztStringList> FProxyAuthenticate;
    std::string FRetryAfter;
    std::string FServer;
};
