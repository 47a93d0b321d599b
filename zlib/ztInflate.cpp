#include <ratewell/zlib/ztInflate.h>

#include <ratewell/zlib/ztHuffman.h>
#include <ratewell/zlib/ztZLibBase.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr int MaxCodeLength = 15;
// The largest alphabet a tree is built for: 288 literal/length codes (and room to spare).
constexpr std::size_t MaxTreeSymbols = 320;
constexpr int PrimaryBits = 9;
constexpr int PrimarySize = 1 << PrimaryBits;
constexpr int PrimaryMask = PrimarySize - 1;
constexpr unsigned WindowMask = TztOutputWindow::WindowSize - 1;
// The longest match: symbol decoding runs only while it fits into the window, so no copy
// inside a match needs a check.
constexpr int MaxMatch = 258;
// Input the decoding loop may touch in one round beyond the first byte its wide bit buffer has
// not taken: two loads of eight bytes, the second at most 7 bytes on (so 15 bytes), and the
// position of the careful decoder's account, which is never more than 4 bytes ahead of the
// wide buffer (so at most 18 bytes on by the end of a round).
constexpr int FastInputMargin = 24;

// RFC 1951 section 3.2.5: base lengths and extra bits of symbols 257-285, base distances and
// extra bits of distance symbols 0-29.
constexpr std::array<std::uint16_t, 29> LengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> LengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> DistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> DistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                        4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                        9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int LastLengthSymbol = 285;
constexpr int LastDistanceSymbol = 29;
constexpr int EndOfBlock = 256;

// The order in which a dynamic header sends the code lengths of the code-length code.
constexpr std::array<std::uint8_t, 19> CodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
// Code-length symbols 16, 17, 18: extra bits and the smallest repeat count.
constexpr std::array<std::uint8_t, 3> RepeatBits = {2, 3, 7};
constexpr std::array<std::uint8_t, 3> RepeatMinimum = {3, 3, 11};

constexpr std::int16_t MakeEntry(int ASymbol, int ALength) {
    return static_cast<std::int16_t>(ASymbol * 16 + ALength);
}

// The fixed codes of RFC 1951 section 3.2.6, built once and shared read-only by every
// inflater.
std::array<std::uint8_t, 288> FixedLiteralLengths() {
    std::array<std::uint8_t, 288> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.end(), 8);
    return lengths;
}

const TztInflaterHuffmanTree& FixedLiteralTree() {
    static const TztInflaterHuffmanTree tree = [] {
        try {
            return TztInflaterHuffmanTree(FixedLiteralLengths());
        } catch (const EztZLibError&) {
            RaiseZLibError(zeStaticTreeLengthIllegal);
        }
    }();
    return tree;
}

const TztInflaterHuffmanTree& FixedDistanceTree() {
    static const TztInflaterHuffmanTree tree = [] {
        std::array<std::uint8_t, 32> lengths{};
        lengths.fill(5);
        try {
            return TztInflaterHuffmanTree(lengths);
        } catch (const EztZLibError&) {
            RaiseZLibError(zeStaticTreeLengthIllegal);
        }
    }();
    return tree;
}

// Entries of the decoding loop, one per table entry: the code length in bits 0-3 (bits 4-7
// stay clear, so the entry itself can be the shift count), a kind in bits 8-11, extra bits (or,
// for a sub-table link, the sub-table's index bits) in bits 12-15, and in the upper 16 bits the
// literal, the base length or distance, or the sub-table start.
constexpr std::uint32_t EntryLiteral = 0x100;
constexpr std::uint32_t EntryLink = 0x200;
constexpr std::uint32_t EntryEndOfBlock = 0x400;
constexpr std::uint32_t EntryInvalid = 0x800;

enum TAlphabet : std::uint8_t {
    alLiteralLength,
    alDistance
};

