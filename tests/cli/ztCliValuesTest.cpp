/*
 * Checks how command-line text becomes rates, batch sizes, integers, durations, port ranges,
 * endpoints and decoded URL parts. Accepted inputs are mostly kept in tables that pair each text
 * with its expected value, and SCOPED_TRACE names the row that failed. Rejected inputs go through
 * one shared helper, which turns the thrown usage error into its message, so a test can compare
 * the wording or just require that the error occurs. The tests share no state and can run in any
 * order.
 */
#include "cli/ztCliValues.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs AAction and returns the usage error's message; fails when there is none.
std::string UsageMessage(const std::function<void()>& AAction) {
    try {
        AAction();
    } catch (const EztCliError& e) {
        // Non-fatal, so the message is still returned and checked by the caller when the exit code
        // is wrong.
        EXPECT_EQ(e.ExitCode(), ecUsage);
        return e.Message();
    }
    // Reached only when the action returned normally; an exception of another type passes through
    // to GoogleTest, which fails the test.
    ADD_FAILURE() << "no usage error";
    return {};
}

TEST(ztCliValues, ParseRateReadsDecimalSuffixes) {
    const struct {
        const char* Text;
        std::int64_t Bits;
    } rows[] = {
        {"0", 0},           {"250000", 250000},
        {"800k", 800000},   {"800K", 800000},
        {"2.5M", 2500000},  {"1m", 1000000},
        {"1G", 1000000000}, {"2.147483647G", 2147483647},
        {".5k", 500},       {"3.", 3},
        {"0.0015k", 2},     {"10G", 10000000000},
        {"3g", 3000000000}, {"1T", 1000000000000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text);
        EXPECT_EQ(ParseRate(row.Text), row.Bits);
    }
}

TEST(ztCliValues, ParseRateRejectsWhatIsNoRate) {
    // 1T is accepted above, while 1.5T and 2000G are over the limit. 0.4 is refused although a
    // plain 0 is valid.
    for (const char* text :
         {"", "k", "M5", "1.2.3", "-5", "1e6", "5 M", "5Mb", "1.5T", "2000G", ".", "0.4"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(UsageMessage([&] { (void)ParseRate(text); }).find("--limit"), std::string::npos);
    }
}

// About 2 ms of the cap per socket call, so that no second runs more than a hair over it.
TEST(ztCliValues, ChooseBatchSizeKeepsPausesNearTwoMilliseconds) {
    // The batch is bytes sent in 2 ms: 3000000 bits/s is 375000 bytes/s, hence 750. A rate of 1
    // would give a fraction of a byte, so the result is held at 1; a rate of 0 means no cap.
    const struct {
        std::int64_t BitsPerSec;
        std::int32_t Batch;
    } rows[] = {
        {0, UnthrottledBatchSize},
        {8000, 2},
        {64000, 16},
        {3000000, 750},
        {1000000000, 250000},
        {10000000000, UnthrottledBatchSize},
        {1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.BitsPerSec);
        EXPECT_EQ(ChooseBatchSize(row.BitsPerSec), row.Batch);
    }
}

// In background mode no batch is longer than BackgroundBatchSize, with or without a cap.
TEST(ztCliValues, ChooseBatchSizeKeepsBackgroundBurstsShort) {
    EXPECT_EQ(ChooseBatchSize(0, true), BackgroundBatchSize);
    EXPECT_EQ(ChooseBatchSize(1000000000, true), BackgroundBatchSize);
    // 750 is already below the background limit, so the rate still decides.
    EXPECT_EQ(ChooseBatchSize(3000000, true), 750);
}

TEST(ztCliValues, ParseIntegerAndSecondsKeepTheirRanges) {
    EXPECT_EQ(ParseInteger("65535", 1, 65535, "--x"), 65535);
    // The result is in milliseconds, so 0.001 is the smallest value shown to pass, and 0 is
    // rejected.
    EXPECT_EQ(ParseSeconds("2.5", "--timeout"), 2500);
    EXPECT_EQ(ParseSeconds("0.001", "--timeout"), 1);
    EXPECT_EQ(UsageMessage([] { (void)ParseInteger("65536", 1, 65535, "--x"); }),
              "--x: \"65536\" is not a number from 1 to 65535");
    for (const char* text : {"0", "", "-1", "1s", "99999999999"}) {
        SCOPED_TRACE(text);
        // The message is ignored here because the helper itself fails the test when nothing is
        // thrown.
        UsageMessage([&] { (void)ParseSeconds(text, "--timeout"); });
    }
}

TEST(ztCliValues, ParsePortRange) {
    const TztPortRange range = ParsePortRange("50000-50010");
    EXPECT_EQ(range.First, 50000);
    EXPECT_EQ(range.Last, 50010);
    // Both ends are inclusive, so a single-port range is valid; a reversed one such as 10-5 is
    // not.
    EXPECT_EQ(ParsePortRange("7-7").Last, 7);
    for (const char* text : {"5000", "10-5", "0-5", "1-70000", "a-b", "-"}) {
        SCOPED_TRACE(text);
        UsageMessage([&] { (void)ParsePortRange(text); });
    }
}

TEST(ztCliValues, ParseEndpointSplitsEveryPart) {
    const struct {
        const char* Text;
        TztEndpoint Expected;
    } rows[] = {
        {"proxy:3128", {"", "", "", "proxy", 3128}},
        {"proxy", {"", "", "", "proxy", 1080}},
        {"HTTP://u:p@proxy:8000/", {"http", "u", "p", "proxy", 8000}},
        {"u%40x:p%3Aw@10.0.0.1:1", {"", "u@x", "p:w", "10.0.0.1", 1}},
        {"u:p@q@host:2", {"", "u", "p@q", "host", 2}},
        {"user@[::1]:1085", {"", "user", "", "::1", 1085}},
        {"[::1]", {"", "", "", "::1", 1080}},
        {"site://a:@ftpgw", {"site", "a", "", "ftpgw", 1080}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text);
        const TztEndpoint endpoint = ParseEndpoint(row.Text, 1080, "--opt");
        EXPECT_EQ(endpoint.Scheme, row.Expected.Scheme);
        EXPECT_EQ(endpoint.UserName, row.Expected.UserName);
        EXPECT_EQ(endpoint.Password, row.Expected.Password);
        EXPECT_EQ(endpoint.Host, row.Expected.Host);
        EXPECT_EQ(endpoint.Port, row.Expected.Port);
    }
}

TEST(ztCliValues, ParseEndpointRejectsBrokenAddresses) {
    // The last entry is well formed until %0A decodes to a line feed in the user name.
    for (const char* text : {"", ":80", "host:", "host:0", "host:65536", "host:8o", "[::1",
                             "[::1]x", "u@", "a/b:1", "u%0Ax:p@host"}) {
        SCOPED_TRACE(text);
        UsageMessage([&] { (void)ParseEndpoint(text, 1080, "--opt"); });
    }
}

TEST(ztCliValues, DecodeUrlPartRefusesControlCharacters) {
    // %zz is not a valid escape and stays as written instead of causing an error.
    EXPECT_EQ(DecodeUrlPart("a%20b%2Fc%zz", "path"), "a b/c%zz");
    // Decoded CR LF would end an FTP command line and let the rest of the path start another.
    EXPECT_EQ(UsageMessage([] { (void)DecodeUrlPart("x%0D%0ADELE%20y", "path"); }),
              "the path holds a control character");
    UsageMessage([] { (void)DecodeUrlPart("x%00", "path"); });
}

}  // namespace
