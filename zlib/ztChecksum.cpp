#include <ratewell/zlib/ztChecksum.h>

#include <algorithm>
#include <array>

namespace {

constexpr std::uint32_t CrcPolynomial = 0xEDB88320u;
constexpr std::uint32_t AdlerBase = 65521u;
// The longest run of bytes whose sums cannot pass 32 bits before they are reduced.
constexpr int AdlerRun = 3800;

using TCrcTable = std::array<std::uint32_t, 256>;

// Entry n is n run through eight steps of the reflected polynomial: the table of RFC 1952.
constexpr TCrcTable MakeCrcTable() {
    TCrcTable table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) != 0 ? CrcPolynomial ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

// Eight tables for folding eight bytes per step: table k advances a byte's CRC by k more zero
// bytes. Table 0 is the byte table above, so the result is the byte-wise CRC.
constexpr std::array<TCrcTable, 8> MakeSliceTables() {
    std::array<TCrcTable, 8> tables{};
    tables[0] = MakeCrcTable();
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::size_t n = 0; n < 256; ++n) {
            const std::uint32_t previous = tables[k - 1][n];
            tables[k][n] = (previous >> 8) ^ tables[0][previous & 0xFFu];
        }
    }
    return tables;
}

constexpr std::array<TCrcTable, 8> CrcTables = MakeSliceTables();
constexpr const TCrcTable& CrcTable = CrcTables[0];

// Long buffers go as four lanes of CrcLaneSize bytes whose CRCs are formed side by side, so
// four independent chains of lookups overlap. The register (before the final inversion) is
// linear: the register after A then B is the register after A moved on by |B| zero bytes,
// XOR the register of B alone. Moving on by CrcLaneSize zero bytes is linear too, held as one
// table per register byte.
constexpr std::size_t CrcLanes = 4;
constexpr std::size_t CrcLaneSize = 1024;

constexpr std::array<TCrcTable, 4> MakeLaneShiftTables() {
    std::array<std::uint32_t, 32> images{};
    for (std::size_t bit = 0; bit < images.size(); ++bit) {
        std::uint32_t c = 1u << bit;
        for (std::size_t n = 0; n < CrcLaneSize; ++n) {
            c = CrcTables[0][c & 0xFFu] ^ (c >> 8);
        }
        images[bit] = c;
    }
    std::array<TCrcTable, 4> tables{};
    for (std::size_t byte = 0; byte < tables.size(); ++byte) {
        for (std::size_t n = 0; n < 256; ++n) {
            std::uint32_t value = 0;
            for (std::size_t k = 0; k < 8; ++k) {
                if (((n >> k) & 1u) != 0) {
                    value ^= images[byte * 8 + k];
                }
            }
            tables[byte][n] = value;
        }
    }
    return tables;
}

constexpr std::array<TCrcTable, 4> CrcLaneShift = MakeLaneShiftTables();

std::uint32_t LoadLittleEndian32(const std::uint8_t* AData) {
    return static_cast<std::uint32_t>(AData[0]) | static_cast<std::uint32_t>(AData[1]) << 8 |
           static_cast<std::uint32_t>(AData[2]) << 16 | static_cast<std::uint32_t>(AData[3]) << 24;
}

std::uint64_t LoadLittleEndian64(const std::uint8_t* AData) {
    return static_cast<std::uint64_t>(LoadLittleEndian32(AData)) |
           static_cast<std::uint64_t>(LoadLittleEndian32(AData + 4)) << 32;
}

// The register after eight more bytes.
std::uint32_t CrcSlice8(std::uint32_t ARegister, const std::uint8_t* AData) {
    const std::uint32_t low = LoadLittleEndian32(AData) ^ ARegister;
    const std::uint32_t high = LoadLittleEndian32(AData + 4);
    return CrcTables[7][low & 0xFFu] ^ CrcTables[6][(low >> 8) & 0xFFu] ^
           CrcTables[5][(low >> 16) & 0xFFu] ^ CrcTables[4][low >> 24] ^
           CrcTables[3][high & 0xFFu] ^ CrcTables[2][(high >> 8) & 0xFFu] ^
           CrcTables[1][(high >> 16) & 0xFFu] ^ CrcTables[0][high >> 24];
}