std::vector<std::uint32_t> MakeEntries(const TztInflaterHuffmanTree& ATree, TAlphabet AAlphabet) {
    const std::int16_t* table = ATree.Table();
    std::vector<std::uint32_t> entries(static_cast<std::size_t>(ATree.TableSize()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const int entry = table[i];
        const auto length = static_cast<std::uint32_t>(entry & 15);
        if (entry < 0) {
            const auto start = static_cast<std::uint32_t>(-(entry >> 4));
            entries[i] = start << 16 | (length - PrimaryBits) << 12 | EntryLink | length;
            continue;
        }
        const int symbol = entry >> 4;
        if (AAlphabet == alDistance) {
            if (symbol <= LastDistanceSymbol) {
                const auto index = static_cast<std::size_t>(symbol);
                entries[i] = std::uint32_t{DistanceBase[index]} << 16 |
                             std::uint32_t{DistanceExtra[index]} << 12 | length;
            } else {
                entries[i] = EntryInvalid | length;
            }
        } else if (symbol < EndOfBlock) {
            entries[i] = static_cast<std::uint32_t>(symbol) << 16 | EntryLiteral | length;
        } else if (symbol == EndOfBlock) {
            entries[i] = EntryEndOfBlock | length;
        } else if (symbol <= LastLengthSymbol) {
            const auto index = static_cast<std::size_t>(symbol - 257);
            entries[i] = std::uint32_t{LengthBase[index]} << 16 |
                         std::uint32_t{LengthExtra[index]} << 12 | length;
        } else {
            entries[i] = EntryInvalid | length;
        }
    }
    return entries;
}

const std::vector<std::uint32_t>& FixedLiteralEntries() {
    static const std::vector<std::uint32_t> entries =
        MakeEntries(FixedLiteralTree(), alLiteralLength);
    return entries;
}

const std::vector<std::uint32_t>& FixedDistanceEntries() {
    static const std::vector<std::uint32_t> entries = MakeEntries(FixedDistanceTree(), alDistance);
    return entries;
}

template <typename T>
T LoadUnaligned(const std::uint8_t* AData) {
    T value;
    std::memcpy(&value, AData, sizeof(value));
    return value;
}

template <typename T>
void StoreUnaligned(std::uint8_t* AData, T AValue) {
    std::memcpy(AData, &AValue, sizeof(AValue));
}

std::uint64_t Load64LittleEndian(const std::uint8_t* AData) {
    const auto value = LoadUnaligned<std::uint64_t>(AData);
    if constexpr (std::endian::native == std::endian::big) {
        return __builtin_bswap64(value);
    }
    return value;
}

// Copies ALength (at most 16) bytes as a head and a tail that may overlap each other: no loop
// and no library call for the short matches that are the common case. Every byte is read
// before any is written.
[[gnu::always_inline]] inline void CopyUpTo16(std::uint8_t* ATarget, const std::uint8_t* ASource,
                                              unsigned ALength) {
    if (ALength >= 8) {
        const auto head = LoadUnaligned<std::uint64_t>(ASource);
        const auto tail = LoadUnaligned<std::uint64_t>(ASource + ALength - 8);
        StoreUnaligned(ATarget, head);
        StoreUnaligned(ATarget + ALength - 8, tail);
    } else if (ALength >= 4) {
        const auto head = LoadUnaligned<std::uint32_t>(ASource);
        const auto tail = LoadUnaligned<std::uint32_t>(ASource + ALength - 4);
        StoreUnaligned(ATarget, head);
        StoreUnaligned(ATarget + ALength - 4, tail);
    } else if (ALength >= 2) {
        const auto head = LoadUnaligned<std::uint16_t>(ASource);
        const auto tail = LoadUnaligned<std::uint16_t>(ASource + ALength - 2);
        StoreUnaligned(ATarget, head);
        StoreUnaligned(ATarget + ALength - 2, tail);
    } else if (ALength == 1) {
        *ATarget = *ASource;
    }
}

// Copies ALength bytes between ranges that do not overlap.
[[gnu::always_inline]] inline void CopyDisjoint(std::uint8_t* ATarget, const std::uint8_t* ASource,
                                                unsigned ALength) {
    if (ALength <= 16) {
        CopyUpTo16(ATarget, ASource, ALength);
    } else {
        std::memcpy(ATarget, ASource, ALength);
    }
}

// Copies a match whose source overlaps its target (ADistance < ALength): each byte repeats the
// one ADistance before it. From a distance of 8 on, words of 8 bytes read only bytes already
// written; a run of one byte is stored a word at a time.
[[gnu::always_inline]] inline void CopyOverlapping(std::uint8_t* ATarget, unsigned ADistance,
                                                   unsigned ALength) {
    const std::uint8_t* source = ATarget - ADistance;
    if (ADistance >= 8) {
        unsigned i = 0;
        for (; i + 8 <= ALength; i += 8) {
            StoreUnaligned(ATarget + i, LoadUnaligned<std::uint64_t>(source + i));
        }
        if (i < ALength) {
            StoreUnaligned(ATarget + ALength - 8,
                           LoadUnaligned<std::uint64_t>(source + ALength - 8));
        }
    } else if (ADistance == 1 && ALength >= 8) {
        const std::uint64_t run = std::uint64_t{*source} * 0x0101010101010101ull;
        for (unsigned i = 0; i + 8 <= ALength; i += 8) {
            StoreUnaligned(ATarget + i, run);
        }
        StoreUnaligned(ATarget + ALength - 8, run);
    } else {
        for (unsigned i = 0; i < ALength; ++i) {
            ATarget[i] = source[i];
        }
    }
}

// Appends ALength bytes from ADistance back at APosition of the ring. The caller has checked
// that they fit and that the distance reaches only written bytes.
[[gnu::always_inline]] inline void CopyMatch(std::uint8_t* AWindow, unsigned APosition,
                                             unsigned ADistance, unsigned ALength) {
    const unsigned from = (APosition - ADistance) & WindowMask;
    if (APosition + ALength <= TztOutputWindow::WindowSize &&
        from + ALength <= TztOutputWindow::WindowSize) {
        std::uint8_t* target = AWindow + APosition;
        if (from < APosition) {
            if (ADistance >= ALength) {
                CopyDisjoint(target, AWindow + from, ALength);
            } else {
                CopyOverlapping(target, ADistance, ALength);
            }
        } else {
            // The source lies ahead in the ring (a distance close to 32 KiB): every byte it
            // reads is older than the match, so a plain move is right.
            std::memmove(target, AWindow + from, ALength);
        }
        return;
    }
    for (unsigned i = 0; i < ALength; ++i) {
        AWindow[(APosition + i) & WindowMask] = AWindow[(from + i) & WindowMask];
    }
}

// The bit reader of TztInflater::DecodeFast. The wide account: Bits from the current bit on,
// Valid of them counted, Next the first byte not yet in them; bits above the valid ones are
// input bits too, or zero. Count is the bit count of the two-byte account.
struct TFastBits {
    std::uint64_t Bits;
    unsigned Valid;
    unsigned Count;
    const std::uint8_t* Next;

    // Tops the wide buffer up to at least 56 valid bits with whole bytes.
    [[gnu::always_inline]] void Refill() {
        Bits |= Load64LittleEndian(Next) << Valid;
        Next += (63 - Valid) >> 3;
        Valid |= 56;
    }
    // A read of ABits bits in the two-byte account: two more bytes when fewer are there. Done
    // in arithmetic, as the outcome follows the data and would defeat branch prediction.
    [[gnu::always_inline]] void Look(unsigned ABits) {
        Count += static_cast<unsigned>(Count < ABits) << 4;
    }
    [[gnu::always_inline]] void Consume(unsigned ABits) {
        Bits >>= ABits;
        Valid -= ABits;
        Count -= ABits;
    }
    // The entry of the next code of AEntries, consumed, read as GetSymbol reads it; at most 15
    // bits.
    [[gnu::always_inline]] std::uint32_t Decode(const std::uint32_t* AEntries) {
        Look(PrimaryBits);
        std::uint32_t entry = AEntries[Bits & PrimaryMask];
        if ((entry & EntryLink) != 0) {
            Look(entry & 15);
            entry = AEntries[(entry >> 16) +
                             ((Bits >> PrimaryBits) & ((1u << ((entry >> 12) & 15)) - 1))];
        }
        // Bits 4-5 of an entry are clear, so the shift can take the entry itself as its count
        // (the machine shift looks at six bits only): no masking step on the chain of lookups.
        Bits >>= entry & 63;
        Valid -= entry & 15;
        Count -= entry & 15;
        return entry;
    }
    // Extra bits, at most 13; a count of 0 reads nothing, in both accounts.
    [[gnu::always_inline]] unsigned Extra(unsigned ABits) {
        Look(ABits);
        const unsigned value = static_cast<unsigned>(Bits & ((1u << ABits) - 1));
        Consume(ABits);
        return value;
    }
};

}  // namespace

