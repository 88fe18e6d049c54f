// The exported host side of the message pump (include/lmvod/message_pump.h):
// the platform's pump functions under their C names.
#include "lmvod/message_pump.h"

#include "platform/message_window.h"

extern "C" {

LMVOD_EXPORT int LmVodGetMessageFd(void) {
    return lmvod::platform::GetMessageFd();
}

LMVOD_EXPORT int LmVodDispatchMessages(void) {
    return lmvod::platform::DispatchPendingMessages();
}

LMVOD_EXPORT int LmVodPumpMessages(int timeout_ms) {
    return lmvod::platform::PumpMessages(timeout_ms);
}

}  // extern "C"
