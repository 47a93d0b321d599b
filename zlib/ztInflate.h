// ztInflate: the DEFLATE decoder (RFC 1951), raw or in the zlib format (RFC 1950): Huffman
// decoding tables, the 32 KiB history window, the dynamic block header and the inflater.
#pragma once

#include <ratewell/zlib/ztChecksum.h>
#include <ratewell/zlib/ztZLibBuffer.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

/// A two-level decoding table: 512 primary entries indexed by the next 9 input bits, and for
/// longer codes one sub-table per 9-bit prefix, indexed by the bits after it. An entry is
/// symbol * 16 + code length; a negative primary entry is -(sub-table start * 16) + the
/// sub-table's code length. Bit patterns no code uses decode as InvalidSymbol.
class TztInflaterHuffmanTree {
public:
    /// Stands for a bit pattern that no code of the set uses; every caller rejects it.
    static constexpr int InvalidSymbol = 2047;

    /// Builds the table from one code length (0-15, 0 = absent) per symbol, at most 320 symbols.
    /// Throws EztZLibError "Unknown error" (-110) for a length above 15 or a set of lengths that
    /// no prefix code has (over-subscribed, or incomplete with more than one code), "Argument
    /// out of range" (-106) for more symbols.
    explicit TztInflaterHuffmanTree(std::span<const std::uint8_t> ACodeLengths);

    /// The next symbol, consumed; -1 when the buffered input cannot tell it yet, and nothing is
    /// consumed then.
    [[nodiscard]] int GetSymbol(TztInflateBuffer& AInput) const;

    const std::int16_t* Table() const { return FTable.data(); }
    int TableSize() const { return static_cast<int>(FTable.size()); }

private:
    std::vector<std::int16_t> FTable;
};

/// What a decoding loop keeps in locals while it writes the window directly.
struct TztOutputWindowState {
    std::uint8_t* Window;
    int WritePosition;
    int Filled;
    int History;
};

/// The last 32 KiB of output, as a ring: decoded bytes wait here until they are taken out and
/// stay as history for back-references.
class TztOutputWindow {
public:
    static constexpr int WindowSize = 32768;

    TztOutputWindow() = default;
    TztOutputWindow(const TztOutputWindow&) = delete;
    TztOutputWindow& operator=(const TztOutputWindow&) = delete;

    /// Throws EztZLibError "Window is full" (-112) when no byte is free.
    void WriteByte(std::uint8_t AValue);
    /// Appends ALength bytes copied from ADistance bytes back. Throws EztZLibError "Window is
    /// full" (-112) when they do not fit, and "Illegal rep dist code" (-117) when ADistance
    /// reaches before the first byte ever written.
    void Repeat(int ALength, int ADistance);
    /// Moves up to ALength bytes from AInput (as many as fit and are there); returns the count.
    int CopyStored(TztInflateBuffer& AInput, int ALength);
    int FreeSpace() const { return WindowSize - FFilled; }
    /// Bytes written and not yet taken out.
    int Available() const { return FFilled; }
    /// Hands out the oldest min(ALength, Available()) waiting bytes at ABuffer[AOffset]; throws
    /// EztZLibError "Invalid operation" (-113) for a negative length.
    int CopyOutput(std::uint8_t* ABuffer, int AOffset, int ALength);

    TztOutputWindowState State() { return {FWindow.data(), FWritePosition, FFilled, FHistory}; }
    /// Takes back a state got from State() after writing the window directly.
    void SetState(const TztOutputWindowState& AState);

private:
    std::array<std::uint8_t, WindowSize> FWindow{};
    int FWritePosition = 0;
    int FFilled = 0;
    int FHistory = 0;  // bytes a back-reference may reach: all written so far, at most 32 KiB
};

/// Reads the header of a dynamic block (RFC 1951 section 3.2.7) as its bits arrive.
class TztInflaterHeader {
public:
    TztInflaterHeader();
    ~TztInflaterHeader();
    TztInflaterHeader(const TztInflaterHeader&) = delete;
    TztInflaterHeader& operator=(const TztInflaterHeader&) = delete;

    /// Reads on from where the last call stopped; true once the header is complete. Throws
    /// EztZLibError "Unknown error" (-110) for a broken header.
    [[nodiscard]] bool Decode(TztInflateBuffer& AInput);

    /// The literal/length code lengths (HLIT of them) of a complete header.
    std::span<const std::uint8_t> LiteralLengthLengths() const;
    /// The distance code lengths (HDIST of them) of a complete header.
    std::span<const std::uint8_t> DistanceLengths() const;

private:
    enum THeaderState : std::uint8_t {
        hsLiteralCount,
        hsDistanceCount,
        hsCodeLengthCount,
        hsCodeLengthLengths,
        hsLengths,
        hsRepeat,
        hsComplete
    };

    std::array<std::uint8_t, 19> FCodeLengthLengths{};
    std::vector<std::uint8_t> FLengths;
    std::unique_ptr<TztInflaterHuffmanTree> FCodeLengthTree;
    THeaderState FState = hsLiteralCount;
    int FLiteralCount = 0;
    int FDistanceCount = 0;
    int FCodeLengthCount = 0;
    int FTotalCount = 0;
    int FRepeatKind = 0;
    std::uint8_t FLastLength = 0;
    int FFill = 0;
};