// The register moved on by CrcLaneSize zero bytes.
std::uint32_t CrcShiftLane(std::uint32_t ARegister) {
    return CrcLaneShift[0][ARegister & 0xFFu] ^ CrcLaneShift[1][(ARegister >> 8) & 0xFFu] ^
           CrcLaneShift[2][(ARegister >> 16) & 0xFFu] ^ CrcLaneShift[3][ARegister >> 24];
}

}  // namespace

void TztCrc32::Reset() {
    FValue = 0;
}

void TztCrc32::Update(std::uint8_t AByte) {
    const std::uint32_t c = ~FValue;
    FValue = ~(CrcTable[(c ^ AByte) & 0xFFu] ^ (c >> 8));
}

void TztCrc32::Update(const std::uint8_t* ABuffer, int ACount) {
    if (ACount <= 0) {
        return;
    }
    std::uint32_t c = ~FValue;
    const std::uint8_t* p = ABuffer;
    std::size_t count = static_cast<std::size_t>(ACount);
    while (count >= CrcLanes * CrcLaneSize) {
        // Four registers by name: as an array they would not stay in registers.
        std::uint32_t first = c;
        std::uint32_t second = 0;
        std::uint32_t third = 0;
        std::uint32_t fourth = 0;
        for (std::size_t i = 0; i < CrcLaneSize; i += 8) {
            first = CrcSlice8(first, p + i);
            second = CrcSlice8(second, p + CrcLaneSize + i);
            third = CrcSlice8(third, p + 2 * CrcLaneSize + i);
            fourth = CrcSlice8(fourth, p + 3 * CrcLaneSize + i);
        }
        c = CrcShiftLane(CrcShiftLane(CrcShiftLane(first) ^ second) ^ third) ^ fourth;
        p += CrcLanes * CrcLaneSize;
        count -= CrcLanes * CrcLaneSize;
    }
    for (; count >= 8; count -= 8) {
        c = CrcSlice8(c, p);
        p += 8;
    }
    for (; count > 0; --count) {
        c = CrcTable[(c ^ *p++) & 0xFFu] ^ (c >> 8);
    }
    FValue = ~c;
}

void TztAdler32::Reset() {
    FValue = 1;
}

void TztAdler32::Update(std::uint8_t AByte) {
    std::uint32_t a = FValue & 0xFFFFu;
    std::uint32_t b = FValue >> 16;
    a = (a + AByte) % AdlerBase;
    b = (b + a) % AdlerBase;
    FValue = a | b << 16;
}

// Eight bytes at a time: with the bytes in 16-bit lanes, one multiplication sums them and two
// more form the weighted sum sum((8 - i) * byte[i]) that B gains besides 8 * A, so a block adds
// to A and B exactly what eight single steps add.
void TztAdler32::Update(const std::uint8_t* ABuffer, int ACount) {
    constexpr std::uint64_t EvenBytes = 0x00FF00FF00FF00FFull;
    constexpr std::uint64_t LaneSum = 0x0001000100010001ull;
    constexpr std::uint64_t EvenWeights = 0x0008000600040002ull;  // bytes 0, 2, 4, 6
    constexpr std::uint64_t OddWeights = 0x0007000500030001ull;   // bytes 1, 3, 5, 7
    std::uint32_t a = FValue & 0xFFFFu;
    std::uint32_t b = FValue >> 16;
    const std::uint8_t* p = ABuffer;
    while (ACount > 0) {
        int run = std::min(ACount, AdlerRun);
        ACount -= run;
        for (; run >= 8; run -= 8) {
            const std::uint64_t word = LoadLittleEndian64(p);
            const std::uint64_t even = word & EvenBytes;
            const std::uint64_t odd = (word >> 8) & EvenBytes;
            const auto sum = static_cast<std::uint32_t>(((even + odd) * LaneSum) >> 48);
            const auto weighted = static_cast<std::uint32_t>((even * EvenWeights) >> 48) +
                                  static_cast<std::uint32_t>((odd * OddWeights) >> 48);
            b += 8 * a + weighted;
            a += sum;
            p += 8;
        }
        for (; run > 0; --run) {
            a += *p++;
            b += a;
        }
        a %= AdlerBase;
        b %= AdlerBase;
    }
    FValue = a | b << 16;
}
