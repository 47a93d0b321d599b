#include "sample/ztQtMessagePump.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtCore/QtGlobal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <array>
#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A pipe whose read end is the descriptor waited for.
class TPipe {
public:
    TPipe() {
        if (::pipe2(FEnds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            ADD_FAILURE() << "pipe2 failed";
        }
    }
    ~TPipe() {
        ::close(FEnds[0]);
        ::close(FEnds[1]);
    }
    TPipe(const TPipe&) = delete;
    TPipe& operator=(const TPipe&) = delete;

    int ReadEnd() const { return FEnds[0]; }
    void Signal() const { (void)!::write(FEnds[1], "x", 1); }

private:
    std::array<int, 2> FEnds{-1, -1};
};

bool Readable(int ADescriptor) {
    pollfd entry{ADescriptor, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

// Qt's warnings while a test runs, such as two notifiers on one descriptor.
std::vector<std::string> Warnings;

void RecordWarning(QtMsgType AType, const QMessageLogContext&, const QString& AText) {
    if (AType != QtDebugMsg && AType != QtInfoMsg) {
        Warnings.push_back(AText.toStdString());
    }
}

class ztQtMessagePump : public ::testing::Test {
protected:
    void SetUp() override {
        Warnings.clear();
        FPreviousHandler = qInstallMessageHandler(RecordWarning);
        // What Qt queued while starting up is not what a test waits for.
        QCoreApplication::processEvents();
    }
    void TearDown() override {
        qInstallMessageHandler(FPreviousHandler);
        EXPECT_TRUE(Warnings.empty()) << Warnings.front();
    }

    // Calls the pump until the pipe is readable, counting the calls.
    int WaitUntilReadable(const TPipe& APipe, std::optional<std::chrono::nanoseconds> ATimeout) {
        int calls = 0;
        while (!Readable(APipe.ReadEnd()) && calls < 1000) {
            pollfd entry{APipe.ReadEnd(), POLLIN, 0};
            FPump.WaitAndDispatch(std::span(&entry, 1), ATimeout);
            ++calls;
        }
        return calls;
    }

    TztQtMessagePump FPump;
    QtMessageHandler FPreviousHandler = nullptr;
};

TEST_F(ztQtMessagePump, InstallsItselfAndRestoresThePreviousPump) {
    EXPECT_EQ(winapi::InstalledMessagePump(), &FPump);
    {
        const TztQtMessagePump inner;
        EXPECT_EQ(winapi::InstalledMessagePump(), &inner);
    }
    EXPECT_EQ(winapi::InstalledMessagePump(), &FPump);
}

TEST_F(ztQtMessagePump, ReturnsWhatEndedTheWait) {
    struct TCase {
        const char* Name;
        bool DescriptorReady;  // the pipe is written before the wait
        bool QtEvent;          // a Qt event is posted before the wait
        bool Expected;         // true: Qt input was processed
    };
    const TCase cases[] = {
        {"descriptor ready", true, false, false},
        {"Qt event pending", false, true, true},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const TPipe pipe;
        bool ran = false;
        if (row.DescriptorReady) {
            pipe.Signal();
        }
        if (row.QtEvent) {
            QTimer::singleShot(0, [&ran] { ran = true; });
        }
        pollfd entry{pipe.ReadEnd(), POLLIN, 0};
        EXPECT_EQ(FPump.WaitAndDispatch(std::span(&entry, 1), std::nullopt), row.Expected);
        EXPECT_EQ(ran, row.QtEvent);
    }
}

TEST_F(ztQtMessagePump, ATimeOutEndsTheWaitWithoutInput) {
    for (const std::chrono::nanoseconds timeout : {0ns, 300000ns, 3000000ns}) {
        SCOPED_TRACE(timeout.count());
        const TPipe pipe;
        pollfd entry{pipe.ReadEnd(), POLLIN, 0};
        EXPECT_FALSE(FPump.WaitAndDispatch(std::span(&entry, 1), timeout));
        EXPECT_FALSE(Readable(pipe.ReadEnd()));
    }
}

TEST_F(ztQtMessagePump, BlocksInQtUntilTheDescriptorIsReady) {
    // The writer runs from Qt's timer: the pump has to process Qt events to let it, and a
    // pump that spun instead of blocking would be called over and over meanwhile.
    const TPipe pipe;
    QTimer::singleShot(20ms, [&pipe] { pipe.Signal(); });
    const int calls = WaitUntilReadable(pipe, std::nullopt);
    EXPECT_LE(calls, 2);
}

TEST_F(ztQtMessagePump, IgnoresNegativeDescriptors) {
    const TPipe pipe;
    pipe.Signal();
    std::array<pollfd, 2> entries{pollfd{-1, POLLIN, 0}, pollfd{pipe.ReadEnd(), POLLIN, 0}};
    EXPECT_FALSE(FPump.WaitAndDispatch(entries, std::nullopt));
}

TEST_F(ztQtMessagePump, AWaitInsideAWaitWatchesTheSameDescriptorAlone) {
    // A handler run by the outer wait waits on the same descriptor, as a command started from
    // a button during a transfer does; Qt warns when one descriptor has two notifiers.
    const TPipe pipe;
    int innerCalls = 0;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(10ms, [&pipe] { pipe.Signal(); });
        innerCalls = WaitUntilReadable(pipe, std::nullopt);
    });
    WaitUntilReadable(pipe, std::nullopt);
    EXPECT_GE(innerCalls, 1);
    EXPECT_TRUE(Readable(pipe.ReadEnd()));
    // The outer wait watches its descriptor again once the inner one is over.
    char byte = 0;
    EXPECT_EQ(::read(pipe.ReadEnd(), &byte, 1), 1);
    QTimer::singleShot(5ms, [&pipe] { pipe.Signal(); });
    EXPECT_LE(WaitUntilReadable(pipe, std::nullopt), 2);
}

}  // namespace
