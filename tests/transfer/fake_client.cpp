// A stand-in for the host client's library, loaded by the request procedures
// under test through LMVOD_CLIENT_LIBRARY. It exports the two functions the
// component looks for, written as a host client would write them against
// include/lmvod/automation.h.
//
// Behaviour comes from the environment variable FAKE_CLIENT_MODE, read at
// every call:
//   ok (default)  user agent "FakeClient/7.1"; speed sources answer member 67
//                 with speed 4321
//   crlf          a user agent with a line break in it
//   nosource      the factory succeeds without an object
// FakeClientLiveObjects() counts speed sources not yet released;
// FakeClientLastQuery() is the query of the latest member-67 call (UTF-8,
// ASCII only).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lmvod/automation.h"

namespace {

std::atomic<int> g_liveObjects{0};
std::string g_lastQuery;

std::string Mode() {
    const char* mode = std::getenv("FAKE_CLIENT_MODE");
    return mode ? mode : "ok";
}

class SpeedSource final : public lmvod::IDispatch {
public:
    SpeedSource() { ++g_liveObjects; }
    lmvod::HRESULT QueryInterface(const lmvod::GUID&, void** object) override {
        *object = nullptr;
        return lmvod::E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override {
        const uint32_t left = --m_refs;
        if (left == 0) {
            --g_liveObjects;
            delete this;
        }
        return left;
    }
    lmvod::HRESULT GetTypeInfoCount(uint32_t* count) override {
        *count = 0;
        return lmvod::S_OK;
    }
    lmvod::HRESULT GetTypeInfo(uint32_t, lmvod::LCID, lmvod::ITypeInfo**) override { return lmvod::E_NOTIMPL; }
    lmvod::HRESULT GetIDsOfNames(const lmvod::GUID&, char16_t**, uint32_t, lmvod::LCID, lmvod::DISPID*) override {
        return lmvod::E_NOTIMPL;
    }
    lmvod::HRESULT Invoke(lmvod::DISPID member, const lmvod::GUID&, lmvod::LCID, uint16_t,
                          lmvod::DISPPARAMS* params, lmvod::VARIANT*, lmvod::EXCEPINFO*, uint32_t*) override {
        if (member != 67) return lmvod::DISP_E_MEMBERNOTFOUND;
        if (params == nullptr || params->cArgs != 2) return lmvod::DISP_E_BADPARAMCOUNT;
        lmvod::VARIANT& speed = params->rgvarg[0];
        lmvod::VARIANT& query = params->rgvarg[1];
        if (speed.vt != (lmvod::VT_BYREF | lmvod::VT_I4) || query.vt != lmvod::VT_BSTR)
            return lmvod::DISP_E_TYPEMISMATCH;
        g_lastQuery.clear();
        for (uint32_t i = 0; i < lmvod::SysStringLen(query.bstrVal); ++i)
            g_lastQuery.push_back(static_cast<char>(query.bstrVal[i]));
        *speed.plVal = 4321;
        return lmvod::S_OK;
    }

private:
    ~SpeedSource() = default;
    std::atomic<uint32_t> m_refs{1};
};

}  // namespace

extern "C" {

const char* LmVodGetUserAgent();
lmvod::HRESULT LmVodCreateSpeedSource(lmvod::IDispatch** source);
int FakeClientLiveObjects();
const char* FakeClientLastQuery();

__attribute__((visibility("default"))) const char* LmVodGetUserAgent() {
    return Mode() == "crlf" ? "FakeClient/7.1\r\nX-Injected: 1" : "FakeClient/7.1";
}

__attribute__((visibility("default"))) lmvod::HRESULT LmVodCreateSpeedSource(lmvod::IDispatch** source) {
    if (source == nullptr) return lmvod::E_POINTER;
    *source = Mode() == "nosource" ? nullptr : new SpeedSource();
    return lmvod::S_OK;
}

__attribute__((visibility("default"))) int FakeClientLiveObjects() {
    return g_liveObjects.load();
}

__attribute__((visibility("default"))) const char* FakeClientLastQuery() {
    return g_lastQuery.c_str();
}

}  // extern "C"
