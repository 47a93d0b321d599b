// ztWait: the combined wait on event objects (with the sockets bound to them) and the thread's
// message input, and the millisecond tick count that measures time-outs. Nothing here polls on
// an interval: a wait sleeps until something it waits for happens.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

class TztEvent;

namespace winapi {

inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;
inline constexpr std::uint32_t QS_ALLEVENTS = 191;
inline constexpr std::int32_t INFINITE_TIMEOUT = -1;

/// Waits for any of AHandles, or with AWakeMask (QS_ALLEVENTS) for message input: the pack's
/// queued messages, a due timer, or input of the installed toolkit (which the toolkit's pump
/// processes while it waits). Returns the index of the first signalled handle (an auto-reset
/// event is reset by it), AHandles.size() when input is available, WAIT_TIMEOUT, or
/// WAIT_FAILED. ATimeout below zero waits without limit. A socket event counts as signalled
/// while a network event selected for one of its sockets is pending.
std::uint32_t MsgWaitForMultipleObjects(std::span<TztEvent* const> AHandles,
                                        std::chrono::nanoseconds ATimeout, std::uint32_t AWakeMask);
/// The same with a time-out in milliseconds, INFINITE_TIMEOUT for none.
std::uint32_t MsgWaitForMultipleObjects(std::span<TztEvent* const> AHandles,
                                        std::int32_t ATimeoutMs, std::uint32_t AWakeMask);

/// Milliseconds of a monotonic clock, wrapping at 2^32; differences are taken modulo 2^32 and
/// compared as signed.
std::uint32_t GetTickCount();

}  // namespace winapi

namespace ztplatform {

/// Lets the calling thread's timed waits end within a microsecond of their time instead of
/// the system's default slack of 50 µs: sub-millisecond pauses depend on it. Once per thread.
void UsePreciseTimers();

}  // namespace ztplatform
