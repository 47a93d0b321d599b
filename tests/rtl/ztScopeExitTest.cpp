/*
 * Pins down when two kinds of scope guard run their actions, in which order, and which error
 * survives if an action throws. The guards act from their destructors, so the one declared last
 * acts first.
 */
#include <ratewell/rtl/ztScopeExit.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Leaves a scope holding both guards, normally or by an exception; records which actions ran.
std::string LeaveScope(bool AThrow) {
    std::string ran;
    try {
        const TztScopeExit exit([&] { ran += "exit;"; });
        // Declared second, so destroyed first: "failure;" comes before "exit;", and both come
        // before the handler adds "caught;".
        const TztScopeFailure failure([&] { ran += "failure;"; });
        if (AThrow) {
            throw std::runtime_error("left");
        }
    } catch (const std::runtime_error&) {
        ran += "caught;";
    }
    return ran;
}

// A guard made while an exception already unwinds (in a destructor) sees that scope's own way out.
struct TGuardInDestructor {
    std::string& Ran;
    ~TGuardInDestructor() {
        // An exception is already in flight here, but this body itself ends normally. A guard that
        // only asked whether any exception is active would wrongly run this action.
        const TztScopeFailure failure([&] { Ran += "inner failure;"; });
        const TztScopeExit exit([&] { Ran += "inner exit;"; });
    }
};

}  // namespace

TEST(ztScopeExit, ExitRunsOnEveryWayOutAndFailureOnlyOnAnException) {
    EXPECT_EQ(LeaveScope(false), "exit;");
    EXPECT_EQ(LeaveScope(true), "failure;exit;caught;");
}

TEST(ztScopeExit, TheErrorThatLeftTheScopeWinsOverTheActions) {
    try {
        // Both actions throw while "left" unwinds the scope. An error escaping a destructor at
        // that moment would end the program, so the guards have to hold it back.
        const TztScopeExit exit([] { throw std::logic_error("exit"); });
        const TztScopeFailure failure([] { throw std::logic_error("failure"); });
        throw std::runtime_error("left");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "left");
    }
}

TEST(ztScopeExit, AnActionsErrorPropagatesWhenTheScopeIsLeftNormally) {
    // The error leaves through the guard's destructor, which needs that destructor to be declared
    // as able to throw; destructors are noexcept by default.
    EXPECT_THROW({ const TztScopeExit exit([] { throw std::logic_error("exit"); }); },
                 std::logic_error);
}

TEST(ztScopeExit, AGuardMadeDuringUnwindingSeesItsOwnScope) {
    std::string ran;
    try {
        const TGuardInDestructor guard{ran};
        throw std::runtime_error("left");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(ran, "inner exit;");
}
