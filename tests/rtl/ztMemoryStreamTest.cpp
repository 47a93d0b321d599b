/*
 * Checks a stream held in memory, whose one position serves both reads and writes. The tests move
 * that position before, inside and past the stored bytes and compare the content that results.
 */
#include <ratewell/rtl/ztMemoryStream.h>

#include <gtest/gtest.h>

#include <cstring>

TEST(ztMemoryStream, WriteSeekAndReadBack) {
    TztMemoryStream stream;
    EXPECT_EQ(stream.Write("hello world", 11), 11);
    EXPECT_EQ(stream.Size(), 11);
    // 11 - 5 = 6, the index of "w". The next read gets the five bytes left, and the one after it
    // returns 0 at the end.
    EXPECT_EQ(stream.Seek(-5, soEnd), 6);
    char buffer[8] = {};
    EXPECT_EQ(stream.Read(buffer, 8), 5);
    EXPECT_STREQ(buffer, "world");
    EXPECT_EQ(stream.Read(buffer, 8), 0);
}

TEST(ztMemoryStream, WritePastTheEndGrowsWithZeros) {
    TztMemoryStream stream;
    // Moving past the end is allowed and the write fills the gap: three zeros and "x" make 4
    // bytes.
    stream.SetPosition(3);
    stream.Write("x", 1);
    ASSERT_EQ(stream.Size(), 4);
    EXPECT_EQ(std::memcmp(stream.Memory(), "\0\0\0x", 4), 0);
}

TEST(ztMemoryStream, ReadBufferThrowsWhenShort) {
    TztMemoryStream stream;
    stream.Write("ab", 2);
    stream.SetPosition(0);
    char buffer[3];
    // Only two bytes are there for three requested; unlike Read, ReadBuffer treats a short count
    // as an error.
    EXPECT_THROW(stream.ReadBuffer(buffer, 3), EztStreamError);
}

TEST(ztMemoryStream, SetSizeTruncatesAndClampsPosition) {
    TztMemoryStream stream;
    stream.Write("abcdef", 6);
    stream.SetSize(2);
    EXPECT_EQ(stream.Position(), 2);
    EXPECT_EQ(stream.AsText(), "ab");
}

TEST(ztMemoryStream, WriteOverlappingTheEndOverwritesThenAppends) {
    TztMemoryStream stream;
    stream.Write("abcdef", 6);
    stream.SetPosition(4);
    // At position 4 of 6, "XY" replaces "ef" and "Z" is appended, giving 7 bytes.
    stream.Write("XYZ", 3);
    EXPECT_EQ(stream.AsText(), "abcdXYZ");
    stream.SetPosition(1);
    stream.Write("12", 2);
    EXPECT_EQ(stream.AsText(), "a12dXYZ");
    EXPECT_EQ(stream.Position(), 3);
}

TEST(ztMemoryStream, FirstWriteIntoAnEmptyStreamAppends) {
    TztMemoryStream stream;  // no storage yet: nothing to overwrite
    stream.Write("ab", 2);
    EXPECT_EQ(stream.AsText(), "ab");
}
