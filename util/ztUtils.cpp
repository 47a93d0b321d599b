/*
 * Gathers independent helpers for memory blocks, words, searching, hex output, error texts and
 * message windows. The memory block routes obtaining and releasing through two virtual operations,
 * and its pointer and size change together. The word and text searches count positions from 1 so
 * that 0 can mean "not found", while the array and byte searches count from 0 and return -1. Apart
 * from the block object, the state kept here is the constant platform flags and the lock shared by
 * creating and destroying message windows.
 */
#include <ratewell/util/ztUtils.h>

#include <ratewell/platform/ztWinSock.h>
#include <ratewell/rtl/ztText.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

// While this constructor runs, virtual calls reach the base AllocateMemory. A descendant with its
// own memory operations therefore passes 0 here and calls Reallocate from its own constructor.
TztBinaryData::TztBinaryData(std::size_t ASize) {
    Reallocate(ASize);
}

// A descendant that overrides the memory operations gives its block back in its own
// destructor (ReleaseData): by the time this one runs, its overrides are gone.
TztBinaryData::~TztBinaryData() {
    if (FData != nullptr) {
        TztBinaryData::ReleaseMemory(FData);
    }
}

void TztBinaryData::Reallocate(std::size_t ASize) {
    // The old block goes first, so its contents are not carried over, and the object is left empty
    // if the allocation throws.
    ReleaseData();
    if (ASize > 0) {
        FData = AllocateMemory(ASize);
        FSize = ASize;
    }
}

void TztBinaryData::ReleaseData() {
    if (FData != nullptr) {
        ReleaseMemory(FData);
    }
    // Clearing both fields makes a second call harmless and keeps the destructor from releasing
    // the block again.
    FData = nullptr;
    FSize = 0;
}

std::u16string TztBinaryData::ToWideText() const {
    // An odd last byte is dropped: 5 bytes give 2 units, taken in the machine's byte order.
    std::u16string result(FSize / 2, u'\0');
    if (!result.empty()) {
        std::memcpy(result.data(), FData, result.size() * 2);
    }
    // Removes a single terminator; further zero units before it stay in the text.
    if (!result.empty() && result.back() == u'\0') {
        result.pop_back();
    }
    return result;
}

void TztBinaryData::ReleaseMemory(std::uint8_t* AData) {
    std::free(AData);
}

std::uint8_t* TztBinaryData::AllocateMemory(std::size_t ASize) {
    // calloc hands out the block zero-filled, and ReleaseMemory must match it with free.
    auto* data = static_cast<std::uint8_t*>(std::calloc(ASize, 1));
    if (data == nullptr) {
        throw std::bad_alloc();
    }
    return data;
}

int CountWords(std::string_view AText, const TztCharSet& ADelimiters) {
    int count = 0;
    bool inWord = false;
    for (const char c : AText) {
        const bool delimiter = ADelimiters.Contains(c);
        // A word is counted at its first character, so runs of delimiters add nothing: "a,,b" with
        // a comma as delimiter gives 2.
        if (!delimiter && !inWord) {
            ++count;
        }
        inWord = !delimiter;
    }
    return count;
}

// Skips delimiters, then a word, until word AN is reached: for "ab, cd" with comma and blank as
// delimiters, word 2 starts at index 4 and gives 5. An AN below 1 matches no word and gives 0.
std::size_t WordStart(int AN, std::string_view AText, const TztCharSet& ADelimiters) {
    std::size_t i = 0;
    for (int word = 1; i < AText.size(); ++word) {
        while (i < AText.size() && ADelimiters.Contains(AText[i])) {
            ++i;
        }
        // Trailing delimiters are not followed by a word; without this test a position past the
        // end could be returned.
        if (i == AText.size()) {
            break;
        }
        if (word == AN) {
            return i + 1;
        }
        while (i < AText.size() && !ADelimiters.Contains(AText[i])) {
            ++i;
        }
    }
    return 0;
}

std::string WordAt(int AN, std::string_view AText, const TztCharSet& ADelimiters) {
    const std::size_t start = WordStart(AN, AText, ADelimiters);
    if (start == 0) {
        return {};
    }
    // Back to an index from 0, as WordStart counts from 1.
    std::size_t end = start - 1;
    while (end < AText.size() && !ADelimiters.Contains(AText[end])) {
        ++end;
    }
    return std::string(AText.substr(start - 1, end - (start - 1)));
}

std::size_t FindText(std::string_view APattern, std::string_view AText, std::int64_t AStart) {
    // The sign is tested before the cast, which would turn a negative start into a huge unsigned
    // value.
    if (AStart <= 0 || APattern.empty() || static_cast<std::size_t>(AStart) > AText.size()) {
        return 0;
    }
    const std::size_t found = AText.find(APattern, static_cast<std::size_t>(AStart - 1));
    return found == std::string_view::npos ? 0 : found + 1;
}

