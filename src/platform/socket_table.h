// What the two homes' sockets (sockets.h) share, internal to the platform
// layer: the table of live sockets with their abort marks and receive
// time-outs, the checks every operation makes against it, and the calling
// thread's last socket error. Each home's sockets.cpp makes the system calls
// and keeps the table through these.
#pragma once

#include <functional>

#include "platform/sockets.h"

namespace lmvod::platform::socket_table {

enum class SocketState { kUnknown, kLive, kAborted };

// Enters a socket just made, live.
void Register(SOCKET s);

SocketState StateOf(SOCKET s);

// True when s is live; otherwise false with the last socket error set:
// kSocketErrorInterrupted when it was aborted, kSocketErrorNotSocket when it
// is not in the table.
bool CheckUsable(SOCKET s);

// The error of a failed call on s: kSocketErrorInterrupted when s was
// aborted meanwhile (the abort's shutdown is what failed it),
// kSocketErrorNotSocket when it was closed, else error.
int FailureOf(SOCKET s, int error);

// Takes s out of the table and runs closeNative (the system's close),
// still under the table's lock, so that no abort can reach the number once
// the system may hand it out again. -1 with kSocketErrorNotSocket when s is
// not in the table; else what closeNative returns.
int Forget(SOCKET s, const std::function<int()>& closeNative);

// Marks s aborted and runs shutdownNative (the system's shutdown) under the
// table's lock. 0, or -1 with kSocketErrorNotSocket when s is not in the
// table.
int MarkAborted(SOCKET s, const std::function<void()>& shutdownNative);

// The receive time-out kept for s in milliseconds (0: none), for a home
// that keeps to it itself.
void SetReceiveTimeout(SOCKET s, int milliseconds);
int ReceiveTimeout(SOCKET s);

// The home's resolver error for a failed getaddrinfo (rc), read on the
// thread that called it, right after the call: a socket error number.
int ResolverError(int rc);

}  // namespace lmvod::platform::socket_table
