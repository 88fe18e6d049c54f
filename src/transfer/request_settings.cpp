#include "transfer/request_settings.h"

#include <cinttypes>

#include "log/debug_log.h"

namespace lmvod {

namespace {

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

std::string ReadHeaderSetting(const platform::SettingName& name, const char* defaultValue, const char* what) {
    auto value = platform::ReadSetting(name);
    if (!value) return defaultValue;
    if (HasLineBreak(*value)) {
        WriteDebugLog("RequestSettings %s refused: CR or LF in the value of %s or [%s] %s; the default is sent", what,
                      name.environmentVariable, name.section, name.key);
        return defaultValue;
    }
    return *value;
}

// The speed source comes from another library, possibly built without C++
// run-time type information, so calls into it are exempt from the
// sanitizer's type check of polymorphic objects.
__attribute__((no_sanitize("vptr"))) void ReleaseObject(IDispatch* object) {
    object->Release();
}

__attribute__((no_sanitize("vptr"))) HRESULT CallFactory(CreateSpeedSourceFunction factory, IDispatch** object) {
    return factory(object);
}

}  // namespace

bool HasControlCharacter(const std::string& text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

std::string ReadRefererSetting() {
    return ReadHeaderSetting(kRefererSetting, kDefaultReferer, "Referer");
}

std::string ReadUserAgentSetting() {
    return ReadHeaderSetting(kUserAgentSetting, kDefaultUserAgent, "UserAgent");
}

int64_t ReadIdleTimeoutSetting() {
    std::string refused;
    const auto seconds = platform::ReadWholeNumberSetting(kIdleTimeoutSetting, 1, kMaxIdleTimeoutSeconds, &refused);
    if (!seconds && !refused.empty())
        WriteDebugLog("RequestSettings IdleTimeout refused: %s is not a whole number of seconds from 1 to %" PRId64
                      " in %s or [%s] %s; %" PRId64 " s apply",
                      refused.c_str(), kMaxIdleTimeoutSeconds, kIdleTimeoutSetting.environmentVariable,
                      kIdleTimeoutSetting.section, kIdleTimeoutSetting.key, kDefaultIdleTimeoutSeconds);
    return seconds.value_or(kDefaultIdleTimeoutSeconds) * 1000;
}

std::string ReadCaFileSetting() {
    return platform::ReadSetting(kCaFileSetting, "");
}

CLmHostClientLibrary::~CLmHostClientLibrary() {
    ReleaseSpeedSource();  // before the library that made it goes
}

void CLmHostClientLibrary::Open() {
    const auto name = platform::ReadSetting(kClientLibrarySetting);
    if (!name) return;
    if (!m_Library.Open(*name))
        WriteDebugLog("HostClientLibrary open failed: %s", m_Library.LastError().c_str());
}

std::string CLmHostClientLibrary::GetUserAgent() {
    if (m_Library.IsOpen()) {
        auto* function = reinterpret_cast<GetUserAgentFunction>(m_Library.GetSymbol(kUserAgentExport));
        if (function != nullptr) {
            const char* text = function();
            if (text != nullptr) {
                std::string userAgent(text);
                if (!HasLineBreak(userAgent)) return userAgent;
                WriteDebugLog("RequestSettings UserAgent refused: CR or LF in the text of %s; the setting is sent",
                              kUserAgentExport);
            }
        }
    }
    return ReadUserAgentSetting();
}

void CLmHostClientLibrary::CreateSpeedSource() {
    ReleaseSpeedSource();
    if (!m_Library.IsOpen()) return;
    auto* factory = reinterpret_cast<CreateSpeedSourceFunction>(m_Library.GetSymbol(kSpeedSourceExport));
    if (factory == nullptr) return;
    IDispatch* object = nullptr;
    const HRESULT hr = CallFactory(factory, &object);
    // A failed call hands out nothing: whatever it left in object is not
    // the component's to release.
    if (SUCCEEDED(hr) && object != nullptr) m_pSpeedSource = object;
}

void CLmHostClientLibrary::ReleaseSpeedSource() {
    if (m_pSpeedSource != nullptr) {
        IDispatch* object = m_pSpeedSource;
        m_pSpeedSource = nullptr;
        ReleaseObject(object);
    }
}

}  // namespace lmvod
