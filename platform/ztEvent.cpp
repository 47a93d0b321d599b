/*
 * Builds an event on the counter of an eventfd: above zero it is signalled, at zero it is not. The
 * descriptor is non-blocking, so no call here waits.
 */
#include <ratewell/platform/ztEvent.h>

#include <ratewell/platform/ztSocketEvents.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <system_error>

TztEvent::TztEvent(TResetKind AKind)
    : FDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), FKind(AKind) {
    if (FDescriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

TztEvent::~TztEvent() {
    ztplatform::ForgetEvent(this);
    ::close(FDescriptor);
}

void TztEvent::Set() {
    const std::uint64_t one = 1;
    // A full counter is still signalled, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t done = ::write(FDescriptor, &one, sizeof one);
}

void TztEvent::Reset() {
    std::uint64_t count;
    // On an event that is not signalled the read fails at once and changes nothing.
    [[maybe_unused]] const ssize_t done = ::read(FDescriptor, &count, sizeof count);
}

bool TztEvent::TryConsume() {
    if (FKind == rkManual) {
        pollfd entry{FDescriptor, POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    }
    // One read takes the whole counter to zero, so several calls of Set before it count as one
    // signal.
    std::uint64_t count;
    return ::read(FDescriptor, &count, sizeof count) == sizeof count;
}
