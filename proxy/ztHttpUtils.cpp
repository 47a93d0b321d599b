/*
 * Parses the status line of an HTTP answer from raw bytes and edits request headers held as lists
 * of lines. The three status line parsers share one index: the caller runs them in the order
 * version, code, text, and each leaves the index on the delimiter it stopped at, which the caller
 * steps over before the next call. The list helpers let a request be rebuilt for another attempt
 * without doubling its request line or a field.
 */
#include <ratewell/proxy/ztHttpUtils.h>

#include <ratewell/proxy/ztHeaderFieldList.h>
#include <ratewell/rtl/ztConvert.h>
#include <ratewell/rtl/ztStream.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/util/ztTranslator.h>

#include <algorithm>
#include <cstddef>

namespace {

constexpr std::string_view AsciiCharSet = "us-ascii";

// The index of the first byte from AIndex on that is one of AStops, or -1.
std::int64_t FindByte(const TztByteArray& ABytes, std::int64_t AIndex, std::string_view AStops) {
    if (AIndex < 0) {
        return -1;
    }
    for (auto i = static_cast<std::size_t>(AIndex); i < ABytes.size(); ++i) {
        if (AStops.find(static_cast<char>(ABytes[i])) != std::string_view::npos) {
            return static_cast<std::int64_t>(i);
        }
    }
    return -1;
}

std::string AsciiText(const TztByteArray& ABytes, std::int64_t AStart, std::int64_t AStop) {
    return TztTranslator::BytesToText(ABytes, AStart, AsciiCharSet, AStop - AStart);
}

}  // namespace

// In "HTTP/1.1 200 OK" the version stops at index 8, the code runs from 9 to 12 and the text
// starts at 13. Without a blank the index stays put and the default is returned.
TztHttpVersion TztHttpUtils::ParseHttpVersion(const TztByteArray& ABytes, std::int64_t& AIndex,
                                              TztHttpVersion ADefault) {
    const std::int64_t space = FindByte(ABytes, AIndex, " ");
    if (space < 0) {
        return ADefault;
    }
    const std::string text = Trim(UpperCase(AsciiText(ABytes, AIndex, space)));
    AIndex = space;
    // The position in the table becomes the enum value, so HttpVersionTexts must keep the order of
    // TztHttpVersion.
    for (std::size_t i = 0; i < HttpVersionTexts.size(); ++i) {
        if (text == HttpVersionTexts[i]) {
            return static_cast<TztHttpVersion>(i);
        }
    }
    return ADefault;
}

// A status line may lack its reason phrase and the blank before it ("HTTP/1.1 200" CR LF); the
// code then ends at the line break instead of running on into the next field.
int TztHttpUtils::ParseStatusCode(const TztByteArray& ABytes, std::int64_t& AIndex) {
    const std::int64_t end = FindByte(ABytes, AIndex, " \r\n");
    if (end < 0) {
        return 0;
    }
    const std::string text = AsciiText(ABytes, AIndex, end);
    AIndex = end;
    // Text with a sign or a letter yields 0, which TztHttpProxy::ReadResponseHeader takes as no
    // final answer yet and reads on.
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    return digits ? TryStrToInt(text).value_or(0) : 0;
}

std::string TztHttpUtils::ParseStatusText(const TztByteArray& ABytes, std::int64_t& AIndex) {
    const auto size = static_cast<std::int64_t>(ABytes.size());
    // The caller's step over the delimiter can put the index past the last byte.
    const std::int64_t start = std::clamp<std::int64_t>(AIndex, 0, size);
    std::int64_t end = FindByte(ABytes, start, "\n");
    if (end <= 0) {
        end = size;
    }
    AIndex = end;
    return Trim(AsciiText(ABytes, start, end));
}

TztByteArray TztHttpUtils::StreamToBytes(TztStream& AStream) {
    const std::int64_t position = AStream.Position();
    AStream.SetPosition(0);
    TztByteArray bytes(static_cast<std::size_t>(std::max<std::int64_t>(AStream.Size(), 0)));
    std::size_t done = 0;
    // A read may deliver less than asked, so it repeats until the array is full or nothing more
    // comes; the array then shrinks to what arrived.
    while (done < bytes.size()) {
        const std::int64_t count =
            AStream.Read(bytes.data() + done, static_cast<std::int64_t>(bytes.size() - done));
        if (count <= 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    bytes.resize(done);
    AStream.SetPosition(position);
    return bytes;
}

// Starts at the stream's current position, so the caller can skip interim blocks by positioning it
// first.
void TztHttpUtils::ReadHeaderLines(TztStream& AStream, std::int64_t ACount, TztStringList& ALines) {
    // Never asks for more than the stream holds, whatever count the caller computed.
    const std::int64_t available = AStream.Size() - AStream.Position();
    TztByteArray bytes(static_cast<std::size_t>(std::clamp<std::int64_t>(ACount, 0, available)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::int64_t count =
            AStream.Read(bytes.data() + done, static_cast<std::int64_t>(bytes.size() - done));
        if (count <= 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    bytes.resize(done);
    ALines.SetText(TztTranslator::BytesToText(bytes, AsciiCharSet));
}

void TztHttpUtils::RemoveTrailingEmptyLines(TztStringList& ALines) {
    while (ALines.Count() > 0 && ALines[ALines.Count() - 1].empty()) {
        ALines.Delete(ALines.Count() - 1);
    }
}

// A request line has a blank before any colon: "CONNECT a:1 HTTP/1.0" goes, "Host: a:1" stays.
void TztHttpUtils::RemoveRequestLine(TztStringList& ALines) {
    if (ALines.Count() == 0) {
        return;
    }
    const std::string& line = ALines[0];
    const std::size_t space = line.find(' ');
    const std::size_t colon = line.find(':');
    if (space != std::string::npos && (colon == std::string::npos || space < colon)) {
        ALines.Delete(0);
    }
}

void TztHttpUtils::SetHeaderField(std::string_view AName, std::string_view AValue,
                                  TztStringList& ALines) {
    // A field added after the empty line that ends the header would fall outside it.
    RemoveTrailingEmptyLines(ALines);
    TztHeaderFieldList fields;
    fields.Parse(0, ALines);
    // Removing first makes a new value replace the old one when a request is retried.
    fields.RemoveField(AName);
    fields.AddField(AName, AValue);
}