/// Decompresses one DEFLATE stream, raw or zlib-wrapped, from input handed over in pieces.
class TztInflater {
public:
    /// ANoHeader: raw DEFLATE data; otherwise the zlib format with its header and Adler-32.
    explicit TztInflater(bool ANoHeader = false);
    ~TztInflater();
    TztInflater(const TztInflater&) = delete;
    TztInflater& operator=(const TztInflater&) = delete;

    /// Takes ABuffer[AOffset .. AOffset + ACount) as the next input; the caller keeps the bytes
    /// alive and unchanged until NeedsInput(). Throws as TztInflateBuffer::FeedInput.
    void FeedInput(const std::uint8_t* ABuffer, int AOffset, int ACount);
    /// Writes up to ACount decompressed bytes to ABuffer[AOffset]; returns the count, 0 when
    /// input is needed or the data has ended. A count of 0 runs one decoding step. Throws
    /// EztZLibError for corrupt data and "Argument out of range" (-106) for a negative count.
    int Inflate(std::uint8_t* ABuffer, int AOffset, int ACount);

    /// The input range is used up (bits may still wait in the bit buffer).
    bool NeedsInput() const { return FInput.NeedsInput(); }
    /// Unread input bytes plus whole bytes waiting in the bit buffer.
    int RemainingInput() const { return FInput.BytesAvailable(); }
    /// The data has ended and every decompressed byte has been handed out.
    bool IsFinished() const { return FMode == imFinished && FWindow.Available() == 0; }
    /// A zlib stream asks for a preset dictionary; none can be given, so it goes no further.
    bool NeedsDictionary() const { return FMode == imDictionary && FNeededBits == 0; }
    /// The preset-dictionary id once NeedsDictionary().
    std::uint32_t DictionaryId() const { return FReadChecksum; }
    std::int64_t TotalIn() const { return FTotalIn; }
    std::int64_t TotalOut() const { return FTotalOut; }
    /// Adler-32 of every byte handed out.
    std::uint32_t Adler() const { return FChecksum.Value(); }

    /// Once IsFinished(): moves the input that follows the compressed data (whole bytes still
    /// in the bit buffer, then the unread rest of the range) to ABuffer, at most ACount bytes;
    /// returns the count. Throws EztZLibError "Invalid operation" (-113) before the end.
    int TakeRemainingInput(std::uint8_t* ABuffer, int ACount);

private:
    // The decoder's states, in the order of the stream's parts.
    enum TztInflaterMode : std::uint8_t {
        imHeader,
        imDictionary,
        imBlocks,
        imStoredLength,
        imStoredNotLength,
        imStored,
        imDynamicHeader,
        imHuffman,
        imHuffmanLengthBits,
        imHuffmanDistance,
        imHuffmanDistanceBits,
        imChecksum,
        imFinished
    };

    [[nodiscard]] bool Decode();
    [[nodiscard]] bool DecodeHeader();
    [[nodiscard]] bool ReadBigEndianWord();
    [[nodiscard]] bool DecodeDictionary();
    [[nodiscard]] bool DecodeBlockHeader();
    [[nodiscard]] bool DecodeStored();
    [[nodiscard]] bool DecodeHuffman();
    [[nodiscard]] bool DecodeChecksum();
    int DecodeFast(int AFree);
    void UseTrees(const TztInflaterHuffmanTree& ALiteralTree,
                  const TztInflaterHuffmanTree& ADistanceTree, const std::uint32_t* ALiteralEntries,
                  const std::uint32_t* ADistanceEntries);
    void EndBlock();

    TztInflaterMode FMode;
    std::uint32_t FReadChecksum = 0;
    int FNeededBits = 0;
    int FRepeatLength = 0;
    int FRepeatDistance = 0;
    int FStoredLength = 0;
    bool FLastBlock = false;
    std::int64_t FTotalOut = 0;
    std::int64_t FTotalIn = 0;
    bool FNoHeader;
    TztInflateBuffer FInput;
    TztOutputWindow FWindow;
    TztAdler32 FChecksum;
    std::unique_ptr<TztInflaterHeader> FDynamicHeader;
    const TztInflaterHuffmanTree* FLiteralTree = nullptr;
    const TztInflaterHuffmanTree* FDistanceTree = nullptr;
    std::unique_ptr<TztInflaterHuffmanTree> FOwnLiteralTree;
    std::unique_ptr<TztInflaterHuffmanTree> FOwnDistanceTree;
    // The trees in use widened for the decoding loop (literal, base and extra bits resolved),
    // and those of the own trees.
    const std::uint32_t* FLiteralEntries = nullptr;
    const std::uint32_t* FDistanceEntries = nullptr;
    std::vector<std::uint32_t> FOwnLiteralEntries;
    std::vector<std::uint32_t> FOwnDistanceEntries;
};