// Canonical codes (RFC 1951 section 3.2.2) are assigned by length and stored bit-reversed, as
// input bits arrive least significant first. Codes up to 9 bits fill every primary entry
// whose low bits they are; a longer code's first 9 bits select a sub-table sized for the
// longest code under that prefix. Sub-tables follow the primary part, longest codes first.
// Entries no code reaches stay InvalidSymbol with the length of their table, so they ask for
// more input until that many bits are there and are rejected then.
TztInflaterHuffmanTree::TztInflaterHuffmanTree(std::span<const std::uint8_t> ACodeLengths) {
    if (ACodeLengths.size() > MaxTreeSymbols) {
        RaiseZLibError(zeArgumentOutOfRange);
    }
    std::array<int, MaxCodeLength + 1> lengthCount{};
    for (const std::uint8_t length : ACodeLengths) {
        if (length > MaxCodeLength) {
            RaiseZLibError(zeUnknownError);
        }
        ++lengthCount[length];
    }
    lengthCount[0] = 0;
    int left = 1;
    int codes = 0;
    for (int length = 1; length <= MaxCodeLength; ++length) {
        left = left * 2 - lengthCount[length];
        if (left < 0) {
            RaiseZLibError(zeUnknownError);  // over-subscribed
        }
        codes += lengthCount[length];
    }
    // An incomplete set is a prefix code only in the degenerate cases RFC 1951 allows: no code
    // at all, or a single one (a block with one distance code).
    if (left > 0 && codes > 1) {
        RaiseZLibError(zeUnknownError);
    }

    std::array<int, MaxCodeLength + 1> nextCode{};
    int code = 0;
    for (int length = 1; length <= MaxCodeLength; ++length) {
        code = (code + lengthCount[length - 1]) << 1;
        nextCode[length] = code;
    }
    std::array<std::uint16_t, MaxTreeSymbols> reversed{};
    std::array<std::uint8_t, PrimarySize> longest{};
    std::array<std::uint16_t, MaxTreeSymbols> longPrefixes{};
    std::size_t longPrefixCount = 0;
    for (std::size_t symbol = 0; symbol < ACodeLengths.size(); ++symbol) {
        const int length = ACodeLengths[symbol];
        if (length == 0) {
            continue;
        }
        const int value = nextCode[length]++;
        reversed[symbol] = static_cast<std::uint16_t>(
            TztHuffman::BitReverse(static_cast<std::uint16_t>(value)) >> (16 - length));
        if (length > PrimaryBits) {
            const int prefix = reversed[symbol] & PrimaryMask;
            if (longest[prefix] == 0) {
                longPrefixes[longPrefixCount++] = static_cast<std::uint16_t>(prefix);
            }
            longest[prefix] = std::max(longest[prefix], static_cast<std::uint8_t>(length));
        }
    }

    std::size_t size = PrimarySize;
    for (std::size_t i = 0; i < longPrefixCount; ++i) {
        size += std::size_t{1} << (longest[longPrefixes[i]] - PrimaryBits);
    }
    FTable.assign(size, MakeEntry(InvalidSymbol, PrimaryBits));
    std::array<std::uint16_t, PrimarySize> subTableStart{};
    int start = PrimarySize;
    for (int length = MaxCodeLength; length > PrimaryBits && longPrefixCount > 0; --length) {
        for (std::size_t i = 0; i < longPrefixCount; ++i) {
            const int prefix = longPrefixes[i];
            if (longest[prefix] != length) {
                continue;
            }
            subTableStart[prefix] = static_cast<std::uint16_t>(start);
            FTable[prefix] = static_cast<std::int16_t>(-(start * 16) + length);
            const int end = start + (1 << (length - PrimaryBits));
            std::fill(FTable.begin() + start, FTable.begin() + end,
                      MakeEntry(InvalidSymbol, length));
            start = end;
        }
    }

    for (std::size_t symbol = 0; symbol < ACodeLengths.size(); ++symbol) {
        const int length = ACodeLengths[symbol];
        if (length == 0) {
            continue;
        }
        const std::int16_t entry = MakeEntry(static_cast<int>(symbol), length);
        if (length <= PrimaryBits) {
            for (int i = reversed[symbol]; i < PrimarySize; i += 1 << length) {
                FTable[static_cast<std::size_t>(i)] = entry;
            }
        } else {
            const int prefix = reversed[symbol] & PrimaryMask;
            const int subTableSize = 1 << (longest[prefix] - PrimaryBits);
            const int subTable = subTableStart[prefix];
            for (int i = reversed[symbol] >> PrimaryBits; i < subTableSize;
                 i += 1 << (length - PrimaryBits)) {
                FTable[static_cast<std::size_t>(subTable + i)] = entry;
            }
        }
    }
}

