/*
 * Exercises one wait function that watches events, posted messages, timers and an installed
 * toolkit pump together. Its result is the index of the signalled event, the number of handles
 * when input arrived, or WAIT_TIMEOUT. Messages and timer ticks are queued and reach the window's
 * callback only through DispatchQueuedMessages, so a loop has to wait and then dispatch. The
 * installed pump is shared state, and the tests remove it before their own pump object goes out of
 * scope.
 */
#include <ratewell/platform/ztWait.h>

#include <ratewell/platform/ztEvent.h>
#include <ratewell/platform/ztMessageQueue.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <thread>
#include <vector>

using namespace winapi;

TEST(ztWait, AutoResetEventWakesOneWaitManualStaysSignalled) {
    TztEvent autoEvent(TztEvent::rkAuto);
    TztEvent manualEvent(TztEvent::rkManual);
    TztEvent* both[] = {&autoEvent, &manualEvent};
    autoEvent.Set();
    manualEvent.Set();
    // With both events signalled the lower index is reported, and only the event reported is
    // reset.
    EXPECT_EQ(MsgWaitForMultipleObjects(both, 0, 0), 0u);
    EXPECT_EQ(MsgWaitForMultipleObjects(both, 0, 0), 1u) << "the auto event was reset";
    EXPECT_EQ(MsgWaitForMultipleObjects(both, 0, 0), 1u) << "the manual event stays set";
    manualEvent.Reset();
    EXPECT_EQ(MsgWaitForMultipleObjects(both, 0, 0), WAIT_TIMEOUT);
}

TEST(ztWait, EventSetFromAnotherThreadEndsAnUnlimitedWait) {
    TztEvent event(TztEvent::rkAuto);
    TztEvent* handles[] = {&event};
    // The thread may set the event before or after the wait begins. Both orders work, because the
    // event stays signalled until a wait takes it.
    std::thread setter([&] { event.Set(); });
    EXPECT_EQ(MsgWaitForMultipleObjects(handles, INFINITE_TIMEOUT, 0), 0u);
    setter.join();
}

TEST(ztWait, PostedMessageIsInputOnlyWithTheWakeMask) {
    TztEvent event(TztEvent::rkAuto);
    TztEvent* handles[] = {&event};
    std::vector<TztMessage> received;
    const TztWindowHandle window =
        CreateMessageWindow([&](const TztMessage& AMessage) { received.push_back(AMessage); });
    ASSERT_TRUE(PostMessage(window, WM_USER + 1, 7, -3));
    EXPECT_EQ(MsgWaitForMultipleObjects(handles, 0, 0), WAIT_TIMEOUT);
    // One handle was passed, so result 1 lies just past the last index and means input.
    EXPECT_EQ(MsgWaitForMultipleObjects(handles, 0, QS_ALLEVENTS), 1u);
    EXPECT_EQ(DispatchQueuedMessages(), 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Message, WM_USER + 1);
    EXPECT_EQ(received[0].WParam, 7u);
    EXPECT_EQ(received[0].LParam, -3);
    EXPECT_EQ(MsgWaitForMultipleObjects(handles, 0, QS_ALLEVENTS), WAIT_TIMEOUT);
    DestroyMessageWindow(window);
    EXPECT_FALSE(PostMessage(window, WM_USER, 0, 0));
}

TEST(ztWait, MessageFromAnotherThreadWakesTheWait) {
    const TztWindowHandle window = CreateMessageWindow([](const TztMessage&) {});
    std::thread poster([&] { PostMessage(window, WM_USER, 0, 0); });
    // With no handles, input is reported as 0, the same number that would otherwise mean the first
    // event.
    EXPECT_EQ(MsgWaitForMultipleObjects({}, INFINITE_TIMEOUT, QS_ALLEVENTS), 0u);
    poster.join();
    DestroyMessageWindow(window);
}

TEST(ztWait, TimerDeliversWmTimerUntilKilled) {
    int ticks = 0;
    const TztWindowHandle window = CreateMessageWindow([&](const TztMessage& AMessage) {
        EXPECT_EQ(AMessage.Message, WM_TIMER);
        EXPECT_EQ(AMessage.WParam, 1u);
        ++ticks;
    });
    ASSERT_TRUE(SetTimer(window, 1, 1));
    // Waiting for three ticks shows that the timer repeats without being set again.
    while (ticks < 3) {
        ASSERT_EQ(MsgWaitForMultipleObjects({}, INFINITE_TIMEOUT, QS_ALLEVENTS), 0u);
        DispatchQueuedMessages();
    }
    EXPECT_TRUE(KillTimer(window, 1));
    EXPECT_FALSE(KillTimer(window, 1));
    // Twenty times the timer's period passes without input, so neither a new tick nor a queued one
    // is left.
    EXPECT_EQ(MsgWaitForMultipleObjects({}, 20, QS_ALLEVENTS), WAIT_TIMEOUT);
    DestroyMessageWindow(window);
}

