// Message-only windows with synchronous send: the bridge that carries every
// event of a worker thread to the thread that owns a window.
//
// A window belongs to the thread that creates it. SendMessage from that
// thread calls the window procedure directly. From any other thread it queues
// the message on the owner, wakes the owner's pollable descriptor, and blocks
// until the owner has run the procedure (while it dispatches its messages) and
// returns the procedure's result. Sends from several threads are served one
// at a time, in the order they arrived. While a thread waits inside a send of
// its own, it serves the sends that other threads make to its windows, so a
// window procedure may send to another thread's window and that thread may
// send back without a deadlock.
//
// When the owning thread ends, its windows die: every waiting send and every
// later send to them returns 0 at once, and IsWindow answers false.
//
// Handles are small integers that are never reused within a process; 0 is
// "no window".
//
// The owner's side of the pump (what a host thread calls) is GetMessageFd,
// DispatchPendingMessages and PumpMessages; the library exports the same
// three to hosts (include/lmvod/message_pump.h).
#pragma once

#include <cstdint>
#include <string>

// On Windows the public headers bring in the system's headers, whose
// SendMessage and DefWindowProc are macros (SendMessageA, ...); the layer's
// functions keep their own names in every file that sees both.
#ifdef _WIN32
#include <windows.h>
#undef SendMessage
#undef DefWindowProc
#endif

namespace lmvod::platform {

using HWND = uintptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using WNDPROC = LRESULT (*)(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

// Registers a window class under name. True when the class is now registered
// with proc: also when it already was, with the same procedure (so that every
// thread of a process may register before it creates its window). False when
// the name is empty, proc is null, or the name is taken by another procedure.
bool RegisterWindowClass(const std::string& name, WNDPROC proc);

// Removes a class (windows already made keep their procedure). For tests.
bool UnregisterWindowClass(const std::string& name);

// Creates a message-only window of a registered class, owned by the calling
// thread. 0 when the class is unknown.
HWND CreateMessageWindow(const std::string& className);

// Destroys a window of the calling thread. False when window is not a live
// window or belongs to another thread. Sends waiting for it return 0.
bool DestroyMessageWindow(HWND window);

// True while window is alive (its owner thread runs and it was not destroyed).
bool IsWindow(HWND window);

// The id (GetCurrentThreadId) of the thread that owns window, 0 when dead.
uint32_t GetWindowThreadId(HWND window);

// Synchronous send, described at the top of this file. 0 for a dead or
// unknown window.
LRESULT SendMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

// Inside a window procedure: the thread id of the thread whose SendMessage is
// being served (the calling thread itself for a direct call); 0 outside a
// procedure.
uint32_t GetMessageSenderThreadId();

// The answer of a window procedure to a message it does not handle: 0.
LRESULT DefWindowProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

// The calling thread's pollable descriptor: readable while a message waits
// for one of the thread's windows. Owned by the platform; valid until the
// thread ends. -1 when it cannot be made.
int GetMessageFd();

// Runs every message waiting for the calling thread's windows, without
// blocking; returns how many ran.
int DispatchPendingMessages();

// Dispatches messages for the calling thread until timeoutMs milliseconds
// have passed (a negative time-out: for ever), sleeping while none waits.
// Returns how many ran.
int PumpMessages(int timeoutMs);

}  // namespace lmvod::platform
