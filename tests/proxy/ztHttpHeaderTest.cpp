/*
 * Checks how HTTP header objects turn lines of text into properties and back, without any network.
 * Answers copied from real proxies or built in tables are split into lines, lose their status line
 * and are parsed; the tests then compare the properties, the challenge lists and the unrecognised
 * fields left over. In the other direction, properties are set, written into a line list and
 * either compared line by line or parsed again. The helpers flatten a header into name and value
 * pairs, so that a whole object can be compared in one expectation. The last tests cover change
 * notification, copying between request and response headers, and the lists of recognised field
 * names.
 */
#include <ratewell/proxy/ztHttpHeader.h>

#include <ratewell/proxy/ztHttpUtils.h>
#include <ratewell/rtl/ztStringList.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// As squid 5.7 answers a CONNECT that needs proxy authorization (Basic and Digest configured).
constexpr const char* Squid407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Server: squid/5.7\r\n"
    "Mime-Version: 1.0\r\n"
    "Date: Tue, 04 Jun 2024 09:15:02 GMT\r\n"
    "Content-Type: text/html;charset=utf-8\r\n"
    "Content-Length: 3615\r\n"
    "X-Squid-Error: ERR_CACHE_ACCESS_DENIED 0\r\n"
    "Vary: Accept-Language\r\n"
    "Content-Language: en\r\n"
    "Proxy-Authenticate: Digest realm=\"Squid digest, lab\", "
    "nonce=\"Q1z9ZgAAAAD4l2v3AAAAAB/CiwAAAAAA\", qop=\"auth\", stale=false\r\n"
    "Proxy-Authenticate: Basic realm=\"Squid Basic\"\r\n"
    "X-Cache: MISS from proxy-host\r\n"
    "X-Cache-Lookup: NONE from proxy-host:3128\r\n"
    "Via: 1.1 proxy-host (squid/5.7)\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

// As tinyproxy 1.11 refuses a client without authorization, and as it grants a tunnel.
constexpr const char* Tinyproxy407 =
    "HTTP/1.0 407 Proxy Authentication Required\r\n"
    "Server: tinyproxy/1.11.1\r\n"
    "Content-Type: text/html\r\n"
    "Proxy-Authenticate: Basic realm=\"Tinyproxy\"\r\n"
    "Connection: close\r\n"
    "\r\n";
// Carries no Server field and no challenge, which lets a second parse into the same object show
// whether older values are dropped.
constexpr const char* Tinyproxy200 =
    "HTTP/1.0 200 Connection established\r\n"
    "Proxy-agent: tinyproxy/1.11.1\r\n"
    "\r\n";

// Copies the list into a vector, which gtest can compare in one step and print element by element
// when it differs.
std::vector<std::string> LinesOf(const TztStringList& AList) {
    std::vector<std::string> lines;
    for (int i = 0; i < AList.Count(); ++i) {
        lines.push_back(AList[i]);
    }
    return lines;
}

// Replaces the whole content. Each string is added as one entry, so a text with line breaks inside
// stays a single entry, unlike SetText, which splits at them.
void SetLines(TztStringList& AList, const std::vector<std::string>& ALines) {
    AList.Clear();
    for (const std::string& line : ALines) {
        AList.Add(line);
    }
}

// Splits the raw answer at its line ends and drops the status line, so that ParseHeader is given
// fields only. The header is not cleared here: a caller that reuses one depends on ParseHeader to
// do that.
void ParseAnswer(TztHttpResponseHeader& AHeader, const char* AText) {
    TztStringList lines;
    lines.SetText(AText);
    TztHttpUtils::RemoveRequestLine(lines);
    AHeader.ParseHeader(lines);
}

using TValues = std::vector<std::pair<std::string, std::string>>;

// Pairs each value with its property name so that a failed comparison shows which property
// differs. It takes the common base, so a request and a response can be compared through it;
// ExtraFields is flattened to its joined text.
TValues EntityValues(const TztHttpEntityHeader& AHeader) {
    return {{"Boundary", AHeader.Boundary()},
            {"CharSet", AHeader.CharSet()},
            {"CacheControl", AHeader.CacheControl()},
            {"Connection", AHeader.Connection()},
            {"ContentEncoding", AHeader.ContentEncoding()},
            {"ContentLanguage", AHeader.ContentLanguage()},
            {"ContentLength", AHeader.ContentLength()},
            {"ContentType", AHeader.ContentType()},
            {"ContentVersion", AHeader.ContentVersion()},
            {"Date", AHeader.Date()},
            {"Expires", AHeader.Expires()},
            {"LastModified", AHeader.LastModified()},
            {"ProxyConnection", AHeader.ProxyConnection()},
            {"TransferEncoding", AHeader.TransferEncoding()},
            {"ExtraFields", AHeader.ExtraFields().Text()}};
}