TEST(ztWait, DestroyedWindowDropsItsQueuedMessages) {
    int calls = 0;
    const TztWindowHandle window = CreateMessageWindow([&](const TztMessage&) { ++calls; });
    PostMessage(window, WM_USER, 0, 0);
    DestroyMessageWindow(window);
    // Destroying the window removed its message, so nothing is dispatched and the callback, which
    // refers to a local variable, is not run.
    EXPECT_EQ(DispatchQueuedMessages(), 0);
    EXPECT_EQ(calls, 0);
}

namespace {

// A toolkit stand-in: its input is a descriptor the test signals, and processing it runs a
// callback, as a toolkit runs its event handlers.
class TTestPump : public TztMessagePump {
public:
    TztEvent Input{TztEvent::rkAuto};
    int Processed = 0;

    bool WaitAndDispatch(std::span<pollfd> ADescriptors,
                         std::optional<std::chrono::nanoseconds> ATimeout) override {
        // The pump polls the wait's descriptors together with its own input, so either can end the
        // wait.
        std::vector<pollfd> all(ADescriptors.begin(), ADescriptors.end());
        all.push_back({Input.Descriptor(), POLLIN, 0});
        // No timeout becomes -1, which poll takes as unlimited. Fractions of a millisecond are cut
        // off: 1500000 ns becomes 1 ms.
        const int ms = ATimeout ? static_cast<int>(ATimeout->count() / 1000000) : -1;
        ::poll(all.data(), all.size(), ms);
        // Hands the results back to the wait without the pump's own entry, which is last.
        std::copy(all.begin(), all.end() - 1, ADescriptors.begin());
        if (Input.TryConsume()) {
            ++Processed;
            return true;
        }
        return false;
    }
};

}  // namespace

TEST(ztWait, InstalledPumpProcessesToolkitInputInsideTheWait) {
    TTestPump pump;
    InstallMessagePump(&pump);
    pump.Input.Set();
    EXPECT_EQ(MsgWaitForMultipleObjects({}, INFINITE_TIMEOUT, QS_ALLEVENTS), 0u);
    EXPECT_EQ(pump.Processed, 1);
    pump.Input.Set();
    // Without the wake mask the pump is not run, so the input set above remains unprocessed.
    EXPECT_EQ(MsgWaitForMultipleObjects({}, 0, 0), WAIT_TIMEOUT) << "no wake mask: no toolkit";
    EXPECT_EQ(pump.Processed, 1);
    InstallMessagePump(nullptr);
}

TEST(ztWait, TickCountDifferencesWrap) {
    const std::uint32_t start = 0xFFFFFFF0u;
    const std::uint32_t later = 0x00000010u;
    // Unsigned subtraction wraps: 0x10 - 0xFFFFFFF0 is 0x20, or 32 ticks, although the counter
    // passed zero in between.
    EXPECT_EQ(static_cast<std::int32_t>(later - start), 0x20);
    const std::uint32_t now = GetTickCount();
    EXPECT_GE(static_cast<std::int32_t>(GetTickCount() - now), 0);
}

namespace {

// A toolkit whose one handler waits again, as a modal loop run from a button would.
class TNestingPump : public TztMessagePump {
public:
    TztEvent Input{TztEvent::rkAuto};
    TztEvent Inner{TztEvent::rkAuto};
    // Starts as a failure, so an inner wait that never ran cannot pass for result 0.
    std::uint32_t InnerResult = WAIT_FAILED;

    bool WaitAndDispatch(std::span<pollfd> ADescriptors,
                         std::optional<std::chrono::nanoseconds> ATimeout) override {
        std::vector<pollfd> all(ADescriptors.begin(), ADescriptors.end());
        all.push_back({Input.Descriptor(), POLLIN, 0});
        ::poll(all.data(), all.size(),
               ATimeout ? static_cast<int>(ATimeout->count() / 1000000) : -1);
        if (!Input.TryConsume()) {
            return false;
        }
        // Two handles and a different count of descriptors than the outer wait has.
        TztEvent* handles[] = {&Inner, &Inner};
        // Set beforehand so that the inner wait can end at once. That wait may enter this pump
        // again, but Input has already been consumed, so the nesting stops there.
        Inner.Set();
        InnerResult = MsgWaitForMultipleObjects(handles, 1000, QS_ALLEVENTS);
        return true;
    }
};

}  // namespace

TEST(ztWait, WaitRunFromAHandlerInsideAWaitLeavesTheOuterWaitIntact) {
    TNestingPump pump;
    InstallMessagePump(&pump);
    TztEvent outer(TztEvent::rkAuto);
    TztEvent* handles[] = {&outer};
    pump.Input.Set();
    EXPECT_EQ(MsgWaitForMultipleObjects(handles, 1000, QS_ALLEVENTS), 1u) << "toolkit input";
    EXPECT_EQ(pump.InnerResult, 0u);
    // A second wait on the same handle must still report the event correctly after the nested one.
    outer.Set();
    EXPECT_EQ(MsgWaitForMultipleObjects(handles, 1000, QS_ALLEVENTS), 0u);
    InstallMessagePump(nullptr);
}