int TztInflaterHuffmanTree::GetSymbol(TztInflateBuffer& AInput) const {
    int lookahead = AInput.LookBits(PrimaryBits);
    if (lookahead >= 0) {
        int entry = FTable[lookahead];
        if (entry >= 0) {
            AInput.SkipBits(entry & 15);
            return entry >> 4;
        }
        const int subTable = -(entry >> 4);
        const int length = entry & 15;
        lookahead = AInput.LookBits(length);
        if (lookahead >= 0) {
            entry = FTable[subTable + (lookahead >> PrimaryBits)];
            AInput.SkipBits(entry & 15);
            return entry >> 4;
        }
        const int available = AInput.BitCount();
        lookahead = AInput.LookBits(available);
        entry = FTable[subTable + (lookahead >> PrimaryBits)];
        if ((entry & 15) <= available) {
            AInput.SkipBits(entry & 15);
            return entry >> 4;
        }
        return -1;
    }
    const int available = AInput.BitCount();
    lookahead = AInput.LookBits(available);
    const int entry = FTable[lookahead];
    if (entry >= 0 && (entry & 15) <= available) {
        AInput.SkipBits(entry & 15);
        return entry >> 4;
    }
    return -1;
}

void TztOutputWindow::WriteByte(std::uint8_t AValue) {
    if (FFilled == WindowSize) {
        RaiseZLibError(zeWindowIsFull);
    }
    FWindow[static_cast<std::size_t>(FWritePosition)] = AValue;
    FWritePosition = (FWritePosition + 1) & static_cast<int>(WindowMask);
    ++FFilled;
    FHistory = std::min(FHistory + 1, WindowSize);
}

void TztOutputWindow::Repeat(int ALength, int ADistance) {
    if (ALength < 0) {
        RaiseZLibError(zeArgumentOutOfRange);
    }
    if (ALength > WindowSize - FFilled) {
        RaiseZLibError(zeWindowIsFull);
    }
    // RFC 1951 forbids a distance before the start of the data; the window holds nothing
    // there to copy.
    if (ADistance < 1 || ADistance > FHistory) {
        RaiseZLibError(zeIllegalRepDistCode);
    }
    CopyMatch(FWindow.data(), static_cast<unsigned>(FWritePosition),
              static_cast<unsigned>(ADistance), static_cast<unsigned>(ALength));
    FWritePosition = (FWritePosition + ALength) & static_cast<int>(WindowMask);
    FFilled += ALength;
    FHistory = std::min(FHistory + ALength, WindowSize);
}