// The entity pairs come first and the request's own are appended. A property added to the class
// has to be added here too, or the round trip and copy tests won't notice its loss.
TValues RequestValues(const TztHttpRequestHeader& AHeader) {
    TValues values = EntityValues(AHeader);
    values.insert(values.end(), {{"Accept", AHeader.Accept()},
                                 {"AcceptCharSet", AHeader.AcceptCharSet()},
                                 {"AcceptEncoding", AHeader.AcceptEncoding()},
                                 {"AcceptLanguage", AHeader.AcceptLanguage()},
                                 {"Authorization", AHeader.Authorization()},
                                 {"Host", AHeader.Host()},
                                 {"ProxyAuthorization", AHeader.ProxyAuthorization()},
                                 {"Range", AHeader.Range()},
                                 {"Referer", AHeader.Referer()},
                                 {"UserAgent", AHeader.UserAgent()}});
    return values;
}

// Both challenge lists are compared as joined text, so their order and number count as well as
// their content.
TValues ResponseValues(const TztHttpResponseHeader& AHeader) {
    TValues values = EntityValues(AHeader);
    values.insert(values.end(), {{"AcceptRanges", AHeader.AcceptRanges()},
                                 {"Age", AHeader.Age()},
                                 {"Allow", AHeader.Allow()},
                                 {"Authenticate", AHeader.Authenticate().Text()},
                                 {"ContentRange", AHeader.ContentRange()},
                                 {"ContentDisposition", AHeader.ContentDisposition()},
                                 {"ETag", AHeader.ETag()},
                                 {"Location", AHeader.Location()},
                                 {"ProxyAuthenticate", AHeader.ProxyAuthenticate().Text()},
                                 {"RetryAfter", AHeader.RetryAfter()},
                                 {"Server", AHeader.Server()}});
    return values;
}

// Every entity property set to a distinct text.
void FillEntity(TztHttpEntityHeader& AHeader) {
    // Distinct texts make two swapped properties show up in a comparison. The boundary and
    // character set need the content type set below, because they are written only as items of
    // that field. ExtraFields is left alone, so callers add their own lines.
    AHeader.SetBoundary("----=_Part_0_12345");
    AHeader.SetCharSet("utf-8");
    AHeader.SetCacheControl("no-cache");
    AHeader.SetConnection("keep-alive");
    AHeader.SetContentEncoding("gzip");
    AHeader.SetContentLanguage("en");
    AHeader.SetContentLength("3615");
    AHeader.SetContentType("multipart/mixed");
    AHeader.SetContentVersion("1.0");
    AHeader.SetDate("Tue, 04 Jun 2024 09:15:02 GMT");
    AHeader.SetExpires("Tue, 04 Jun 2024 10:15:02 GMT");
    AHeader.SetLastModified("Mon, 03 Jun 2024 08:00:00 GMT");
    AHeader.SetProxyConnection("close");
    AHeader.SetTransferEncoding("chunked");
}

}  // namespace

TEST(ztHttpHeader, ParsesASquidRefusalWithBasicAndDigestChallenges) {
    TztHttpResponseHeader header;
    ParseAnswer(header, Squid407);
    EXPECT_EQ(header.Server(), "squid/5.7");
    EXPECT_EQ(header.Date(), "Tue, 04 Jun 2024 09:15:02 GMT");
    // One field feeds two properties: "text/html;charset=utf-8" gives the media type "text/html"
    // and the character set "utf-8", without needing a blank after the semicolon.
    EXPECT_EQ(header.ContentType(), "text/html");
    EXPECT_EQ(header.CharSet(), "utf-8");
    EXPECT_EQ(header.ContentLength(), "3615");
    EXPECT_EQ(header.ContentLanguage(), "en");
    EXPECT_EQ(header.Connection(), "keep-alive");
    // One entry per field, in the order received. The comma inside the quoted realm must not split
    // the Digest challenge, nor may the commas between its parameters. The first two literals join
    // into one string, so two entries are expected.
    EXPECT_EQ(LinesOf(header.ProxyAuthenticate()),
              (std::vector<std::string>{
                  "Digest realm=\"Squid digest, lab\", nonce=\"Q1z9ZgAAAAD4l2v3AAAAAB/CiwAAAAAA\", "
                  "qop=\"auth\", stale=false",
                  "Basic realm=\"Squid Basic\""}));
    // Proxy-Authenticate and WWW-Authenticate fill separate lists; a proxy's challenge must not
    // appear as one from the web server.
    EXPECT_EQ(header.Authenticate().Count(), 0);
    // Fields without a property of their own are kept as whole lines in their original order. The
    // recognised ones, including both challenges, must not be repeated here.
    EXPECT_EQ(LinesOf(header.ExtraFields()),
              (std::vector<std::string>{
                  "Mime-Version: 1.0", "X-Squid-Error: ERR_CACHE_ACCESS_DENIED 0",
                  "Vary: Accept-Language", "X-Cache: MISS from proxy-host",
                  "X-Cache-Lookup: NONE from proxy-host:3128", "Via: 1.1 proxy-host (squid/5.7)"}));
}

