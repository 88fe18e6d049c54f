// The binary-interface basics shared by the component's interfaces and by the
// libraries it calls: result codes, the base interface with its reference
// counting, and the automation boolean.
//
// An interface is an abstract class whose operations are pure virtual
// functions in slot order; an object hands out a pointer to it, and callers
// reach the operations through the object's function table only. Objects may
// come from code built without C++ run-time type information, so callers never
// use dynamic_cast or typeid on them. The destructor is protected: an object
// ends through Release, never through delete.
//
// On Windows these are the system's own declarations (objbase.h): IUnknown,
// HRESULT, ULONG, VARIANT_BOOL and IID_IUnknown are brought into namespace
// lmvod, and the result codes (S_OK, E_FAIL, ...), SUCCEEDED and FAILED are
// the system's macros. Code written against the names below compiles for both
// homes; ULONG is what AddRef and Release return.
#pragma once

#include "lmvod/guid.h"

#ifdef _WIN32

#include <objbase.h>

namespace lmvod {
using ::HRESULT;
using ::IID_IUnknown;
using ::IUnknown;
using ::ULONG;
using ::VARIANT_BOOL;
}  // namespace lmvod

#else

#include <cstdint>

namespace lmvod {

// The count that AddRef and Release return.
using ULONG = uint32_t;

// Result of an interface operation: negative means failure.
using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// 16-bit automation boolean: true is -1 (all bits set), false is 0.
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {0x00000000u, 0x0000u, 0x0000u,
                                      {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The base of every interface. Slots: 0 QueryInterface, 1 AddRef, 2 Release.
class IUnknown {
public:
    // Stores in *ppv a referenced pointer to the interface iid of this object
    // and returns S_OK, or stores null and returns E_NOINTERFACE.
    virtual HRESULT QueryInterface(const GUID& iid, void** ppv) = 0;
    // Adds a reference; returns the new count (for diagnostics only).
    virtual ULONG AddRef() = 0;
    // Drops a reference; the object ends with its last one. Returns the new
    // count (for diagnostics only).
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

}  // namespace lmvod

#endif