int TztOutputWindow::CopyStored(TztInflateBuffer& AInput, int ALength) {
    const int length = std::min({ALength, WindowSize - FFilled, AInput.BytesAvailable()});
    if (length <= 0) {
        return 0;
    }
    const int tail = WindowSize - FWritePosition;
    int copied;
    if (length > tail) {
        copied = AInput.CopyInputBytes(FWindow.data(), FWritePosition, tail);
        if (copied == tail) {
            copied += AInput.CopyInputBytes(FWindow.data(), 0, length - tail);
        }
    } else {
        copied = AInput.CopyInputBytes(FWindow.data(), FWritePosition, length);
    }
    FWritePosition = (FWritePosition + copied) & static_cast<int>(WindowMask);
    FFilled += copied;
    FHistory = std::min(FHistory + copied, WindowSize);
    return copied;
}

int TztOutputWindow::CopyOutput(std::uint8_t* ABuffer, int AOffset, int ALength) {
    if (ALength < 0) {
        RaiseZLibError(zeInvalidOperation);
    }
    const int length = std::min(ALength, FFilled);
    if (length == 0) {
        return 0;
    }
    const int start = (FWritePosition - FFilled) & static_cast<int>(WindowMask);
    const int first = std::min(length, WindowSize - start);
    std::memcpy(ABuffer + AOffset, FWindow.data() + start, static_cast<std::size_t>(first));
    if (first < length) {
        std::memcpy(ABuffer + AOffset + first, FWindow.data(),
                    static_cast<std::size_t>(length - first));
    }
    FFilled -= length;
    return length;
}

void TztOutputWindow::SetState(const TztOutputWindowState& AState) {
    FWritePosition = AState.WritePosition;
    FFilled = AState.Filled;
    FHistory = AState.History;
}

TztInflaterHeader::TztInflaterHeader() = default;
TztInflaterHeader::~TztInflaterHeader() = default;

bool TztInflaterHeader::Decode(TztInflateBuffer& AInput) {
    for (;;) {
        switch (FState) {
            case hsLiteralCount: {
                const int value = AInput.LookBits(5);
                if (value < 0) {
                    return false;
                }
                AInput.SkipBits(5);
                FLiteralCount = value + 257;
                FState = hsDistanceCount;
                [[fallthrough]];
            }
            case hsDistanceCount: {
                const int value = AInput.LookBits(5);
                if (value < 0) {
                    return false;
                }
                AInput.SkipBits(5);
                FDistanceCount = value + 1;
                FTotalCount = FLiteralCount + FDistanceCount;
                FLengths.assign(static_cast<std::size_t>(FTotalCount), 0);
                FState = hsCodeLengthCount;
                [[fallthrough]];
            }
            case hsCodeLengthCount: {
                const int value = AInput.LookBits(4);
                if (value < 0) {
                    return false;
                }
                AInput.SkipBits(4);
                FCodeLengthCount = value + 4;
                FCodeLengthLengths.fill(0);
                FFill = 0;
                FState = hsCodeLengthLengths;
                [[fallthrough]];
            }
            case hsCodeLengthLengths: {
                while (FFill < FCodeLengthCount) {
                    const int value = AInput.LookBits(3);
                    if (value < 0) {
                        return false;
                    }
                    AInput.SkipBits(3);
                    FCodeLengthLengths[CodeLengthOrder[static_cast<std::size_t>(FFill)]] =
                        static_cast<std::uint8_t>(value);
                    ++FFill;
                }
                FCodeLengthTree = std::make_unique<TztInflaterHuffmanTree>(FCodeLengthLengths);
                FFill = 0;
                FState = hsLengths;
                [[fallthrough]];
            }
            case hsLengths: {
                int symbol;
                while (((symbol = FCodeLengthTree->GetSymbol(AInput)) & ~15) == 0) {
                    FLastLength = static_cast<std::uint8_t>(symbol);
                    FLengths[static_cast<std::size_t>(FFill++)] = FLastLength;
                    if (FFill == FTotalCount) {
                        FState = hsComplete;
                        return true;
                    }
                }
                if (symbol < 0) {
                    return false;
                }
                if (symbol > 18) {
                    RaiseZLibError(zeUnknownError);
                }
                if (symbol >= 17) {
                    FLastLength = 0;
                } else if (FFill == 0) {
                    RaiseZLibError(zeUnknownError);  // nothing to repeat yet
                }
                FRepeatKind = symbol - 16;
                FState = hsRepeat;
                [[fallthrough]];
            }
            case hsRepeat: {
                const int bits = RepeatBits[static_cast<std::size_t>(FRepeatKind)];
                const int value = AInput.LookBits(bits);
                if (value < 0) {
                    return false;
                }
                AInput.SkipBits(bits);
                const int count = value + RepeatMinimum[static_cast<std::size_t>(FRepeatKind)];
                if (FFill + count > FTotalCount) {
                    RaiseZLibError(zeUnknownError);
                }
                std::fill_n(FLengths.begin() + FFill, count, FLastLength);
                FFill += count;
                if (FFill == FTotalCount) {
                    FState = hsComplete;
                    return true;
                }
                FState = hsLengths;
                break;
            }
            case hsComplete:
                return true;
        }
    }
}

