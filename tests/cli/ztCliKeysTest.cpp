#include "cli/ztCliKeys.h"

#include "cli/ztCliValues.h"

#include <gtest/gtest.h>

#include <string>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

TEST(ztCliKeys, CapAfterKeyDoublesHalvesAndLifts) {
    const struct {
        const char* Name;
        char Key;
        std::int64_t Cap;
        double Measured;
        std::int64_t Expected;
    } rows[] = {
        {"plus doubles", '+', 64000, 50000, 128000},
        {"plus stops at the largest rate", '+', MaxRate - 1, 0, MaxRate},
        {"plus leaves no cap", '+', 0, 50000, 0},
        {"minus halves", '-', 64000, 70000, 32000},
        {"minus without a cap starts from the rate", '-', 0, 3e6, 1500000},
        {"minus without a cap or a rate", '-', 0, 0, 0},
        {"minus stops at the lowest cap", '-', 1500, 0, MinimumKeyCap},
        {"zero lifts", '0', 64000, 50000, 0},
        {"other keys", 'x', 64000, 50000, 64000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(CapAfterKey(row.Key, row.Cap, row.Measured), row.Expected);
    }
}

// A pseudo-terminal's two ends, closed when the object goes.
class TPty {
public:
    TPty() {
        if (::openpty(&FMaster, &FSlave, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
    }
    ~TPty() {
        ::close(FSlave);
        ::close(FMaster);
    }
    TPty(const TPty&) = delete;
    TPty& operator=(const TPty&) = delete;

    int Master() const { return FMaster; }
    int Slave() const { return FSlave; }
    tcflag_t LocalModes() const {
        termios mode{};
        ::tcgetattr(FSlave, &mode);
        return mode.c_lflag;
    }

private:
    int FMaster = -1;
    int FSlave = -1;
};

TEST(ztCliKeys, ReaderTakesSingleKeysWithoutEchoAndRestoresTheTerminal) {
    const TPty pty;
    const tcflag_t before = pty.LocalModes();
    ASSERT_NE(before & ICANON, 0U);
    {
        TztKeyReader reader(pty.Slave());
        ASSERT_TRUE(reader.Active());
        EXPECT_EQ(pty.LocalModes() & (ICANON | ECHO), 0U);
        EXPECT_NE(pty.LocalModes() & ISIG, 0U);  // Ctrl-C still interrupts
        EXPECT_EQ(reader.ReadKeys(), "");        // nothing typed: no wait
        ASSERT_EQ(::write(pty.Master(), "+-", 2), 2);
        std::string keys;
        for (int i = 0; i < 1000 && keys.size() < 2; ++i) {
            keys += reader.ReadKeys();
            ::usleep(1000);
        }
        EXPECT_EQ(keys, "+-");  // each key without a line end
        // A second reader while one is live leaves the terminal alone.
        const TztKeyReader second(pty.Slave());
        EXPECT_FALSE(second.Active());
    }
    EXPECT_EQ(pty.LocalModes(), before);
    // The signal handler's restore does nothing once the reader is gone.
    RestoreKeyboardFromSignal();
    EXPECT_EQ(pty.LocalModes(), before);
}

// Someone else (a shell after Ctrl-Z) may put the lines mode back while the reader lives: a
// key without a line end then waits in the terminal, and reading returns at once all the same.
TEST(ztCliKeys, ReaderNeverWaitsForALine) {
    const TPty pty;
    TztKeyReader reader(pty.Slave());
    ASSERT_TRUE(reader.Active());
    termios mode{};
    ASSERT_EQ(::tcgetattr(pty.Slave(), &mode), 0);
    mode.c_lflag |= ICANON;
    ASSERT_EQ(::tcsetattr(pty.Slave(), TCSANOW, &mode), 0);
    ASSERT_EQ(::write(pty.Master(), "+", 1), 1);
    EXPECT_EQ(reader.ReadKeys(), "");
}

TEST(ztCliKeys, ReaderLeavesWhatIsNoTerminalAlone) {
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    TztKeyReader reader(pipes[0]);
    EXPECT_FALSE(reader.Active());
    ASSERT_EQ(::write(pipes[1], "+", 1), 1);
    EXPECT_EQ(reader.ReadKeys(), "");
    ::close(pipes[0]);
    ::close(pipes[1]);
    const TztKeyReader none(-1);
    EXPECT_FALSE(none.Active());
}

TEST(ztCliKeys, SignalRestoreUndoesTheModeOfALiveReader) {
    const TPty pty;
    const tcflag_t before = pty.LocalModes();
    const TztKeyReader reader(pty.Slave());
    ASSERT_TRUE(reader.Active());
    RestoreKeyboardFromSignal();
    EXPECT_EQ(pty.LocalModes(), before);
}

}  // namespace
