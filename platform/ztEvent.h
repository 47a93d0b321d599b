// ztEvent: a waitable event object on an eventfd, manual- or auto-reset. The combined wait
// (ztWait) waits on these; socket events also carry the sockets bound to them.
#pragma once

#include <cstdint>

class TztEvent {
public:
    enum TResetKind : std::uint8_t {
        rkManual,
        rkAuto
    };

    /// Creates a non-signalled event; throws std::system_error when the system refuses.
    explicit TztEvent(TResetKind AKind);
    ~TztEvent();
    TztEvent(const TztEvent&) = delete;
    TztEvent& operator=(const TztEvent&) = delete;

    void Set();
    void Reset();
    /// True when signalled; an auto-reset event is reset by a successful test.
    bool TryConsume();
    TResetKind Kind() const { return FKind; }
    /// The descriptor that polls readable while the event is signalled.
    int Descriptor() const { return FDescriptor; }

private:
    int FDescriptor;
    TResetKind FKind;
};
