// httpStatusFuzz: raw bytes of a proxy's answer. Status lines are cut out of them as the proxy
// does it, block after block (interim answers before the final one), and the first header
// block is read into a response header, written back and read again.
#include <ratewell/proxy/ztHeaderFieldList.h>
#include <ratewell/proxy/ztHttpHeader.h>
#include <ratewell/proxy/ztHttpUtils.h>

#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztStringList.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Aborting instead of using assert keeps the checks working in builds with NDEBUG and gives the
// fuzzer a crash to report.
void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

// Keeps the order of the lines, so a challenge list that comes back reordered still compares as
// different.
std::vector<std::string> NonEmptyLines(const TztStringList& AList) {
    std::vector<std::string> lines;
    for (int i = 0; i < AList.Count(); ++i) {
        if (!AList[i].empty()) {
            lines.push_back(AList[i]);
        }
    }
    return lines;
}

// The values that must survive writing and reading unchanged; the Content-Type parts are left
// out, since a quoted item value is written back unquoted.
std::vector<std::string> StableValues(const TztHttpResponseHeader& AHeader) {
    // The result is compared by position, so both headers must fill it in one fixed order. The
    // extra fields go in as a single text, which makes their order count too.
    std::vector<std::string> values = {AHeader.CacheControl(),
                                       AHeader.Connection(),
                                       AHeader.ContentEncoding(),
                                       AHeader.ContentLanguage(),
                                       AHeader.ContentLength(),
                                       AHeader.ContentVersion(),
                                       AHeader.Date(),
                                       AHeader.Expires(),
                                       AHeader.LastModified(),
                                       AHeader.ProxyConnection(),
                                       AHeader.TransferEncoding(),
                                       AHeader.AcceptRanges(),
                                       AHeader.Age(),
                                       AHeader.Allow(),
                                       AHeader.ContentRange(),
                                       AHeader.ContentDisposition(),
                                       AHeader.ETag(),
                                       AHeader.Location(),
                                       AHeader.RetryAfter(),
                                       AHeader.Server(),
                                       AHeader.ExtraFields().Text()};
    for (const TztStringList* list : {&AHeader.Authenticate(), &AHeader.ProxyAuthenticate()}) {
        for (const std::string& line : NonEmptyLines(*list)) {
            values.push_back(line);
        }
        // The marker closes each list, so a challenge that moves from one to the other shows: a
        // lone "a" in the first gives a, --, -- and in the second --, a, --.
        values.emplace_back("--");
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (AData == nullptr) {
        return 0;
    }
    const TztByteArray bytes(AData, AData + ASize);
    const auto size = static_cast<std::int64_t>(bytes.size());
    std::int64_t index = 0;
    // Stays at the full size when no blank line turns up, so the whole input is then read as the
    // header.
    std::int64_t firstBlockEnd = size;
    for (int block = 0; block < 64; ++block) {
        const std::int64_t start = index;
        (void)TztHttpUtils::ParseHttpVersion(bytes, index, hvHttp1_1);
        Check(index >= start && index <= size);
        // Steps over the separator without looking whether there is one, so the next parser may
        // start past the end. With empty input the index goes to 1, then to at least 2, and
        // ParseStatusText must still bring it back to 0.
        ++index;
        const std::int64_t codeStart = index;
        const int code = TztHttpUtils::ParseStatusCode(bytes, index);
        Check(code >= 0 && index >= codeStart);
        ++index;
        const std::string text = TztHttpUtils::ParseStatusText(bytes, index);
        Check(index <= size && static_cast<std::int64_t>(text.size()) <= size);
        // Searches from the start of the block, not from the index, so that the end is found even
        // where the status line parsers ran past it. For "HTTP/1.1 100" and a blank line, end is
        // 12 and the next block starts at 16.
        const std::int64_t end = FindBytes("\r\n\r\n", bytes.data(), start, size);
        if (end < 0) {
            break;
        }
        if (block == 0) {
            firstBlockEnd = end + 4;
        }
        index = end + 4;
        Check(index > start);
    }

    TztMemoryStream stream;
    stream.WriteBuffer(bytes.data(), size);
    Check(TztHttpUtils::StreamToBytes(stream) == bytes);
    // The header block begins at byte 0, while writing has moved the position to the end.
    stream.SetPosition(0);
    TztStringList lines;
    TztHttpUtils::ReadHeaderLines(stream, firstBlockEnd, lines);
    TztHttpUtils::RemoveRequestLine(lines);
    TztHttpResponseHeader header;
    header.ParseHeader(lines);

    TztStringList written;
    header.AssignHeader(written);
    // An empty line would end the header block early, and a line break inside a value would start
    // another field.
    for (int i = 0; i < written.Count(); ++i) {
        Check(!written[i].empty() && written[i].find_first_of("\r\n") == std::string::npos);
    }
    TztStringList wire;
    wire.SetText(written.Text());
    Check(wire.Count() == written.Count());
    // A second object, so that a value lost in writing can't be hidden by one left from the first
    // parse.
    TztHttpResponseHeader reread;
    reread.ParseHeader(wire);
    Check(StableValues(reread) == StableValues(header));

    // A field set into the lines is the last of its name in their header block.
    TztHttpUtils::SetHeaderField("Proxy-Connection", header.Server(), lines);
    TztHeaderFieldList fields;
    fields.Parse(0, lines);
    // Searches from the back because the last field of the name counts; last ends at -1 if there
    // is none, which is accepted only for an empty Server value.
    int last = fields.FieldNames().Count() - 1;
    while (last >= 0 && fields.FieldNames()[last] != "proxy-connection") {
        --last;
    }
    Check(header.Server().empty() || fields.GetFieldValueTrimmed(last) == header.Server());
    return 0;
}