std::span<const std::uint8_t> TztInflaterHeader::LiteralLengthLengths() const {
    return std::span<const std::uint8_t>(FLengths).first(static_cast<std::size_t>(FLiteralCount));
}

std::span<const std::uint8_t> TztInflaterHeader::DistanceLengths() const {
    return std::span<const std::uint8_t>(FLengths).subspan(static_cast<std::size_t>(FLiteralCount));
}

TztInflater::TztInflater(bool ANoHeader)
    : FMode(ANoHeader ? imBlocks : imHeader), FNoHeader(ANoHeader) {}

TztInflater::~TztInflater() = default;

void TztInflater::FeedInput(const std::uint8_t* ABuffer, int AOffset, int ACount) {
    FInput.FeedInput(ABuffer, AOffset, ACount);
    FTotalIn += ACount;
}

int TztInflater::Inflate(std::uint8_t* ABuffer, int AOffset, int ACount) {
    if (ACount < 0 || AOffset < 0) {
        RaiseZLibError(zeArgumentOutOfRange);
    }
    if (ACount == 0) {
        if (!IsFinished()) {
            static_cast<void>(Decode());
        }
        return 0;
    }
    int copied = 0;
    do {
        // While the trailer is read nothing is handed out, so NeedsInput() without
        // IsFinished() always means more output can come.
        if (FMode != imChecksum) {
            const int more = FWindow.CopyOutput(ABuffer, AOffset, ACount);
            if (more > 0) {
                FChecksum.Update(ABuffer + AOffset, more);
                AOffset += more;
                copied += more;
                FTotalOut += more;
                ACount -= more;
                if (ACount == 0) {
                    return copied;
                }
            }
        }
    } while (Decode() || (FWindow.Available() > 0 && FMode != imChecksum));
    return copied;
}

int TztInflater::TakeRemainingInput(std::uint8_t* ABuffer, int ACount) {
    if (!IsFinished() || ACount < 0) {
        RaiseZLibError(zeInvalidOperation);
    }
    FInput.AlignToByte();
    return FInput.CopyInputBytes(ABuffer, 0, ACount);
}

bool TztInflater::Decode() {
    switch (FMode) {
        case imHeader:
            return DecodeHeader();
        case imDictionary:
            return DecodeDictionary();
        case imChecksum:
            return DecodeChecksum();
        case imBlocks:
            return DecodeBlockHeader();
        case imStoredLength:
        case imStoredNotLength:
        case imStored:
            return DecodeStored();
        case imDynamicHeader:
            if (!FDynamicHeader->Decode(FInput)) {
                return false;
            }
            FOwnLiteralTree =
                std::make_unique<TztInflaterHuffmanTree>(FDynamicHeader->LiteralLengthLengths());
            FOwnDistanceTree =
                std::make_unique<TztInflaterHuffmanTree>(FDynamicHeader->DistanceLengths());
            FOwnLiteralEntries = MakeEntries(*FOwnLiteralTree, alLiteralLength);
            FOwnDistanceEntries = MakeEntries(*FOwnDistanceTree, alDistance);
            UseTrees(*FOwnLiteralTree, *FOwnDistanceTree, FOwnLiteralEntries.data(),
                     FOwnDistanceEntries.data());
            return DecodeHuffman();
        case imHuffman:
        case imHuffmanLengthBits:
        case imHuffmanDistance:
        case imHuffmanDistanceBits:
            return DecodeHuffman();
        case imFinished:
            return false;
    }
    RaiseZLibError(zeInflaterUnknownMode);
}

bool TztInflater::DecodeHeader() {
    int header = FInput.LookBits(16);
    if (header < 0) {
        return false;
    }
    FInput.SkipBits(16);
    // The bits arrive as FLG * 256 + CMF; the check is on CMF * 256 + FLG.
    header = ((header << 8) | (header >> 8)) & 0xFFFF;
    if (header % 31 != 0) {
        RaiseZLibError(zeHeaderChecksumIllegal);
    }
    if ((header & 0x0F00) != 0x0800) {
        RaiseZLibError(zeCompressionMethodUnknown);
    }
    if ((header & 0x0020) == 0) {
        FMode = imBlocks;
    } else {
        FMode = imDictionary;
        FNeededBits = 32;
    }
    return true;
}

// The dictionary id and the trailer are 32-bit numbers, most significant byte first, read a
// byte at a time as input comes; false while bytes are missing.
bool TztInflater::ReadBigEndianWord() {
    while (FNeededBits > 0) {
        const int value = FInput.LookBits(8);
        if (value < 0) {
            return false;
        }
        FInput.SkipBits(8);
        FReadChecksum = (FReadChecksum << 8) | static_cast<std::uint32_t>(value);
        FNeededBits -= 8;
    }
    return true;
}

