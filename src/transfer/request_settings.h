// What the request procedures put into every request besides the address:
// the user-agent text and the referer, and the host client's library that
// may supply the user agent and a speed source for progress reports.
//
// Deployment settings (environment variable, else the key in
// "LmVodDownload.ini" beside the host executable; platform/settings.h):
//   LMVOD_USER_AGENT     [Network] UserAgent      default kDefaultUserAgent
//   LMVOD_REFERER        [Network] Referer        default kDefaultReferer
//   LMVOD_CLIENT_LIBRARY [Client]  Library        default none
//   LMVOD_IDLE_TIMEOUT   [Network] IdleTimeout    default kDefaultIdleTimeoutSeconds
//   LMVOD_CA_FILE        [Network] CAFile         default none
// A user-agent or referer value that holds CR or LF would let the setting add
// lines to a request; it is refused with a log line and the default is sent
// instead.
//
// The idle time-out is the longest a request waits without a byte from its
// peer (and for the whole response head), in whole seconds from 1 to
// kMaxIdleTimeoutSeconds; after it the attempt fails like a receive time-out
// and the usual attempt rule applies. Any other value is refused with a log
// line and the default applies.
//
// The CA file is a PEM file of further certificates that https links may be
// signed by (a private server's own CA), trusted besides the system's store.
// A file that cannot be read is logged with the handshake and left out.
//
// The host client library, when one is set, is loaded for each attempt and
// may export (C linkage, both optional):
//   const char* LmVodGetUserAgent(void)
//       the user-agent text, 8-bit, zero-terminated; owned by the library and
//       read at once. Null, or a text with CR or LF, falls back to the
//       setting.
//   HRESULT LmVodCreateSpeedSource(IDispatch** source)
//       fills *source with a referenced dispatch object whose member 67
//       (query, &speed) reports the transfer speed, or with null. The
//       component releases the object at the end of the attempt, before it
//       lets go of the library.
// Without the library (none set, not loadable, or an export missing) the
// user agent comes from the setting and the speed source stays empty.
//
// Threads: used on the worker thread; every call reads the settings afresh.
#pragma once

#include <cstdint>
#include <string>

#include "lmvod/automation.h"
#include "platform/dynamic_library.h"
#include "platform/settings.h"

namespace lmvod {

inline constexpr platform::SettingName kUserAgentSetting{"LMVOD_USER_AGENT", "Network", "UserAgent"};
inline constexpr platform::SettingName kRefererSetting{"LMVOD_REFERER", "Network", "Referer"};
inline constexpr platform::SettingName kClientLibrarySetting{"LMVOD_CLIENT_LIBRARY", "Client", "Library"};
inline constexpr platform::SettingName kIdleTimeoutSetting{"LMVOD_IDLE_TIMEOUT", "Network", "IdleTimeout"};
inline constexpr platform::SettingName kCaFileSetting{"LMVOD_CA_FILE", "Network", "CAFile"};
inline constexpr int64_t kDefaultIdleTimeoutSeconds = 60;
inline constexpr int64_t kMaxIdleTimeoutSeconds = 86400;
inline constexpr const char* kDefaultUserAgent = "Mozilla/5.0 (X11; Linux x86_64) LmVodDownload/1.0";
inline constexpr const char* kDefaultReferer = "http://player.lumora.com/";

inline constexpr const char* kUserAgentExport = "LmVodGetUserAgent";
inline constexpr const char* kSpeedSourceExport = "LmVodCreateSpeedSource";
using GetUserAgentFunction = const char* (*)();
using CreateSpeedSourceFunction = HRESULT (*)(IDispatch** source);

// True when text holds a byte below 0x20 or 0x7F (CR, LF, NUL and the like).
bool HasControlCharacter(const std::string& text);

// The referer setting, or the default when it is missing or refused
// ("RequestSettings Referer refused: CR or LF in the value" is logged).
std::string ReadRefererSetting();

// The user-agent setting, or the default, likewise.
std::string ReadUserAgentSetting();

// The idle time-out setting in milliseconds, or the default's; a refused
// value logs "RequestSettings IdleTimeout refused: ...".
int64_t ReadIdleTimeoutSetting();

// The CA file setting, or "" when none is set.
std::string ReadCaFileSetting();

// The host client library for one attempt. Open loads the library named by
// the setting (nothing when none is set); the rest work with or without it.
class CLmHostClientLibrary {
public:
    CLmHostClientLibrary() = default;
    ~CLmHostClientLibrary();
    CLmHostClientLibrary(const CLmHostClientLibrary&) = delete;
    CLmHostClientLibrary& operator=(const CLmHostClientLibrary&) = delete;

    // Loads the configured library; logs "HostClientLibrary open failed: %s"
    // with the loader's message when a set library cannot be loaded.
    void Open();

    // The library's user-agent text when it gives a usable one, else the
    // setting's.
    std::string GetUserAgent();

    // Asks the library's factory for a speed source: the object (referenced)
    // on success, else null. The slot keeps it until ReleaseSpeedSource or
    // destruction.
    void CreateSpeedSource();
    IDispatch** GetSpeedSourceSlot() { return &m_pSpeedSource; }
    void ReleaseSpeedSource();

private:
    platform::DynamicLibrary m_Library;
    IDispatch* m_pSpeedSource = nullptr;
};

}  // namespace lmvod
