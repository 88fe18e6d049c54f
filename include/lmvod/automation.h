// Automation basics shared by the component and its hosts: COM strings
// (BSTR), the variant that carries a date, call arguments, and the IDispatch
// interface (calls by member number).
//
// BSTR: a UTF-16 text preceded by its length in bytes (a 32-bit count stored
// just before the first character) and followed by a 0 character. A BSTR is
// the address of its first character, so it reads as a 0-terminated string.
// The functions below are inline and use the C heap, so a host that loads the
// library at run time (without linking it) can make and free the strings it
// passes, and both sides free each other's strings alike. A null BSTR is the
// empty text.
//
// On Windows all of this is the system's own (oleauto.h, oleaut32.dll): BSTR
// is a wide string made and freed by oleaut32's SysAllocString family, and
// VARIANT, DISPPARAMS, IDispatch, IClassFactory and ITypeInfo are the
// system's types, brought into namespace lmvod. OLECHAR is the character of
// a BSTR on both homes (char16_t here, wchar_t there, both UTF-16); the
// VT_, DISP_E_ and DISPATCH_ names, IID_NULL and LOCALE_USER_DEFAULT are the
// system's.
#pragma once

#include "lmvod/com_base.h"

#ifdef _WIN32

#include <oleauto.h>

namespace lmvod {
using ::BSTR;
using ::DISPID;
using ::DISPPARAMS;
using ::EXCEPINFO;
using ::IClassFactory;
using ::IDispatch;
using ::IID_IClassFactory;
using ::IID_IDispatch;
using ::ITypeInfo;
using ::LCID;
using ::OLECHAR;
using ::SysAllocString;
using ::SysAllocStringLen;
using ::SysFreeString;
using ::SysStringLen;
using ::VARIANT;
using ::VARIANTARG;
using ::VARTYPE;
}  // namespace lmvod

#else

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace lmvod {

// The character of a BSTR: UTF-16.
using OLECHAR = char16_t;
using BSTR = char16_t*;
using DISPID = int32_t;
using LCID = uint32_t;

// A new BSTR holding length characters copied from text (null text: length
// zero characters). Null when memory runs out or length is negative.
inline BSTR SysAllocStringLen(const char16_t* text, int32_t length) {
    if (length < 0 || length > (INT32_MAX - 8) / 2) return nullptr;
    const size_t bytes = static_cast<size_t>(length) * 2;
    auto* block = static_cast<uint8_t*>(std::malloc(4 + bytes + 2));
    if (!block) return nullptr;
    const uint32_t prefix = static_cast<uint32_t>(bytes);
    std::memcpy(block, &prefix, 4);
    auto* chars = reinterpret_cast<char16_t*>(block + 4);
    if (text)
        std::memcpy(chars, text, bytes);
    else
        std::memset(chars, 0, bytes);
    chars[length] = 0;
    return chars;
}

// A new BSTR of a 0-terminated text; null for a null text.
inline BSTR SysAllocString(const char16_t* text) {
    if (!text) return nullptr;
    int32_t n = 0;
    while (text[n] != 0) ++n;
    return SysAllocStringLen(text, n);
}

// Characters in the string (0 for null).
inline uint32_t SysStringLen(const char16_t* text) {
    if (!text) return 0;
    uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<const uint8_t*>(text) - 4, 4);
    return bytes / 2;
}

// Frees a string made by SysAllocString(Len); null is allowed.
inline void SysFreeString(BSTR text) {
    if (text) std::free(reinterpret_cast<uint8_t*>(text) - 4);
}

// Variant types used here. The numeric ones (signed and unsigned integers of
// each width, the two floating-point types and currency) may also carry the
// server time of SetPlayInfo, as a number of days.
using VARTYPE = uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R4 = 4;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_CY = 6;
inline constexpr VARTYPE VT_DATE = 7;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_I1 = 16;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_INT = 22;
inline constexpr VARTYPE VT_UINT = 23;
inline constexpr VARTYPE VT_BYREF = 0x4000;

class IDispatch;

// A tagged value. date is an automation date: days since 1899-12-30 00:00,
// the fraction of a day being the time. cyVal is currency: the amount times
// 10000.
struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    uint16_t reserved1 = 0;
    uint16_t reserved2 = 0;
    uint16_t reserved3 = 0;
    union {
        int32_t lVal;
        int8_t cVal;
        uint8_t bVal;
        int16_t iVal;
        uint16_t uiVal;
        uint32_t ulVal;
        int64_t llVal;
        uint64_t ullVal;
        float fltVal;
        double dblVal;
        int64_t cyVal;
        double date;
        BSTR bstrVal;
        VARIANT_BOOL boolVal;
        IDispatch* pdispVal;
        IUnknown* punkVal;
        int32_t* plVal;
    };
    VARIANT() : lVal(0) {}
};
using VARIANTARG = VARIANT;

// Arguments of IDispatch::Invoke, in reverse order (the last argument first).
struct DISPPARAMS {
    VARIANTARG* rgvarg = nullptr;
    DISPID* rgdispidNamedArgs = nullptr;
    uint32_t cArgs = 0;
    uint32_t cNamedArgs = 0;
};

struct EXCEPINFO;  // never filled by this component
class ITypeInfo;   // type information is not provided

inline constexpr uint16_t DISPATCH_METHOD = 1;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = static_cast<HRESULT>(0x8002000Fu);

// {00020400-0000-0000-C000-000000000046}
inline constexpr GUID IID_IDispatch = {0x00020400u, 0x0000u, 0x0000u,
                                       {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000000-0000-0000-0000-000000000000}
inline constexpr GUID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Slots after IUnknown's: 3 GetTypeInfoCount, 4 GetTypeInfo, 5 GetIDsOfNames,
// 6 Invoke.
class IDispatch : public IUnknown {
public:
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(const GUID& iid, char16_t** names, uint32_t count, LCID locale,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID member, const GUID& iid, LCID locale, uint16_t flags,
                           DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                           uint32_t* argumentError) = 0;

protected:
    ~IDispatch() = default;
};

// {00000001-0000-0000-C000-000000000046}
inline constexpr GUID IID_IClassFactory = {0x00000001u, 0x0000u, 0x0000u,
                                           {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Makes objects of one class. Slots after IUnknown's: 3 CreateInstance,
// 4 LockServer.
class IClassFactory : public IUnknown {
public:
    // outer: the aggregating object's IUnknown, or null. With an outer object
    // only IID_IUnknown may be asked for (the inner object's own IUnknown).
    virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** object) = 0;
    virtual HRESULT LockServer(int32_t lock) = 0;

protected:
    ~IClassFactory() = default;
};

}  // namespace lmvod

#endif
