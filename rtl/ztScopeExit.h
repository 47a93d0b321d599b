// ztScopeExit: runs an action when a scope is left, on every way out (TztScopeExit) or only when
// an exception leaves it (TztScopeFailure): a setting put back, a lock on a list released, a
// half-opened connection closed. While an exception unwinds the scope, an exception of the
// action is dropped: the error that left the scope is the one the caller hears of.
#pragma once

#include <exception>
#include <utility>

/// What the two guards share: the action, and whether an exception that came after the guard
/// was made is unwinding its scope.
template <typename TAction>
class TztScopeGuard {
public:
    TztScopeGuard(const TztScopeGuard&) = delete;
    TztScopeGuard& operator=(const TztScopeGuard&) = delete;

protected:
    /// Keeps AAction, and how many exceptions were in flight when the guard was made.
    explicit TztScopeGuard(TAction AAction) : FAction(std::move(AAction)) {}
    ~TztScopeGuard() = default;

    /// True while an exception thrown after the guard was made unwinds the scope.
    bool Unwinding() const { return std::uncaught_exceptions() > FUncaught; }
    /// Runs the action; its exception propagates.
    void Run() { FAction(); }
    /// Runs the action; its exception is dropped.
    void RunDroppingErrors() noexcept {
        try {
            FAction();
        } catch (...) {
        }
    }

private:
    TAction FAction;
    int FUncaught = std::uncaught_exceptions();
};

/// Runs AAction when the scope is left. Left normally, an exception of the action propagates.
template <typename TAction>
class TztScopeExit : private TztScopeGuard<TAction> {
public:
    /// Guards the rest of the scope with AAction.
    explicit TztScopeExit(TAction AAction) : TztScopeGuard<TAction>(std::move(AAction)) {}
    ~TztScopeExit() noexcept(false) {
        if (this->Unwinding()) {
            this->RunDroppingErrors();
        } else {
            this->Run();
        }
    }
};

/// Runs AAction only when an exception leaves the scope; an exception of the action is dropped.
template <typename TAction>
class TztScopeFailure : private TztScopeGuard<TAction> {
public:
    /// Guards the rest of the scope with AAction.
    explicit TztScopeFailure(TAction AAction) : TztScopeGuard<TAction>(std::move(AAction)) {}
    ~TztScopeFailure() {
        if (this->Unwinding()) {
            this->RunDroppingErrors();
        }
    }
};