TEST(ztHttpHeader, ParsesTinyproxyAnswers) {
    TztHttpResponseHeader header;
    ParseAnswer(header, Tinyproxy407);
    EXPECT_EQ(header.Server(), "tinyproxy/1.11.1");
    EXPECT_EQ(header.ContentType(), "text/html");
    EXPECT_EQ(header.CharSet(), "");
    EXPECT_EQ(header.Connection(), "close");
    EXPECT_EQ(LinesOf(header.ProxyAuthenticate()),
              (std::vector<std::string>{"Basic realm=\"Tinyproxy\""}));
    EXPECT_EQ(header.ExtraFields().Count(), 0);

    // The same object is parsed a second time on purpose: this answer has neither a Server field
    // nor a challenge, so both must come back empty instead of keeping the values of the refusal.
    ParseAnswer(header, Tinyproxy200);
    EXPECT_EQ(header.Server(), "");
    EXPECT_EQ(header.ProxyAuthenticate().Count(), 0);
    EXPECT_EQ(LinesOf(header.ExtraFields()),
              (std::vector<std::string>{"Proxy-agent: tinyproxy/1.11.1"}));
}

TEST(ztHttpHeader, BodyFieldsOfProxyAnswers) {
    // The rows below fill these members by position: the raw fields, the five expected values in
    // this order, then the lines expected in ExtraFields. An empty string means that the property
    // stays unset.
    struct TRow {
        const char* Name;
        const char* Fields;
        const char* ContentLength;
        const char* TransferEncoding;
        const char* ContentEncoding;
        const char* Connection;
        const char* ProxyConnection;
        std::vector<std::string> Extra;
    };
    // Names match in any case, while values keep theirs. A continuation line is joined by removing
    // only the line break: "gzip," and " chunked" give "gzip, chunked", and three leading blanks
    // stay three. "Content-Length :  42" has a blank in its name, so it is unknown and lands in
    // ExtraFields with one blank before the value. Of two Content-Length fields the first wins,
    // and the second is dropped rather than kept as an extra line.
    const TRow rows[] = {
        {"empty body, kept connection",
         "Content-Length: 0\r\nProxy-Connection: keep-alive\r\n",
         "0",
         "",
         "",
         "",
         "keep-alive",
         {}},
        {"chunked gzip body, closing",
         "Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\nConnection: close\r\n",
         "",
         "chunked",
         "gzip",
         "close",
         "",
         {}},
        {"field names in lower case",
         "content-length: 42\r\nconnection: Keep-Alive\r\n",
         "42",
         "",
         "",
         "Keep-Alive",
         "",
         {}},
        {"a folded value",
         "Transfer-Encoding: gzip,\r\n chunked\r\n",
         "",
         "gzip, chunked",
         "",
         "",
         "",
         {}},
        {"a blank before the colon is not the known field",
         "Content-Length :  42\r\n",
         "",
         "",
         "",
         "",
         "",
         {"Content-Length : 42"}},
        {"an unknown field continued with blanks",
         "X-Note: part one\r\n   part two\r\nContent-Length: 7\r\n",
         "7",
         "",
         "",
         "",
         "",
         {"X-Note: part one   part two"}},
        {"only the first of two fields counts",
         "Content-Length: 1\r\nContent-Length: 2\r\n",
         "1",
         "",
         "",
         "",
         "",
         {}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // A new header for each row, so no value can carry over from the row before.
        TztHttpResponseHeader header;
        // Each Fields text ends with its own line end, so the one added here forms the empty line
        // that closes the header. The temporary string lives until the call returns, which keeps
        // the pointer from c_str valid throughout.
        ParseAnswer(header, (std::string("HTTP/1.1 407 Denied\r\n") + row.Fields + "\r\n").c_str());
        EXPECT_EQ(header.ContentLength(), row.ContentLength);
        EXPECT_EQ(header.TransferEncoding(), row.TransferEncoding);
        EXPECT_EQ(header.ContentEncoding(), row.ContentEncoding);
        EXPECT_EQ(header.Connection(), row.Connection);
        EXPECT_EQ(header.ProxyConnection(), row.ProxyConnection);
        EXPECT_EQ(LinesOf(header.ExtraFields()), row.Extra);
    }
}

// Unlike a repeated Content-Length, a repeated challenge is not dropped: each one is another
// scheme the client may choose. The proxy's challenge stands between two of the server's to show
// that sorting them apart keeps the order within each list.
TEST(ztHttpHeader, AllAuthenticateFieldsAreKeptInOrder) {
    TztHttpResponseHeader header;
    ParseAnswer(header,
                "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n"
                "www-authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"a\"\r\n"
                "WWW-Authenticate: Basic realm=\"b\"\r\n\r\n");
    EXPECT_EQ(LinesOf(header.Authenticate()),
              (std::vector<std::string>{"Negotiate", "NTLM", "Basic realm=\"b\""}));
    EXPECT_EQ(LinesOf(header.ProxyAuthenticate()), (std::vector<std::string>{"Basic realm=\"a\""}));
    EXPECT_EQ(header.ExtraFields().Count(), 0);
}

TEST(ztHttpHeader, ACleanRequestHeaderWritesOnlyAccept) {
    TztHttpRequestHeader header;
    // Accept is the one property that does not start empty, which is why an untouched request
    // still writes a line. Empty properties write nothing.
    EXPECT_EQ(header.Accept(), "*/*");
    TztStringList lines;
    header.AssignHeader(lines);
    EXPECT_EQ(LinesOf(lines), (std::vector<std::string>{"Accept: */*"}));
}

// The order written is fixed by the class, not by the calls: Content-Length is set after
// Proxy-Connection here but comes before it in the result. ExtraFields follow the known fields.
TEST(ztHttpHeader, AConnectRequestGetsItsFieldsInOrder) {
    TztHttpRequestHeader header;
    header.SetHost("ftp.example.test:21");
    header.SetUserAgent("Ratewell");
    header.SetProxyAuthorization("Basic dXNlcjpwYXNz");
    header.SetProxyConnection("Keep-Alive");
    header.SetContentLength("0");
    header.ExtraFields().Add("Pragma: no-cache");
    TztStringList lines;
    // AssignHeader adds to the list it is given, so the request line has to be there first.
    SetLines(lines, {"CONNECT ftp.example.test:21 HTTP/1.1"});
    header.AssignHeader(lines);
    EXPECT_EQ(LinesOf(lines), (std::vector<std::string>{
                                  "CONNECT ftp.example.test:21 HTTP/1.1", "Accept: */*",
                                  "Host: ftp.example.test:21", "User-Agent: Ratewell",
                                  "Proxy-Authorization: Basic dXNlcjpwYXNz", "Content-Length: 0",
                                  "Proxy-Connection: Keep-Alive", "Pragma: no-cache"}));
}

TEST(ztHttpHeader, ContentTypeItemsGoToTheFieldWritten) {
    TztHttpResponseHeader header;
    header.SetContentType("multipart/mixed");
    header.SetBoundary("XYZ");
    header.SetCharSet("utf-8");
    TztStringList lines;
    // The list already holds a Content-Type and a closing empty line. The header's own field must
    // go in before that empty line, and boundary and charset must be attached to it, not to the
    // text/plain line already present.
    SetLines(lines, {"Content-Type: text/plain", ""});
    header.AssignHeader(lines);
    EXPECT_EQ(LinesOf(lines),
              (std::vector<std::string>{
                  "Content-Type: text/plain",
                  "Content-Type: multipart/mixed; boundary=XYZ; charset=utf-8", ""}));
    // Items without a media type are not written.
    TztHttpResponseHeader bare;
    bare.SetCharSet("utf-8");
    lines.Clear();
    bare.AssignHeader(lines);
    EXPECT_EQ(lines.Count(), 0);
}

// The list holds fields only, with no status or request line, so it can go straight from
// AssignHeader to ParseHeader.
TEST(ztHttpHeader, WrittenAndReadBackGivesTheSameValues) {
    TztHttpResponseHeader response;
    FillEntity(response);
    response.SetAcceptRanges("bytes");
    response.SetAge("12");
    response.SetAllow("GET, HEAD");
    response.Authenticate().Add("Negotiate");
    response.Authenticate().Add("Basic realm=\"web\"");
    response.SetContentRange("bytes 0-99/200");
    // Has a semicolon and a quoted blank, and must still come back as one value, unlike
    // Content-Type, whose items are split off.
    response.SetContentDisposition("attachment; filename=\"a b.txt\"");
    response.SetETag("\"abc123\"");
    response.SetLocation("http://example.test/next");
    response.ProxyAuthenticate().Add("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
    response.SetRetryAfter("120");
    response.SetServer("squid/5.7");
    TztStringList lines;
    response.AssignHeader(lines);
    TztHttpResponseHeader responseBack;
    responseBack.ParseHeader(lines);
    EXPECT_EQ(ResponseValues(responseBack), ResponseValues(response));
    // A field written under a name the parser does not recognise would turn up here instead of in
    // its property.
    EXPECT_EQ(responseBack.ExtraFields().Count(), 0);

    TztHttpRequestHeader request;
    FillEntity(request);
    request.SetAccept("text/html");
    request.SetAcceptCharSet("utf-8");
    request.SetAcceptEncoding("gzip, deflate");
    request.SetAcceptLanguage("en");
    request.SetAuthorization("Basic dXNlcjpwYXNz");
    // The value has colons of its own, so only the first colon of the line may end the field name.
    request.SetHost("[::1]:2121");
    request.SetProxyAuthorization("NTLM TlRMTVNTUAABAAAA");
    request.SetRange("bytes=100-");
    request.SetReferer("http://example.test/");
    request.SetUserAgent("Ratewell");
    // AssignHeader appends, so the response's lines would otherwise be parsed as part of the
    // request.
    lines.Clear();
    request.AssignHeader(lines);
    TztHttpRequestHeader requestBack;
    requestBack.ParseHeader(lines);
    EXPECT_EQ(RequestValues(requestBack), RequestValues(request));
}

// Each CR and each LF in a value becomes one blank: "h.test\r\nX-Evil: 1" is written with two
// blanks, and "\r\n\r\n" gives four. The text stays within its own line, and the empty ExtraFields
// entry is left out, since an empty line would end the header early.
TEST(ztHttpHeader, ValuesFromUsersCannotAddHeaderLines) {
    TztHttpRequestHeader header;
    header.SetHost("h.test\r\nX-Evil: 1");
    header.SetProxyAuthorization("Basic x\n\nGET /admin HTTP/1.1");
    SetLines(header.ExtraFields(), {"", "X-A: 1\r\n\r\nX-B: 2"});
    TztStringList lines;
    SetLines(lines, {"CONNECT h.test:443 HTTP/1.1"});
    header.AssignHeader(lines);
    TztStringList wire;
    // Joining the entries and splitting them again shows the lines as a receiver would count them;
    // a break left inside an entry would appear as an additional line. The line end added here
    // gives the final empty entry.
    wire.SetText(lines.Text() + "\r\n");
    EXPECT_EQ(LinesOf(wire),
              (std::vector<std::string>{
                  "CONNECT h.test:443 HTTP/1.1", "Accept: */*", "Host: h.test  X-Evil: 1",
                  "Proxy-Authorization: Basic x  GET /admin HTTP/1.1", "X-A: 1    X-B: 2", ""}));
}

TEST(ztHttpHeader, OnChangedFiresOncePerChangeOrUpdate) {
    struct TRow {
        const char* Name;
        std::function<void(TztHttpResponseHeader&)> Action;
        int Expected;
    };
    // Setting a property to the value it already has is no change. Within an update, changes are
    // held back until the outermost EndUpdate, which then fires once, even if nothing changed; an
    // EndUpdate without a BeginUpdate fires nothing. Clear, ParseHeader and Assign each count as
    // one update, however many properties they touch.
    const TRow rows[] = {
        {"a new value", [](TztHttpResponseHeader& A) { A.SetServer("squid"); }, 1},
        {"the same value", [](TztHttpResponseHeader& A) { A.SetServer(""); }, 0},
        {"an update with two changes",
         [](TztHttpResponseHeader& A) {
             A.BeginUpdate();
             A.SetServer("squid");
             A.SetAge("1");
             A.EndUpdate();
         },
         1},
        {"nested updates",
         [](TztHttpResponseHeader& A) {
             A.BeginUpdate();
             A.BeginUpdate();
             A.SetServer("squid");
             // Closes only the inner level, so it must stay silent. If it fired, the outer
             // EndUpdate would bring the count to 2.
             A.EndUpdate();
             A.SetAge("1");
             A.EndUpdate();
         },
         1},
        {"an update without changes",
         [](TztHttpResponseHeader& A) {
             A.BeginUpdate();
             A.EndUpdate();
         },
         1},
        {"EndUpdate outside an update", [](TztHttpResponseHeader& A) { A.EndUpdate(); }, 0},
        {"a line added to ExtraFields",
         [](TztHttpResponseHeader& A) { A.ExtraFields().Add("X: 1"); }, 1},
        {"a line added to ProxyAuthenticate",
         [](TztHttpResponseHeader& A) { A.ProxyAuthenticate().Add("Basic realm=\"x\""); }, 1},
        {"Clear", [](TztHttpResponseHeader& A) { A.Clear(); }, 1},
        {"ParseHeader",
         [](TztHttpResponseHeader& A) {
             TztStringList lines;
             // The status line is left in, unlike in ParseAnswer; this row checks the number of
             // events, not the values.
             lines.SetText(Squid407);
             A.ParseHeader(lines);
         },
         1},
        {"Assign",
         [](TztHttpResponseHeader& A) {
             TztHttpResponseHeader source;
             FillEntity(source);
             source.ExtraFields().Add("X: 1");
             A.Assign(source);
         },
         1},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TztHttpResponseHeader header;
        int events = 0;
        // The sender must be the header itself, also when the change was made in one of its lists.
        // The handler is attached before the action, and to a new header each time, so the count
        // starts at 0 for every row.
        header.SetOnChanged([&](TztObject* ASender) {
            EXPECT_EQ(ASender, &header);
            ++events;
        });
        row.Action(header);
        EXPECT_EQ(events, row.Expected);
    }
}

// Between two requests everything is copied. From a request to a response only the shared entity
// part is, ExtraFields included; what only the response has, such as Server, keeps its value.
TEST(ztHttpHeader, AssignCopiesWhatBothKindsHave) {
    TztHttpRequestHeader request;
    FillEntity(request);
    request.SetHost("h.test");
    request.ExtraFields().Add("Pragma: no-cache");
    TztHttpRequestHeader copy;
    copy.Assign(request);
    EXPECT_EQ(RequestValues(copy), RequestValues(request));

    TztHttpResponseHeader response;
    response.SetServer("kept");
    response.Assign(request);
    EXPECT_EQ(EntityValues(response), EntityValues(request));
    EXPECT_EQ(response.Server(), "kept");

    TztStringList list;
    try {
        copy.Assign(list);
        // Reached only if Assign accepts an object that is not a header. The expected error names
        // both classes, source first.
        FAIL() << "no error";
    } catch (const EztAssignError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TztStringList to a TztHttpRequestHeader.");
    }
}

TEST(ztHttpHeader, KnownFieldsListEachNameOnce) {
    const TztHttpRequestHeader request;
    const TztHttpResponseHeader response;
    // Boundary and CharSet are items of Content-Type, not fields, which leaves 12 shared names.
    // The request adds 10 and the response 11, giving 22 and 23. A new field property changes
    // these totals.
    EXPECT_EQ(request.KnownFields().Count(), 22);
    EXPECT_EQ(response.KnownFields().Count(), 23);
    for (const char* name : {"content-length", "PROXY-CONNECTION", "Transfer-Encoding"}) {
        SCOPED_TRACE(name);
        // The lookup ignores case and gives a negative index for a name that is not listed.
        EXPECT_GE(request.KnownFields().IndexOf(name), 0);
        EXPECT_GE(response.KnownFields().IndexOf(name), 0);
    }
    EXPECT_GE(request.KnownFields().IndexOf("Proxy-Authorization"), 0);
    // Proxy-Authorization is sent by clients only, so a response that carries it would keep it
    // among the ExtraFields.
    EXPECT_LT(response.KnownFields().IndexOf("Proxy-Authorization"), 0);
    EXPECT_GE(response.KnownFields().IndexOf("WWW-Authenticate"), 0);
}