std::size_t FindTextBackward(std::string_view APattern, std::string_view AText,
                             std::int64_t AStart) {
    if (APattern.empty() || APattern.size() > AText.size()) {
        return 0;
    }
    // The last position at which the pattern still fits: 5 characters of text and a pattern of 2
    // give 4. Later starts are reduced to it, so substr below stays inside the text. AStart limits
    // where a match begins, not where it ends.
    const auto lastFit = static_cast<std::int64_t>(AText.size() - APattern.size()) + 1;
    std::int64_t position = AStart < 0 ? lastFit : std::min(AStart, lastFit);
    for (; position >= 1; --position) {
        if (SameText(AText.substr(static_cast<std::size_t>(position - 1), APattern.size()),
                     APattern)) {
            return static_cast<std::size_t>(position);
        }
    }
    return 0;
}

int IndexOfTextInArray(std::string_view AText, const std::vector<std::string>& AArray) {
    for (std::size_t i = 0; i < AArray.size(); ++i) {
        if (SameText(AArray[i], AText)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string EnsureQuoted(std::string_view AText, char AOpen, char AClose) {
    if (AText.empty() || (AText.front() != AOpen && AText.back() != AClose)) {
        return AOpen + std::string(AText) + AClose;
    }
    return std::string(AText);
}

int ExpandYear(int AYear, int ACurrentYear) {
    if (AYear >= 100) {
        return AYear;
    }
    // With 2024 as the current year the century is 2000. If the window were 50, year 70 would
    // become 1970 and year 30 would become 2030.
    const int century = ACurrentYear / 100 * 100;
    return AYear > TwoDigitYearCenturyWindow() ? AYear + century - 100 : AYear + century;
}

int ExpandYear(int AYear) {
    return ExpandYear(AYear, DecodeDate(Now()).Year);
}

std::string BytesToHex(const TztByteArray& ABytes, std::string_view ASeparator) {
    return BytesToHex(ABytes.data(), ABytes.size(), ASeparator);
}

std::string BytesToHex(const std::uint8_t* AData, std::size_t ACount, std::string_view ASeparator) {
    constexpr char Digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(ACount * (2 + ASeparator.size()));
    for (std::size_t i = 0; i < ACount; ++i) {
        // The separator goes before each byte but the first, so 0A FF with ":" gives "0A:FF".
        if (i > 0) {
            result += ASeparator;
        }
        result += Digits[AData[i] >> 4];
        result += Digits[AData[i] & 15];
    }
    return result;
}

void WriteWordBigEndian(std::uint16_t AValue, std::uint8_t* ABuffer, std::size_t& AIndex) {
    // The caller provides room for two bytes: 0x1234 is stored as 12 34.
    ABuffer[AIndex] = static_cast<std::uint8_t>(AValue >> 8);
    ABuffer[AIndex + 1] = static_cast<std::uint8_t>(AValue & 0xFF);
    AIndex += 2;
}

std::int64_t FindBytes(std::string_view APattern, const std::uint8_t* ABuffer, std::int64_t AStart,
                       std::int64_t AEnd) {
    const auto length = static_cast<std::int64_t>(APattern.size());
    if (length == 0 || AStart < 0 || AEnd - 1 < AStart) {
        return -1;
    }
    // AEnd is exclusive. Searching "ab" in "abcab" from 1 gives 3 with AEnd 5, but -1 with AEnd 4,
    // as the match would reach past the end.
    for (std::int64_t i = AStart; i + length <= AEnd; ++i) {
        if (std::memcmp(ABuffer + i, APattern.data(), APattern.size()) == 0) {
            return i;
        }
    }
    return -1;
}

int LastSystemError() {
    // Read it right after the failed call, since later library calls may change errno.
    return errno;
}

std::string SystemErrorText(int ACode) {
    if (ACode >= 10000) {
        return Trim(ztplatform::WinSockErrorText(ACode));
    }
    // strerrorname_np knows exactly the codes the system has a text for.
    if (::strerrorname_np(ACode) == nullptr) {
        return {};
    }
    char buffer[256];
    // The GNU strerror_r may return a fixed string and leave the buffer untouched, so its result
    // is used rather than the buffer.
    return Trim(::strerror_r(ACode, buffer, sizeof buffer));
}

TztDateTime FileTimeToDateTime(std::chrono::system_clock::time_point AFileTime) {
    return LocalDateTime(AFileTime);
}

const TztPlatformFlags& PlatformFlags() {
    // Built on the first call and shared from then on; C++ makes this initialisation thread-safe.
    static const TztPlatformFlags Flags;
    return Flags;
}

namespace {

std::mutex MessageWindowLock;

}  // namespace

TztWindowHandle AllocateMessageWindow(TztWindowProc AProc) {
    // The guard frees the lock on every way out, also when creating the window throws.
    const std::lock_guard lock(MessageWindowLock);
    return winapi::CreateMessageWindow(std::move(AProc));
}

void ReleaseMessageWindow(TztWindowHandle AWindow) {
    const std::lock_guard lock(MessageWindowLock);
    winapi::DestroyMessageWindow(AWindow);
}
