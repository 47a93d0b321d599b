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
    explicit TztScopeGuard(TAction AAction) : FAction(std::move(AAction)) {}
    ~TztScopeGuard() = default;

    bool Unwinding() const { return std::uncaught_exceptions() > FUncaught; }
    void Run() { FAction(); }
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
    explicit TztScopeFailure(TAction AAction) : TztScopeGuard<TAction>(std::move(AAction)) {}
    ~TztScopeFailure() {
        if (this->Unwinding()) {
            this->RunDroppingErrors();
        }
    }
};