bool TztInflater::DecodeDictionary() {
    static_cast<void>(ReadBigEndianWord());  // all four bytes or not, the step ends here
    return false;
}

bool TztInflater::DecodeBlockHeader() {
    if (FLastBlock) {
        if (FNoHeader) {
            FMode = imFinished;
            return false;
        }
        // The trailer is the checksum of every byte, so it is checked only once all of them
        // have been handed out.
        if (FWindow.Available() > 0) {
            return false;
        }
        FInput.AlignToByte();
        FNeededBits = 32;
        FMode = imChecksum;
        return true;
    }
    const int type = FInput.LookBits(3);
    if (type < 0) {
        return false;
    }
    FInput.SkipBits(3);
    if ((type & 1) != 0) {
        FLastBlock = true;
    }
    switch (type >> 1) {
        case 0:
            FInput.AlignToByte();
            FMode = imStoredLength;
            break;
        case 1:
            UseTrees(FixedLiteralTree(), FixedDistanceTree(), FixedLiteralEntries().data(),
                     FixedDistanceEntries().data());
            break;
        case 2:
            FDynamicHeader = std::make_unique<TztInflaterHeader>();
            FMode = imDynamicHeader;
            break;
        default:
            RaiseZLibError(zeUnknownBlockType);
    }
    return true;
}

bool TztInflater::DecodeStored() {
    if (FMode == imStoredLength) {
        const int length = FInput.LookBits(16);
        if (length < 0) {
            return false;
        }
        FInput.SkipBits(16);
        FStoredLength = length;
        FMode = imStoredNotLength;
    }
    if (FMode == imStoredNotLength) {
        const int notLength = FInput.LookBits(16);
        if (notLength < 0) {
            return false;
        }
        FInput.SkipBits(16);
        if (notLength != (FStoredLength ^ 0xFFFF)) {
            RaiseZLibError(zeBrokenUncompressedBlock);
        }
        FMode = imStored;
    }
    FStoredLength -= FWindow.CopyStored(FInput, FStoredLength);
    if (FStoredLength == 0) {
        FMode = imBlocks;
        return true;
    }
    return !FInput.NeedsInput();
}

void TztInflater::UseTrees(const TztInflaterHuffmanTree& ALiteralTree,
                           const TztInflaterHuffmanTree& ADistanceTree,
                           const std::uint32_t* ALiteralEntries,
                           const std::uint32_t* ADistanceEntries) {
    FLiteralTree = &ALiteralTree;
    FDistanceTree = &ADistanceTree;
    FLiteralEntries = ALiteralEntries;
    FDistanceEntries = ADistanceEntries;
    FMode = imHuffman;
}

void TztInflater::EndBlock() {
    FLiteralTree = nullptr;
    FDistanceTree = nullptr;
    FLiteralEntries = nullptr;
    FDistanceEntries = nullptr;
    FMode = imBlocks;
}

bool TztInflater::DecodeHuffman() {
    int free = FWindow.FreeSpace();
    while (free >= MaxMatch) {
        switch (FMode) {
            case imHuffman: {
                if (FInput.State().End - FInput.State().Position >= FastInputMargin) {
                    free = DecodeFast(free);
                    if (FMode != imHuffman || free < MaxMatch) {
                        return true;
                    }
                }
                int symbol;
                while (((symbol = FLiteralTree->GetSymbol(FInput)) & ~0xFF) == 0) {
                    FWindow.WriteByte(static_cast<std::uint8_t>(symbol));
                    if (--free < MaxMatch) {
                        return true;
                    }
                }
                if (symbol < 0) {
                    return false;
                }
                if (symbol == EndOfBlock) {
                    EndBlock();
                    return true;
                }
                if (symbol > LastLengthSymbol) {
                    RaiseZLibError(zeIllegalRepLengthCode);
                }
                FRepeatLength = LengthBase[static_cast<std::size_t>(symbol - 257)];
                FNeededBits = LengthExtra[static_cast<std::size_t>(symbol - 257)];
                FMode = imHuffmanLengthBits;
                [[fallthrough]];
            }
            case imHuffmanLengthBits:
                if (FNeededBits > 0) {
                    const int extra = FInput.LookBits(FNeededBits);
                    if (extra < 0) {
                        return false;
                    }
                    FInput.SkipBits(FNeededBits);
                    FRepeatLength += extra;
                }
                FMode = imHuffmanDistance;
                [[fallthrough]];
            case imHuffmanDistance: {
                const int symbol = FDistanceTree->GetSymbol(FInput);
                if (symbol < 0) {
                    return false;
                }
                if (symbol > LastDistanceSymbol) {
                    RaiseZLibError(zeIllegalRepDistCode);
                }
                FRepeatDistance = DistanceBase[static_cast<std::size_t>(symbol)];
                FNeededBits = DistanceExtra[static_cast<std::size_t>(symbol)];
                FMode = imHuffmanDistanceBits;
                [[fallthrough]];
            }
            case imHuffmanDistanceBits:
                if (FNeededBits > 0) {
                    const int extra = FInput.LookBits(FNeededBits);
                    if (extra < 0) {
                        return false;
                    }
                    FInput.SkipBits(FNeededBits);
                    FRepeatDistance += extra;
                }
                FWindow.Repeat(FRepeatLength, FRepeatDistance);
                free -= FRepeatLength;
                FMode = imHuffman;
                break;
            default:
                RaiseZLibError(zeInflaterUnknownMode);
        }
    }
    return true;
}

