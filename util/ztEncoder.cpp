#include <ratewell/util/ztEncoder.h>

#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztStream.h>
#include <ratewell/util/ztTranslator.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace {

constexpr std::int64_t DefaultLineLength = 76;
constexpr int DefaultBatchSize = 8192;
constexpr std::size_t ReadAheadSize = 8192;
constexpr std::size_t OutputFlushSize = 8192;

// A uuencoded line announces its byte count in one 6-bit character, so no line may carry
// more than 63 bytes, whatever line length was asked for.
constexpr std::int64_t MaxUUBytesPerLine = 63;

constexpr std::uint8_t CR = 13;
constexpr std::uint8_t LF = 10;

constexpr std::string_view Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t InvalidSymbol = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeBase64DecodeTable() {
    std::array<std::uint8_t, 256> table{};
    table.fill(InvalidSymbol);
    for (std::size_t i = 0; i < Base64Alphabet.size(); ++i) {
        table[static_cast<std::uint8_t>(Base64Alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> Base64DecodeTable = MakeBase64DecodeTable();

constexpr std::string_view HexDigits = "0123456789ABCDEF";

[[noreturn]] void RaiseUnsupportedFormat() {
    throw EztEncoderError("Unsupported format.", -1);
}

[[noreturn]] void RaiseWrongSymbols() {
    throw EztEncoderError("Wrong symbols in source stream.", -2);
}

std::int64_t BytesLeft(TztStream& AStream) {
    return std::max<std::int64_t>(AStream.Size() - AStream.Position(), 0);
}

// Reads what is left of ASource, expected to be ACount bytes; a source that delivers fewer
// gives a shorter array rather than bytes that were never read.
TztByteArray ReadRest(TztStream& ASource, std::int64_t ACount) {
    TztByteArray bytes(static_cast<std::size_t>(ACount));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::int64_t got =
            ASource.Read(bytes.data() + done, static_cast<std::int64_t>(bytes.size() - done));
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

void WriteText(TztStream& ADestination, const std::string& AText) {
    if (!AText.empty()) {
        ADestination.WriteBuffer(AText.data(), static_cast<std::int64_t>(AText.size()));
    }
}

void WriteBytes(TztStream& ADestination, const TztByteArray& ABytes) {
    if (!ABytes.empty()) {
        ADestination.WriteBuffer(ABytes.data(), static_cast<std::int64_t>(ABytes.size()));
    }
}

// Byte-at-a-time access to a stream, read ahead in blocks so that the quoted-printable
// coders, which look one byte ahead for CR LF, do not make one stream call per byte.
class TByteReader {
public:
    explicit TByteReader(TztStream& ASource) : FSource(ASource) {}

    /// The next byte without taking it; false at the end of the source.
    bool Peek(std::uint8_t& AByte) {
        if (FIndex == FBuffer.size() && !Fill()) {
            return false;
        }
        AByte = FBuffer[FIndex];
        return true;
    }
    void Skip() {
        ++FIndex;
        ++FConsumed;
    }
    std::int64_t Consumed() const { return FConsumed; }

private:
    bool Fill() {
        FBuffer.resize(ReadAheadSize);
        const std::int64_t got =
            FSource.Read(FBuffer.data(), static_cast<std::int64_t>(FBuffer.size()));
        FBuffer.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
        FIndex = 0;
        return !FBuffer.empty();
    }

    TztStream& FSource;
    std::vector<std::uint8_t> FBuffer;
    std::size_t FIndex = 0;
    std::int64_t FConsumed = 0;
};

int HexValue(std::uint8_t AChar) {
    if (AChar >= '0' && AChar <= '9') {
        return AChar - '0';
    }
    if (AChar >= 'A' && AChar <= 'F') {
        return AChar - 'A' + 10;
    }
    if (AChar >= 'a' && AChar <= 'f') {
        return AChar - 'a' + 10;
    }
    return -1;
}

char UUChar(std::int64_t AValue) {
    const auto value = static_cast<char>(AValue & 63);
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

std::uint8_t UUValue(std::uint8_t AChar) {
    return static_cast<std::uint8_t>((AChar - 32) & 63);
}

}  // namespace

TztEncoder::TztEncoder(TztComponent* AOwner) : TztComponent(AOwner) {}

void TztEncoder::Encode(TztStream& ASource, TztStream& ADestination) {
    Convert(ASource, ADestination,
            {&TztEncoder::EncodeQuotedPrintable, &TztEncoder::EncodeBase64, &TztEncoder::EncodeUU});
}

void TztEncoder::Decode(TztStream& ASource, TztStream& ADestination) {
    Convert(ASource, ADestination,
            {&TztEncoder::DecodeQuotedPrintable, &TztEncoder::DecodeBase64, &TztEncoder::DecodeUU});
}

// One direction's converters, by method; the unencoded methods copy.
void TztEncoder::Convert(TztStream& ASource, TztStream& ADestination,
                         const TConverters& AConverters) {
    if (FEncodeMethod > cm8Bit) {
        RaiseUnsupportedFormat();
    }
    if (BytesLeft(ASource) == 0) {
        return;
    }
    switch (FEncodeMethod) {
        case cmQuotedPrintable:
            (this->*AConverters.QuotedPrintable)(ASource, ADestination);
            break;
        case cmBase64:
            (this->*AConverters.Base64)(ASource, ADestination);
            break;
        case cmUUEncode:
            (this->*AConverters.UU)(ASource, ADestination);
            break;
        case cmNone:
        case cm8Bit:
            CopyStream(ASource, ADestination);
            break;
    }
}

std::string TztEncoder::EncodeString(const std::string& AText) {
    TztMemoryStream source;
    WriteBytes(source, TztTranslator::TextToBytes(AText, FCharSet));
    source.SetPosition(0);
    TztMemoryStream destination;
    Encode(source, destination);
    return TztTranslator::BytesToText(destination.Bytes(), FCharSet);
}

std::string TztEncoder::EncodeStream(TztStream& ASource) {
    TztMemoryStream destination;
    Encode(ASource, destination);
    if (destination.Size() == 0) {
        return {};
    }
    return TztTranslator::BytesToText(destination.Bytes(), FCharSet);
}

void TztEncoder::DecodeString(const std::string& AText, TztStream& ADestination) {
    TztMemoryStream source;
    WriteBytes(source, TztTranslator::TextToBytes(AText, FCharSet));
    source.SetPosition(0);
    Decode(source, ADestination);
}

std::string TztEncoder::EncodeText(const std::string& AText, TztEncodeMethod AMethod) {
    TztEncoder encoder;
    encoder.SetEncodeMethod(AMethod);
    encoder.SetSuppressCrlf(true);
    return encoder.EncodeString(AText);
}

void TztEncoder::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
    if (FOnProgress) {
        FOnProgress(this, ABytesProceed, ATotalBytes);
    }
}

// Base64 lines are whole groups of four characters: below 64 the length is 64; above, it is
// C / 4 + 0.25 rounded to the nearest integer (halves to even), times 4. In integers that is
// (C + 1) / 4 rounded half to even.
std::int64_t TztEncoder::LineLength() const {
    const std::int64_t requested = FCharsPerLine;
    const std::int64_t orDefault = requested <= 0 ? DefaultLineLength : requested;
    switch (FEncodeMethod) {
        case cmQuotedPrintable:
            return std::clamp<std::int64_t>(orDefault, 4, 132);
        case cmUUEncode:
            return std::clamp<std::int64_t>(orDefault, 3, 132);
        case cmBase64: {
            if (requested < 64) {
                return 64;
            }
            std::int64_t quarters = (requested + 1) / 4;
            const std::int64_t remainder = (requested + 1) % 4;
            if (remainder > 2 || (remainder == 2 && quarters % 2 == 1)) {
                ++quarters;
            }
            return 4 * quarters;
        }
        default:
            return orDefault;
    }
}

void TztEncoder::CopyStream(TztStream& ASource, TztStream& ADestination) {
    const std::int64_t total = BytesLeft(ASource);
    DoProgress(0, total);
    WriteBytes(ADestination, ReadRest(ASource, total));
    DoProgress(total, total);
}

// The conversion is reported in two halves: reading the input counts as the first half, and
// the characters produced move the figure on from there in up to 1000 steps, always staying
// below the total until the output is complete.
void TztEncoder::EncodeBase64(TztStream& ASource, TztStream& ADestination) {
    std::int64_t total = BytesLeft(ASource);
    DoProgress(0, total);
    if (total == 0) {
        return;
    }
    const TztByteArray input = ReadRest(ASource, total);
    total = static_cast<std::int64_t>(input.size());
    if (total == 0) {
        return;
    }
    const std::int64_t bytesPerLine = FSuppressCrlf ? total : LineLength() * 3 / 4;
    const std::int64_t lines = (total + bytesPerLine - 1) / bytesPerLine;
    const std::int64_t outputSize = 4 * ((total + 2) / 3) + 2 * (lines - 1);

    std::string output;
    output.reserve(static_cast<std::size_t>(outputSize));
    const std::int64_t progressStep = outputSize >= 1000 ? outputSize / 1000 : 0;
    const std::int64_t half = total / 2;
    std::int64_t step = 0;
    auto put = [&](std::uint32_t AValue) {
        output.push_back(Base64Alphabet[AValue & 63]);
        if (progressStep > 0 && static_cast<std::int64_t>(output.size()) > progressStep * step) {
            const std::int64_t proceed = half + half * step / 1000 + 1;
            if (proceed < total) {
                DoProgress(proceed, total);
            }
            ++step;
        }
    };

    std::size_t index = 0;
    while (index < input.size()) {
        if (index > 0) {
            output.append("\r\n");
        }
        const std::size_t lineEnd =
            index + std::min(static_cast<std::size_t>(bytesPerLine), input.size() - index);
        for (; index + 3 <= lineEnd; index += 3) {
            const std::uint32_t group = (std::uint32_t{input[index]} << 16) |
                                        (std::uint32_t{input[index + 1]} << 8) | input[index + 2];
            put(group >> 18);
            put(group >> 12);
            put(group >> 6);
            put(group);
        }
        if (lineEnd - index == 1) {
            const std::uint32_t group = std::uint32_t{input[index]} << 16;
            put(group >> 18);
            put(group >> 12);
            output.append("==");
        } else if (lineEnd - index == 2) {
            const std::uint32_t group =
                (std::uint32_t{input[index]} << 16) | (std::uint32_t{input[index + 1]} << 8);
            put(group >> 18);
            put(group >> 12);
            put(group >> 6);
            output.push_back('=');
        }
        index = lineEnd;
    }
    WriteText(ADestination, output);
    DoProgress(total, total);
}

// Decodes in BatchSize chunks; the accumulator and its phase carry over from one chunk to the
// next, so a group may be split between chunks. "=" is skipped wherever it stands: the bits of
// an incomplete final group are simply dropped.
void TztEncoder::DecodeBase64(TztStream& ASource, TztStream& ADestination) {
    const std::int64_t total = BytesLeft(ASource);
    DoProgress(0, total);
    const std::int64_t batchSize = FBatchSize > 0 ? FBatchSize : DefaultBatchSize;
    const std::int64_t chunkSize = std::min(total, batchSize);
    FDecodeStopped = false;
    if (chunkSize <= 0) {
        return;
    }
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(chunkSize));
    TztByteArray output;
    output.reserve(chunk.size() * 3 / 4 + 3);
    std::uint32_t accumulator = 0;
    int phase = 0;
    std::int64_t consumed = 0;
    for (;;) {
        const std::int64_t got = ASource.Read(chunk.data(), chunkSize);
        if (got <= 0) {
            break;
        }
        output.clear();
        for (std::int64_t i = 0; i < got; ++i) {
            const std::uint8_t symbol = chunk[static_cast<std::size_t>(i)];
            if (symbol == CR || symbol == LF || symbol == ' ' || symbol == '=') {
                continue;
            }
            const std::uint8_t value = Base64DecodeTable[symbol];
            if (value == InvalidSymbol) {
                if (FErrorProcessing == epStop) {
                    WriteBytes(ADestination, output);
                    RaiseWrongSymbols();
                }
                FDecodeStopped = true;
                break;
            }
            switch (phase) {
                case 0:
                    accumulator = value;
                    break;
                case 1:
                    output.push_back(static_cast<std::uint8_t>((accumulator << 2) | (value >> 4)));
                    accumulator = value & 0x0F;
                    break;
                case 2:
                    output.push_back(static_cast<std::uint8_t>((accumulator << 4) | (value >> 2)));
                    accumulator = value & 0x03;
                    break;
                default:
                    output.push_back(static_cast<std::uint8_t>((accumulator << 6) | value));
                    break;
            }
            phase = (phase + 1) % 4;
        }
        WriteBytes(ADestination, output);
        consumed += got;
        DoProgress(consumed, total);
        if (FDecodeStopped) {
            break;
        }
    }
}

// Soft breaks keep lines within L - 6 characters before the next byte's representation (at most
// three characters) and the "=" of the break. A line never breaks before it holds anything, so
// the shortest line lengths (4 and 5) still move on by one byte per line.
void TztEncoder::EncodeQuotedPrintable(TztStream& ASource, TztStream& ADestination) {
    const std::int64_t total = BytesLeft(ASource);
    DoProgress(0, total);
    const std::int64_t breakAfter = LineLength() - 6;
    TByteReader reader(ASource);
    std::string line;
    std::int64_t count = 0;
    auto endLine = [&]() {
        WriteText(ADestination, line);
        line.clear();
        count = 0;
        DoProgress(reader.Consumed(), total);
    };

    std::uint8_t byte = 0;
    while (reader.Peek(byte)) {
        if (!FSuppressCrlf && count > 0 && count > breakAfter) {
            line.append("=\r\n");
            endLine();
            continue;
        }
        reader.Skip();
        std::uint8_t next = 0;
        if (byte == CR && reader.Peek(next) && next == LF) {
            reader.Skip();
            line.append("\r\n");
            endLine();
            continue;
        }
        if ((byte >= 32 && byte <= 60) || (byte >= 62 && byte <= 126)) {
            line.push_back(static_cast<char>(byte));
            count += 1;
        } else {
            line.push_back('=');
            line.push_back(HexDigits[byte >> 4]);
            line.push_back(HexDigits[byte & 0x0F]);
            count += 3;
        }
    }
    if (!line.empty()) {
        endLine();
    }
}

// Works line by line: the breaks between lines are counted while skipping them (CR LF once, a
// lone CR or LF once each) and written out as CR LF before the next line's content, one fewer
// after a line that ended in "=" (a soft break). Content is decoded as it is read, so a line of
// any length needs no more memory than the output buffer.
void TztEncoder::DecodeQuotedPrintable(TztStream& ASource, TztStream& ADestination) {
    const std::int64_t total = BytesLeft(ASource);
    DoProgress(0, total);
    TByteReader reader(ASource);
    std::string output;
    bool softBreak = false;
    std::uint8_t byte = 0;
    while (reader.Peek(byte)) {
        int breaks = 0;
        while (reader.Peek(byte) && (byte == CR || byte == LF)) {
            reader.Skip();
            std::uint8_t next = 0;
            if (byte == CR && reader.Peek(next) && next == LF) {
                reader.Skip();
            }
            ++breaks;
        }
        for (int i = softBreak ? 1 : 0; i < breaks; ++i) {
            output.append("\r\n");
        }

        // 0: plain text; 1: "=" read; 2: "=" and one hex digit read.
        int escape = 0;
        std::uint8_t firstDigit = 0;
        while (reader.Peek(byte) && byte != CR && byte != LF) {
            reader.Skip();
            if (escape == 0) {
                if (byte == '=') {
                    escape = 1;
                } else {
                    output.push_back(static_cast<char>(byte));
                }
            } else if (HexValue(byte) < 0) {
                // Not an escape after all: the text stays as it was, pending digit included.
                output.push_back('=');
                if (escape == 2) {
                    output.push_back(static_cast<char>(firstDigit));
                }
                output.push_back(static_cast<char>(byte));
                escape = 0;
            } else if (escape == 1) {
                firstDigit = byte;
                escape = 2;
            } else {
                output.push_back(static_cast<char>(HexValue(firstDigit) * 16 + HexValue(byte)));
                escape = 0;
            }
            if (output.size() >= OutputFlushSize) {
                WriteText(ADestination, output);
                output.clear();
            }
        }
        softBreak = escape == 1;
        if (escape == 2) {
            output.push_back('=');
            output.push_back(static_cast<char>(firstDigit));
        }
        WriteText(ADestination, output);
        output.clear();
        DoProgress(reader.Consumed(), total);
    }
}

// Each line is its byte count as one character, then the bytes in groups of three as four
// characters, a final group of one or two bytes as two or three characters. No "begin" header
// and no "end" line are written; the data ends with a line of count 0.
void TztEncoder::EncodeUU(TztStream& ASource, TztStream& ADestination) {
    std::int64_t total = BytesLeft(ASource);
    DoProgress(0, total);
    if (total == 0) {
        return;
    }
    const TztByteArray input = ReadRest(ASource, total);
    total = static_cast<std::int64_t>(input.size());
    if (total == 0) {
        return;
    }
    const std::int64_t bytesPerLine =
        FSuppressCrlf ? total : std::min(LineLength() * 3 / 4, MaxUUBytesPerLine);
    const std::int64_t lines = total / bytesPerLine + 1;

    std::string output;
    output.reserve(static_cast<std::size_t>(total / 3 * 4 + lines * 4 + 8));
    std::size_t index = 0;
    std::int64_t lineBytes = 0;
    for (std::int64_t line = 0; line < lines; ++line) {
        lineBytes = std::min(bytesPerLine, total - static_cast<std::int64_t>(index));
        output.push_back(UUChar(lineBytes));
        const std::size_t lineEnd = index + static_cast<std::size_t>(lineBytes);
        for (; index + 3 <= lineEnd; index += 3) {
            const std::uint32_t group = (std::uint32_t{input[index]} << 16) |
                                        (std::uint32_t{input[index + 1]} << 8) | input[index + 2];
            output.push_back(UUChar(group >> 18));
            output.push_back(UUChar(group >> 12));
            output.push_back(UUChar(group >> 6));
            output.push_back(UUChar(group));
        }
        if (lineEnd - index == 1) {
            const std::uint32_t group = std::uint32_t{input[index]} << 16;
            output.push_back(UUChar(group >> 18));
            output.push_back(UUChar(group >> 12));
        } else if (lineEnd - index == 2) {
            const std::uint32_t group =
                (std::uint32_t{input[index]} << 16) | (std::uint32_t{input[index + 1]} << 8);
            output.push_back(UUChar(group >> 18));
            output.push_back(UUChar(group >> 12));
            output.push_back(UUChar(group >> 6));
        }
        index = lineEnd;
        if (!FSuppressCrlf && lineBytes == bytesPerLine) {
            output.append("\r\n");
        }
        DoProgress(static_cast<std::int64_t>(index), total);
    }
    if (!FSuppressCrlf) {
        if (lineBytes != bytesPerLine) {
            output.append("\r\n");
        }
        output.append("`\r\n");
    }
    WriteText(ADestination, output);
}

// Lines end at CR, LF or CR LF; blank lines are passed over. A first line starting with
// "begin" is a header and skipped. A line decodes at most the bytes its count announces and
// never more than its characters hold: a short line gives fewer bytes, characters beyond the
// count are ignored. A count of 0 ends the data.
void TztEncoder::DecodeUU(TztStream& ASource, TztStream& ADestination) {
    std::int64_t total = BytesLeft(ASource);
    DoProgress(0, total);
    const TztByteArray input = ReadRest(ASource, total);
    total = static_cast<std::int64_t>(input.size());
    TztByteArray output;
    output.reserve(input.size() * 3 / 4 + 3);
    constexpr std::string_view Header = "begin";
    bool firstLine = true;
    std::size_t index = 0;
    while (index < input.size()) {
        const std::size_t start = index;
        while (index < input.size() && input[index] != CR && input[index] != LF) {
            ++index;
        }
        const std::size_t end = index;
        if (index < input.size() && input[index] == CR) {
            ++index;
        }
        if (index < input.size() && input[index] == LF) {
            ++index;
        }
        if (end == start) {
            continue;
        }
        const std::string_view line(reinterpret_cast<const char*>(input.data() + start),
                                    end - start);
        if (firstLine) {
            firstLine = false;
            if (line.starts_with(Header)) {
                DoProgress(static_cast<std::int64_t>(index), total);
                continue;
            }
        }
        const int count = UUValue(input[start]);
        if (count == 0) {
            DoProgress(static_cast<std::int64_t>(index), total);
            break;
        }
        int produced = 0;
        int phase = 0;
        std::uint32_t accumulator = 0;
        for (std::size_t i = start + 1; i < end && produced < count; ++i) {
            const std::uint8_t value = UUValue(input[i]);
            switch (phase) {
                case 0:
                    accumulator = value;
                    break;
                case 1:
                    output.push_back(static_cast<std::uint8_t>((accumulator << 2) | (value >> 4)));
                    accumulator = value & 0x0F;
                    ++produced;
                    break;
                case 2:
                    output.push_back(static_cast<std::uint8_t>((accumulator << 4) | (value >> 2)));
                    accumulator = value & 0x03;
                    ++produced;
                    break;
                default:
                    output.push_back(static_cast<std::uint8_t>((accumulator << 6) | value));
                    ++produced;
                    break;
            }
            phase = (phase + 1) % 4;
            DoProgress(static_cast<std::int64_t>(i + 1), total);
        }
        DoProgress(static_cast<std::int64_t>(index), total);
    }
    WriteBytes(ADestination, output);
}
