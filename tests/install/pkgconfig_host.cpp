// Built by test_install with nothing but the installed pkg-config file's
// flags: makes a download object and sees StartDownload refuse an empty link.
#include <lmvod/lmvod_download.h>

#include <cstdio>

int main() {
    using namespace lmvod;
    IClassFactory* factory = nullptr;
    ILmDownload* download = nullptr;
    if (FAILED(DllGetClassObject(CLSID_LmDownload, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
        return 1;
    const HRESULT made = factory->CreateInstance(nullptr, IID_ILmDownload, reinterpret_cast<void**>(&download));
    factory->Release();
    if (FAILED(made)) return 1;
    BSTR save = SysAllocStringLen(u"x.bin", 5);
    const HRESULT status = download->StartDownload(nullptr, 1, save, nullptr);
    SysFreeString(save);
    download->Release();
    std::printf(status == -5 ? "empty link refused\n" : "StartDownload gave %d\n", static_cast<int>(status));
    return 0;
}
