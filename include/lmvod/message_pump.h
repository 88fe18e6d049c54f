/* The host thread's side of the component's message pump.
 *
 * Every callback of a download, and every write into its files, runs on the
 * thread that called StartDownload (the host thread), while that thread
 * dispatches the component's messages. A host thread that starts downloads
 * must keep dispatching until their OnStopBinding; a thread that blocks
 * without dispatching stalls its downloads at their next event. Three ways:
 *
 *  - Own event loop (poll, epoll, GLib, Qt): add LmVodGetMessageFd() to the
 *    loop, watching for input; whenever it is readable, call
 *    LmVodDispatchMessages(). For GLib, g_unix_fd_add(fd, G_IO_IN, ...); for
 *    Qt, a QSocketNotifier of type Read on the descriptor.
 *  - Simple host: call LmVodPumpMessages(timeout_ms) in a loop; it sleeps
 *    until a message comes and dispatches it, and returns after timeout_ms.
 *  - Inside a tight loop of its own: call LmVodDispatchMessages() often.
 *
 * The descriptor belongs to the calling thread and to the component: never
 * read, write or close it. Each host thread has its own.
 *
 * A host that loads the library at run time finds these by name with dlsym.
 */
#ifndef LMVOD_MESSAGE_PUMP_H
#define LMVOD_MESSAGE_PUMP_H

#include "lmvod/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Readable while a message waits for the calling thread; -1 on failure. */
LMVOD_EXPORT int LmVodGetMessageFd(void);

/* Dispatches what waits for the calling thread without blocking; returns the
 * number of messages dispatched. */
LMVOD_EXPORT int LmVodDispatchMessages(void);

/* Dispatches messages for timeout_ms milliseconds (negative: for ever);
 * returns the number dispatched. */
LMVOD_EXPORT int LmVodPumpMessages(int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
