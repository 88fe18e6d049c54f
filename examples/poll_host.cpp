// A host of the download component with its own poll() loop: downloads one
// plain link through the accelerator on 127.0.0.1:PORT.
//
//   poll_host PORT LINK SAVE_PATH
//
// Everything happens on this one thread: StartDownload, the component's
// messages (dispatched when its descriptor is readable) and the callbacks.
// Texts cross the interface through the library's UTF-8 helpers; a failure
// is told with the object's stop detail.
#include <lmvod/lmvod_download.h>
#include <lmvod/message_pump.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace lmvod;

static BSTR Text(const char* utf8) { return LmVodBstrFromUtf8(utf8, std::strlen(utf8)); }

// What failed, as the object tells it after its stop report: printed when
// it has something to say.
static void PrintStopDetail(ILmDownload* download) {
    ILmDownloadStopDetail* detail = nullptr;
    if (FAILED(download->QueryInterface(IID_ILmDownloadStopDetail, reinterpret_cast<void**>(&detail)))) return;
    BSTR text = nullptr;
    if (detail->GetStopDetail(&text) == S_OK) {
        char* utf8 = LmVodUtf8FromBstr(text, nullptr);
        if (utf8) std::printf("  %s\n", utf8);
        LmVodFreeUtf8(utf8);
    }
    SysFreeString(text);
    detail->Release();
}

class CallBack final : public ILmDownloadCallBack {
public:
    HRESULT QueryInterface(const GUID&, void** object) override { *object = nullptr; return E_NOINTERFACE; }
    uint32_t AddRef() override { return 2; }  // lives on main's stack
    uint32_t Release() override { return 1; }
    HRESULT OnStartBinding() override { return S_OK; }
    HRESULT OnProgress(uint32_t done, uint32_t total, uint32_t status, BSTR) override {
        if (status == 11 || status == 12) std::printf("%u of %u bytes\n", done, total);
        return S_OK;
    }
    HRESULT OnStopBinding(int32_t code, BSTR) override { stopped = true; result = code; return S_OK; }
    bool stopped = false;
    int32_t result = 0;
};

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: poll_host PORT LINK SAVE_PATH\n");
        return 2;
    }
    IClassFactory* factory = nullptr;
    ILmDownload* download = nullptr;
    if (FAILED(DllGetClassObject(CLSID_LmDownload, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
        FAILED(factory->CreateInstance(nullptr, IID_ILmDownload, reinterpret_cast<void**>(&download))))
        return 3;
    factory->Release();

    CallBack callBack;
    BSTR link = Text(argv[2]), save = Text(argv[3]);
    const HRESULT status = download->StartDownload(link, std::atoi(argv[1]), save, &callBack);
    SysFreeString(link);
    SysFreeString(save);
    if (status != 0) {
        std::fprintf(stderr, "StartDownload: %d\n", static_cast<int>(status));
        return 1;
    }
    pollfd fd{LmVodGetMessageFd(), POLLIN, 0};  // add your own descriptors beside it
    while (!callBack.stopped)
        if (poll(&fd, 1, -1) > 0) LmVodDispatchMessages();
    // The worker may still send a last message after the stop report; keep
    // answering for a moment before the process ends.
    while (poll(&fd, 1, 300) > 0) LmVodDispatchMessages();
    std::printf("stop code %d\n", static_cast<int>(callBack.result));
    if (callBack.result != 0) PrintStopDetail(download);
    download->Release();
    return callBack.result == 0 ? 0 : 1;
}
