/* A stand-in for the host installation's object-manager library, written in
 * plain C with hand-made function tables so that it checks the binary
 * contract (slot positions, argument passing) independently of the
 * component's C++ interface declarations.
 *
 * Behaviour comes from the environment variable FAKE_MODHUB_MODE, read at
 * every GetObjectManager call:
 *   vip (default)   user state 0, VIP answer -1
 *   notvip1         VIP answer 1          notvip0      VIP answer 0
 *   nomanager       no manager            noservice    slot 10 fails, no object
 *   nullservice     slot 10 succeeds without an object
 *   nopassport      the service object lacks the passport interface
 *   userstate       slot 14 writes 3      userstatefails  slot 14 fails but writes 0
 * The passport interface answers only to {E9E2A575-DB55-4D25-9006-643FA9E30BF1}.
 * FakeModhubControl() exposes counters; when the library is unloaded it sets
 * FAKE_MODHUB_UNLOADED to "clean" or "objects-alive". */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef int32_t HRESULT;
typedef void (*Slot)(void);

typedef struct {
    uint32_t data1;
    uint16_t data2, data3;
    uint8_t data4[8];
} Guid;

typedef struct {
    int getObjectManagerCalls;
    int getServiceCalls;
    int userStateCalls;
    int vipStateCalls;
    int32_t userStateOnEntry;
    int16_t vipOnEntry;
    Guid lastIid;
    uint16_t contractId[128]; /* UTF-16, zero-terminated, as received */
    int managerRefs, serviceRefs, passportRefs;
} FakeControl;

typedef struct {
    const Slot* table;
    int* refs;
} Object;

static FakeControl g_control;
static char g_mode[32];

static const Guid kPassportIid = {0xE9E2A575u, 0xDB55u, 0x4D25u, {0x90, 0x06, 0x64, 0x3F, 0xA9, 0xE3, 0x0B, 0xF1}};
static const Guid kUnknownIid = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

static int Mode(const char* name) { return strcmp(g_mode, name) == 0; }

static HRESULT QueryNothing(Object* self, const Guid* iid, void** out);
static HRESULT ServiceQuery(Object* self, const Guid* iid, void** out);
static uint32_t AddRef(Object* self) { return (uint32_t)++*self->refs; }
static uint32_t Release(Object* self) { return (uint32_t)--*self->refs; }
static HRESULT Unused(Object* self) { (void)self; return (HRESULT)0x80004001u; }

static Object g_service;
static Object g_passport;

static HRESULT GetService(Object* self, const uint16_t* contractId, Object** out) {
    (void)self;
    ++g_control.getServiceCalls;
    size_t n = 0;
    for (; contractId[n] != 0 && n + 1 < sizeof g_control.contractId / 2; ++n) g_control.contractId[n] = contractId[n];
    g_control.contractId[n] = 0;
    if (Mode("noservice")) return (HRESULT)0x80004005u;
    if (Mode("nullservice")) return 0;
    ++g_control.serviceRefs;
    *out = &g_service;
    return 0;
}

static HRESULT GetUserState(Object* self, int32_t* state) {
    (void)self;
    ++g_control.userStateCalls;
    g_control.userStateOnEntry = *state;
    if (Mode("userstate")) *state = 3;
    else *state = 0;
    return Mode("userstatefails") ? (HRESULT)0x80004005u : 0;
}

static HRESULT GetVipState(Object* self, int16_t* vip) {
    (void)self;
    ++g_control.vipStateCalls;
    g_control.vipOnEntry = *vip;
    *vip = Mode("notvip1") ? 1 : Mode("notvip0") ? 0 : -1;
    return 0;
}

static const Slot kManagerTable[11] = {
    (Slot)QueryNothing, (Slot)AddRef, (Slot)Release, (Slot)Unused, (Slot)Unused, (Slot)Unused,
    (Slot)Unused,       (Slot)Unused, (Slot)Unused,  (Slot)Unused, (Slot)GetService,
};
static const Slot kServiceTable[3] = {(Slot)ServiceQuery, (Slot)AddRef, (Slot)Release};
static const Slot kPassportTable[19] = {
    (Slot)QueryNothing, (Slot)AddRef, (Slot)Release, (Slot)Unused,      (Slot)Unused, (Slot)Unused, (Slot)Unused,
    (Slot)Unused,       (Slot)Unused, (Slot)Unused,  (Slot)Unused,      (Slot)Unused, (Slot)Unused, (Slot)Unused,
    (Slot)GetUserState, (Slot)Unused, (Slot)Unused,  (Slot)Unused,      (Slot)GetVipState,
};

static Object g_manager = {kManagerTable, &g_control.managerRefs};
static Object g_service = {kServiceTable, &g_control.serviceRefs};
static Object g_passport = {kPassportTable, &g_control.passportRefs};

static HRESULT QueryNothing(Object* self, const Guid* iid, void** out) {
    (void)self;
    (void)iid;
    *out = NULL;
    return (HRESULT)0x80004002u;
}

static HRESULT ServiceQuery(Object* self, const Guid* iid, void** out) {
    g_control.lastIid = *iid;
    if (memcmp(iid, &kUnknownIid, sizeof *iid) == 0) {
        AddRef(self);
        *out = self;
        return 0;
    }
    if (!Mode("nopassport") && memcmp(iid, &kPassportIid, sizeof *iid) == 0) {
        ++g_control.passportRefs;
        *out = &g_passport;
        return 0;
    }
    *out = NULL;
    return (HRESULT)0x80004002u;
}

EXPORT void GetObjectManager(Object** out) {
    const char* mode = getenv("FAKE_MODHUB_MODE");
    strncpy(g_mode, mode != NULL ? mode : "vip", sizeof g_mode - 1);
    ++g_control.getObjectManagerCalls;
    if (Mode("nomanager")) return;
    ++g_control.managerRefs;
    *out = &g_manager;
}

EXPORT FakeControl* FakeModhubControl(void) { return &g_control; }

__attribute__((destructor)) static void OnUnload(void) {
    const int alive = g_control.managerRefs != 0 || g_control.serviceRefs != 0 || g_control.passportRefs != 0;
    setenv("FAKE_MODHUB_UNLOADED", alive ? "objects-alive" : "clean", 1);
}
