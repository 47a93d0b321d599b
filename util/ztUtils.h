// ztUtils: the small shared pieces of the pack: array and progress-event types, the memory
// block object, word, search, hex and byte-order routines, system error texts, date utilities
// and the platform flags.
#pragma once

#include <ratewell/platform/ztMessageQueue.h>
#include <ratewell/rtl/ztDateTime.h>
#include <ratewell/util/ztByteArray.h>
#include <ratewell/util/ztWUtils.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TztObject;

using TztIntArray = std::vector<std::int32_t>;
using TztShortArray = std::vector<std::int16_t>;

/// Progress of a transfer or conversion: bytes processed so far and the total (0 when the
/// total is not known).
using TztProgressEvent =
    std::function<void(TztObject* ASender, std::int64_t ABytesProceed, std::int64_t ATotalBytes)>;

inline constexpr const char* MonthAbbreviations[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/// A memory block owned by the object. Descendants may obtain and give back blocks their own
/// way by overriding the two memory operations.
class TztBinaryData {
public:
    explicit TztBinaryData(std::size_t ASize = 0);
    virtual ~TztBinaryData();
    TztBinaryData(const TztBinaryData&) = delete;
    TztBinaryData& operator=(const TztBinaryData&) = delete;

    std::uint8_t* Data() const { return FData; }
    std::size_t Size() const { return FSize; }
    /// Gives the block back and obtains one of ASize bytes (none for 0).
    void Reallocate(std::size_t ASize);
    void ReleaseData();
    /// The block read as 16-bit units, without a trailing unit 0.
    std::u16string ToWideText() const;

protected:
    virtual void ReleaseMemory(std::uint8_t* AData);
    virtual std::uint8_t* AllocateMemory(std::size_t ASize);

private:
    std::uint8_t* FData = nullptr;
    std::size_t FSize = 0;
};

// Words are maximal runs of characters outside ADelimiters; positions count from 1.
int CountWords(std::string_view AText, const TztCharSet& ADelimiters);
/// The position of the n-th word, or 0 when there is none.
std::size_t WordStart(int AN, std::string_view AText, const TztCharSet& ADelimiters);
std::string WordAt(int AN, std::string_view AText, const TztCharSet& ADelimiters);

/// Case-sensitive search from AStart (counted from 1): the position of APattern, or 0 (also
/// for an empty pattern or a start of 0 or less).
std::size_t FindText(std::string_view APattern, std::string_view AText, std::int64_t AStart = 1);
/// Case-insensitive search backward from AStart (-1: from the end); the position or 0.
std::size_t FindTextBackward(std::string_view APattern, std::string_view AText,
                             std::int64_t AStart = -1);
/// The index of AText in AArray ignoring case, or -1.
int IndexOfTextInArray(std::string_view AText, const std::vector<std::string>& AArray);
/// AText between AOpen and AClose when it is empty or neither starts with AOpen nor ends with
/// AClose; else AText unchanged.
std::string EnsureQuoted(std::string_view AText, char AOpen = '"', char AClose = '"');
/// A two-digit year placed in a century by the century window, seen from ACurrentYear.
int ExpandYear(int AYear, int ACurrentYear);
/// The same, seen from today.
int ExpandYear(int AYear);

/// Two upper-case hexadecimal digits per byte, ASeparator between bytes.
std::string BytesToHex(const TztByteArray& ABytes, std::string_view ASeparator = {});
std::string BytesToHex(const std::uint8_t* AData, std::size_t ACount,
                       std::string_view ASeparator = {});
/// Stores AValue high byte first at ABuffer[AIndex] and advances AIndex by 2.
void WriteWordBigEndian(std::uint16_t AValue, std::uint8_t* ABuffer, std::size_t& AIndex);
/// The smallest index from AStart at which APattern lies wholly below AEnd, or -1. APattern
/// must not be empty.
std::int64_t FindBytes(std::string_view APattern, const std::uint8_t* ABuffer, std::int64_t AStart,
                       std::int64_t AEnd);

/// The calling thread's last system error code (errno).
int LastSystemError();
/// The system's text for an errno value or a WinSock number (10000 and up), trimmed; empty
/// when the system has none.
std::string SystemErrorText(int ACode);
/// A point in time as local date-time; 0 when the local conversion fails.
TztDateTime FileTimeToDateTime(std::chrono::system_clock::time_point AFileTime);

/// The operating-system family and version flags read by the security code. This system
/// reports itself as the current member of the NT family: the version flags are set and the
/// flags for versions the pack was not written for are clear.
struct TztPlatformFlags {
    bool IsNT = true;
    bool IsNT6 = true;
    bool IsNT61 = true;
    bool IsNT62 = true;
    bool IsNT63 = false;
    bool IsNT10 = false;
    bool IsNT11 = false;
};

const TztPlatformFlags& PlatformFlags();

/// Creates a hidden window of the calling thread whose messages go to AProc; creation and
/// destruction are serialised by one process-wide lock.
TztWindowHandle AllocateMessageWindow(TztWindowProc AProc);
void ReleaseMessageWindow(TztWindowHandle AWindow);
