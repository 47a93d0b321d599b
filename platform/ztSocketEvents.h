// ztSocketEvents: the record of sockets selected for network events, which turns poll
// readiness into WinSock's network events with WinSock's re-arming rules. Used by the socket
// calls (which re-arm events) and by the combined wait (which polls the sockets bound to the
// events it waits on); not meant for code outside the platform layer.
#pragma once

#include <ratewell/platform/ztWinSockBase.h>

#include <vector>

class TztEvent;
struct pollfd;

namespace ztplatform {

// Life of a socket and what its calls re-arm.
void SelectEvents(TSocket ASocket, TztEvent* AEvent, long AMask);
void ForgetSocket(TSocket ASocket);
void ForgetEvent(TztEvent* AEvent);
void ConnectStarted(TSocket ASocket, bool AConnectedAtOnce);
void ListenStarted(TSocket ASocket);
/// An accept call on AListener; AAccepted is the new socket, or negative when it failed.
void Accepted(TSocket AListener, TSocket AAccepted);
void ReceiveCalled(TSocket ASocket);
void SendWouldBlock(TSocket ASocket);

/// True when a network event selected for a socket bound to AEvent has been recorded.
bool HasRecordedEvents(const TztEvent* AEvent);
/// Appends one pollfd per socket bound to AEvent, asking for the readiness that would record
/// an armed event; ASockets receives the matching sockets.
void AppendPollDescriptors(const TztEvent* AEvent, std::vector<pollfd>& ADescriptors,
                           std::vector<TSocket>& ASockets);
/// Records the network events that the readiness AReadyEvents of the socket means.
void RecordReadiness(TSocket ASocket, short AReadyEvents);
/// Hands out and clears the recorded events of the socket (polling it once without waiting
/// when none are recorded); false for a socket that was never selected.
bool TakeRecordedEvents(TSocket ASocket, winsock::TztNetworkEvents& AEvents);

}  // namespace ztplatform