// The literal/length loop of DecodeHuffman for the common case: whole symbols (a literal, or a
// length with its distance and copy) while the window has room for the longest match and the
// range holds more input than one round of the loop can take, so neither side needs a check
// per read.
//
// Two accounts of the input run side by side. The bits themselves come from a wide buffer that
// takes up to eight bytes at a time, so the chain from one table lookup to the next is only
// the lookup and a shift. The bit count of the step-by-step decoder, which takes two bytes
// whenever fewer bits are buffered than the next read needs (LookBits), is counted along read
// by read; with the bits consumed it gives that decoder's input position, so what is handed
// back is exactly what the careful path would leave.
int TztInflater::DecodeFast(int AFree) {
    const TztInflateBufferState input = FInput.State();
    if (input.BitCount > 32) {
        return AFree;  // bits piled up by odd one-byte ranges: the careful path takes them
    }
    const TztOutputWindowState output = FWindow.State();
    const std::uint32_t* const literals = FLiteralEntries;
    const std::uint32_t* const distances = FDistanceEntries;
    TFastBits in{input.Bits, static_cast<unsigned>(input.BitCount),
                 static_cast<unsigned>(input.BitCount), input.Input + input.Position};
    const std::uint8_t* const last = input.Input + input.End - FastInputMargin;
    std::uint8_t* const window = output.Window;
    unsigned writePosition = static_cast<unsigned>(output.WritePosition);
    int free = AFree;
    // Bytes a distance may reach: the history before this call plus what it has written.
    const int reachBase = output.History + AFree;
    TztZLibErrorCode error = zeUnknownError;
    bool endOfBlock = false;

    while (in.Next <= last && free >= MaxMatch) {
        in.Refill();
        std::uint32_t entry = in.Decode(literals);
        // Up to three literals fit the 56 bits of one refill.
        for (int literal = 1; (entry & EntryLiteral) != 0; ++literal) {
            window[writePosition] = static_cast<std::uint8_t>(entry >> 16);
            writePosition = (writePosition + 1) & WindowMask;
            if (--free < MaxMatch || literal == 3) {
                break;
            }
            entry = in.Decode(literals);
        }
        if ((entry & EntryLiteral) != 0) {
            continue;
        }
        if ((entry & (EntryEndOfBlock | EntryInvalid)) != 0) {
            endOfBlock = (entry & EntryEndOfBlock) != 0;
            error = endOfBlock ? zeUnknownError : zeIllegalRepLengthCode;
            break;
        }
        // Length extra bits, distance code and its extra bits: up to 33 bits.
        in.Refill();
        const unsigned length = (entry >> 16) + in.Extra((entry >> 12) & 15);
        entry = in.Decode(distances);
        if ((entry & EntryInvalid) != 0) {
            error = zeIllegalRepDistCode;
            break;
        }
        const unsigned distance = (entry >> 16) + in.Extra((entry >> 12) & 15);
        if (static_cast<int>(distance) > reachBase - free) {
            error = zeIllegalRepDistCode;
            break;
        }
        CopyMatch(window, writePosition, distance, length);
        writePosition = (writePosition + length) & WindowMask;
        free -= static_cast<int>(length);
    }

    // Hand the two-byte account back. Its position follows from the bits consumed; its bits
    // are the valid wide bits and, when it holds more, the whole bytes up to that position.
    const std::int64_t consumed = (in.Next - input.Input) * 8 - in.Valid;
    const int position = static_cast<int>((consumed + in.Count) / 8);
    std::uint64_t kept = in.Bits & ((std::uint64_t{1} << in.Valid) - 1);
    for (const std::uint8_t* end = input.Input + position; in.Next < end; ++in.Next) {
        kept |= static_cast<std::uint64_t>(*in.Next) << in.Valid;
        in.Valid += 8;
    }
    kept &= (std::uint64_t{1} << in.Count) - 1;
    FInput.SetState({input.Input, position, input.End, kept, static_cast<int>(in.Count)});
    FWindow.SetState({window, static_cast<int>(writePosition), TztOutputWindow::WindowSize - free,
                      std::min(reachBase - free, TztOutputWindow::WindowSize)});
    if (endOfBlock) {
        EndBlock();
    } else if (error != zeUnknownError) {
        RaiseZLibError(error);
    }
    return free;
}

bool TztInflater::DecodeChecksum() {
    if (!ReadBigEndianWord()) {
        return false;
    }
    if (FReadChecksum != FChecksum.Value()) {
        RaiseZLibError(zeAdlerChecksumMismatch);
    }
    FMode = imFinished;
    return false;
}
