#include <ratewell/platform/ztSocketEvents.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace ztplatform {

namespace {

using namespace winsock;

// What WinSock would know about one socket: the event and mask it is selected for, which
// events may fire (armed), and the events that fired but were not yet enumerated.
struct TSocketState {
    TztEvent* Event = nullptr;
    long Mask = 0;
    bool Listening = false;
    bool ConnectPending = false;
    bool Connected = false;
    bool ReadArmed = true;
    bool WriteArmed = false;
    bool AcceptArmed = true;
    bool CloseReported = false;
    long Recorded = 0;
    std::array<int, FD_MAX_EVENTS> Errors{};
};

std::mutex RegistryLock;
std::unordered_map<TSocket, TSocketState> Registry;

int PendingError(TSocket ASocket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(ASocket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    return error == 0 ? 0 : WinSockErrorFromErrno(error);
}

void Record(TSocketState& AState, long AEvent, int ABit, int AError) {
    AState.Recorded |= AEvent;
    AState.Errors[static_cast<std::size_t>(ABit)] = AError;
}

short WantedReadiness(const TSocketState& AState) {
    short wanted = 0;
    if (AState.ConnectPending && (AState.Mask & FD_CONNECT) != 0) {
        wanted |= POLLOUT;
    }
    if (AState.Listening && AState.AcceptArmed && (AState.Mask & FD_ACCEPT) != 0) {
        wanted |= POLLIN;
    }
    if (AState.Connected) {
        if (AState.ReadArmed && (AState.Mask & FD_READ) != 0) {
            wanted |= POLLIN;
        }
        if (AState.WriteArmed && (AState.Mask & FD_WRITE) != 0) {
            wanted |= POLLOUT;
        }
        if (!AState.CloseReported && (AState.Mask & FD_CLOSE) != 0) {
            wanted |= POLLRDHUP;
        }
    }
    return wanted;
}

bool HasUnreadData(TSocket ASocket) {
    int unread = 0;
    return ::ioctl(ASocket, FIONREAD, &unread) == 0 && unread > 0;
}

void RecordReadinessLocked(TSocket ASocket, TSocketState& AState, short AReady) {
    const long before = AState.Recorded;
    const bool broken = (AReady & (POLLERR | POLLHUP)) != 0;
    if (AState.ConnectPending && (AReady & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        const int error = PendingError(ASocket);
        AState.ConnectPending = false;
        AState.Connected = error == 0;
        AState.WriteArmed = error == 0;  // FD_WRITE comes once after the connection is made
        Record(AState, FD_CONNECT, FD_CONNECT_BIT, error);
        return;
    }
    if (AState.Listening) {
        if (AState.AcceptArmed && (AReady & POLLIN) != 0) {
            AState.AcceptArmed = false;
            Record(AState, FD_ACCEPT, FD_ACCEPT_BIT, 0);
        }
        return;
    }
    if (!AState.Connected) {
        return;
    }
    // Data that came with the close is still data: FD_READ stays armed until a receive.
    // Readable without the peer's close always means data; with it, only the count tells.
    const bool data = (AReady & POLLIN) != 0 &&
                      ((AReady & POLLRDHUP) == 0 || HasUnreadData(ASocket) || AState.CloseReported);
    if (AState.ReadArmed && data) {
        AState.ReadArmed = false;
        Record(AState, FD_READ, FD_READ_BIT, 0);
    }
    if (AState.WriteArmed && (AReady & POLLOUT) != 0) {
        AState.WriteArmed = false;
        Record(AState, FD_WRITE, FD_WRITE_BIT, 0);
    }
    if (!AState.CloseReported && (AReady & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        AState.CloseReported = true;
        Record(AState, FD_CLOSE, FD_CLOSE_BIT, PendingError(ASocket));
    }
    // A broken socket that fired nothing new would wake every wait at once: hand the armed
    // events out so that the next call meets the error instead.
    if (broken && AState.Recorded == before) {
        if (AState.ReadArmed) {
            AState.ReadArmed = false;
            Record(AState, FD_READ, FD_READ_BIT, 0);
        }
        if (AState.WriteArmed) {
            AState.WriteArmed = false;
            Record(AState, FD_WRITE, FD_WRITE_BIT, 0);
        }
    }
}

template <typename TAction>
void WithState(TSocket ASocket, TAction AAction) {
    const std::lock_guard lock(RegistryLock);
    const auto found = Registry.find(ASocket);
    if (found != Registry.end()) {
        AAction(found->second);
    }
}

}  // namespace

void SelectEvents(TSocket ASocket, TztEvent* AEvent, long AMask) {
    const std::lock_guard lock(RegistryLock);
    TSocketState& state = Registry[ASocket];
    state.Event = AMask == 0 ? nullptr : AEvent;
    state.Mask = AMask;
}

void ForgetSocket(TSocket ASocket) {
    const std::lock_guard lock(RegistryLock);
    Registry.erase(ASocket);
}

void ForgetEvent(TztEvent* AEvent) {
    const std::lock_guard lock(RegistryLock);
    for (auto& [socket, state] : Registry) {
        if (state.Event == AEvent) {
            state.Event = nullptr;
            state.Mask = 0;
        }
    }
}

void ConnectStarted(TSocket ASocket, bool AConnectedAtOnce) {
    const std::lock_guard lock(RegistryLock);
    TSocketState& state = Registry[ASocket];
    state.ConnectPending = !AConnectedAtOnce;
    state.Connected = AConnectedAtOnce;
    state.WriteArmed = AConnectedAtOnce;
}

void ListenStarted(TSocket ASocket) {
    const std::lock_guard lock(RegistryLock);
    TSocketState& state = Registry[ASocket];
    state.Listening = true;
    state.AcceptArmed = true;
}

void Accepted(TSocket AListener, TSocket AAccepted) {
    const std::lock_guard lock(RegistryLock);
    TSocketState& listener = Registry[AListener];
    listener.AcceptArmed = true;
    if (AAccepted < 0) {
        return;
    }
    // The accepted socket is selected for the listener's events, as WinSock does.
    TSocketState accepted;
    accepted.Event = listener.Event;
    accepted.Mask = listener.Mask;
    accepted.Connected = true;
    accepted.WriteArmed = true;
    Registry[AAccepted] = accepted;
}

void ReceiveCalled(TSocket ASocket) {
    WithState(ASocket, [](TSocketState& AState) { AState.ReadArmed = true; });
}

void SendWouldBlock(TSocket ASocket) {
    WithState(ASocket, [](TSocketState& AState) { AState.WriteArmed = true; });
}

bool HasRecordedEvents(const TztEvent* AEvent) {
    const std::lock_guard lock(RegistryLock);
    for (const auto& [socket, state] : Registry) {
        if (state.Event == AEvent && (state.Recorded & state.Mask) != 0) {
            return true;
        }
    }
    return false;
}

void AppendPollDescriptors(const TztEvent* AEvent, std::vector<pollfd>& ADescriptors,
                           std::vector<TSocket>& ASockets) {
    const std::lock_guard lock(RegistryLock);
    for (const auto& [socket, state] : Registry) {
        if (state.Event == AEvent) {
            const short wanted = WantedReadiness(state);
            // A negative descriptor makes poll skip the entry, errors and hang-ups included.
            ADescriptors.push_back({wanted != 0 ? socket : -1, wanted, 0});
            ASockets.push_back(socket);
        }
    }
}

void RecordReadiness(TSocket ASocket, short AReadyEvents) {
    const std::lock_guard lock(RegistryLock);
    const auto found = Registry.find(ASocket);
    if (found != Registry.end() && AReadyEvents != 0) {
        RecordReadinessLocked(ASocket, found->second, AReadyEvents);
    }
}

bool TakeRecordedEvents(TSocket ASocket, TztNetworkEvents& AEvents) {
    const std::lock_guard lock(RegistryLock);
    AEvents = {};
    const auto found = Registry.find(ASocket);
    if (found == Registry.end()) {
        return false;
    }
    TSocketState& state = found->second;
    // Events that became pending since the wait are picked up now, as WinSock records them
    // as they happen; a wait that just recorded something needs no second look.
    pollfd entry{ASocket, WantedReadiness(state), 0};
    if ((state.Recorded & state.Mask) == 0 && entry.events != 0 && ::poll(&entry, 1, 0) == 1) {
        RecordReadinessLocked(ASocket, state, entry.revents);
    }
    AEvents.NetworkEvents = state.Recorded & state.Mask;
    for (int bit = 0; bit < FD_MAX_EVENTS; ++bit) {
        if ((AEvents.NetworkEvents & (1L << bit)) != 0) {
            AEvents.ErrorCode[static_cast<std::size_t>(bit)] =
                state.Errors[static_cast<std::size_t>(bit)];
        }
    }
    state.Recorded &= ~state.Mask;
    return true;
}

}  // namespace ztplatform
