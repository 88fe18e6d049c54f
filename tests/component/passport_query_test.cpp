// The passport query against real shared libraries built with these tests
// (fake_modhub.c plays the host's object manager and passport service).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "component/passport_query.h"
#include "platform/system.h"
#include "platform/text_encoding.h"
#include "support/scoped_env.h"

namespace lmvod {
namespace {

using test_support::ScopedEnv;

// Same layout as FakeControl in fake_modhub.c.
struct FakeControl {
    int getObjectManagerCalls;
    int getServiceCalls;
    int userStateCalls;
    int vipStateCalls;
    int32_t userStateOnEntry;
    int16_t vipOnEntry;
    GUID lastIid;
    char16_t contractId[128];
    int managerRefs, serviceRefs, passportRefs;
};

class PassportQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No settings file can interfere: the host folder is one without it.
        platform::SetHostExecutableDirectoryForTesting("/nonexistent-lmvod-host/");
        // Hold the fake loaded so that its counters can be read afterwards.
        m_handle = ::dlopen(FAKE_MODHUB_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << ::dlerror();
        auto control = reinterpret_cast<FakeControl* (*)()>(::dlsym(m_handle, "FakeModhubControl"));
        ASSERT_NE(control, nullptr);
        m_control = control();
        *m_control = FakeControl{};
    }
    void TearDown() override {
        if (m_handle != nullptr) ::dlclose(m_handle);
        platform::SetHostExecutableDirectoryForTesting("");
    }

    void ExpectAllReleased() const {
        EXPECT_EQ(m_control->managerRefs, 0);
        EXPECT_EQ(m_control->serviceRefs, 0);
        EXPECT_EQ(m_control->passportRefs, 0);
    }

    ScopedEnv m_library{"LMVOD_MODHUB_LIBRARY", std::string(FAKE_MODHUB_PATH)};
    ScopedEnv m_domain{"LMVOD_PASSPORT_DOMAIN", std::nullopt};
    ScopedEnv m_iid{"LMVOD_PASSPORT_IID", std::nullopt};
    void* m_handle = nullptr;
    FakeControl* m_control = nullptr;
};

TEST_F(PassportQueryTest, AnswersTable) {
    struct Case {
        const char* mode;
        int32_t result;
        int services, userStates, vipStates;
    };
    const Case cases[] = {
        {"vip", 1, 1, 1, 1},
        {"notvip1", 0, 1, 1, 1},          // 1 is not the automation value true
        {"notvip0", 0, 1, 1, 1},
        {"userstate", 0, 1, 1, 0},        // a nonzero state ends the query
        {"userstatefails", 1, 1, 1, 1},   // only the written values count
        {"nomanager", 0, 0, 0, 0},
        {"noservice", 0, 1, 0, 0},
        {"nullservice", 0, 1, 0, 0},
        {"nopassport", 0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        *m_control = FakeControl{};
        ScopedEnv mode("FAKE_MODHUB_MODE", std::string(c.mode));
        EXPECT_EQ(QueryPassportVip(), c.result);
        EXPECT_EQ(m_control->getObjectManagerCalls, 1);
        EXPECT_EQ(m_control->getServiceCalls, c.services);
        EXPECT_EQ(m_control->userStateCalls, c.userStates);
        EXPECT_EQ(m_control->vipStateCalls, c.vipStates);
        ExpectAllReleased();
        if (c.userStates != 0) {
            EXPECT_EQ(m_control->userStateOnEntry, 0);
        }
        if (c.vipStates != 0) {
            EXPECT_EQ(m_control->vipOnEntry, 0);
        }
    }
}

TEST_F(PassportQueryTest, DefaultContractAndInterfaceAndTheirSettings) {
    ScopedEnv mode("FAKE_MODHUB_MODE", std::string("vip"));
    ASSERT_EQ(QueryPassportVip(), 1);
    EXPECT_EQ(platform::Utf16ToUtf8(m_control->contractId), "@lumora.com/passport;1");
    GUID expected;
    ASSERT_TRUE(ParseGuidText(kDefaultPassportInterfaceId, expected));
    EXPECT_TRUE(m_control->lastIid == expected);

    // Another deployment: its domain reaches the contract identifier, and a
    // passport interface identifier the service does not know gives 0.
    ScopedEnv domain("LMVOD_PASSPORT_DOMAIN", std::string("passport.example.org"));
    ScopedEnv iid("LMVOD_PASSPORT_IID", std::string("{00112233-4455-6677-8899-AABBCCDDEEFF}"));
    EXPECT_EQ(QueryPassportVip(), 0);
    EXPECT_EQ(platform::Utf16ToUtf8(m_control->contractId), "@passport.example.org/passport;1");
    const GUID other = {0x00112233u, 0x4455u, 0x6677u, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    EXPECT_TRUE(m_control->lastIid == other);
    ExpectAllReleased();
}

TEST_F(PassportQueryTest, MalformedInterfaceIdLoadsNothing) {
    ScopedEnv iid("LMVOD_PASSPORT_IID", std::string("not-a-guid"));
    EXPECT_EQ(QueryPassportVip(), 0);
    EXPECT_EQ(m_control->getObjectManagerCalls, 0);
}

TEST(PassportQueryLibrary, MissingLibraryOrExportGivesZero) {
    platform::SetHostExecutableDirectoryForTesting("/nonexistent-lmvod-host/");
    {
        ScopedEnv library("LMVOD_MODHUB_LIBRARY", std::string("/nonexistent-lmvod/libmodhub.so"));
        EXPECT_EQ(QueryPassportVip(), 0);
    }
    {
        ScopedEnv library("LMVOD_MODHUB_LIBRARY", std::nullopt);  // the default name, not installed here
        EXPECT_EQ(QueryPassportVip(), 0);
    }
    {
        ScopedEnv library("LMVOD_MODHUB_LIBRARY", std::string(FAKE_MODHUB_NOEXPORT_PATH));
        EXPECT_EQ(QueryPassportVip(), 0);
        // The library without the export was released again, not left loaded.
        void* still = ::dlopen(FAKE_MODHUB_NOEXPORT_PATH, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(still, nullptr);
        if (still != nullptr) ::dlclose(still);
    }
    platform::SetHostExecutableDirectoryForTesting("");
}

TEST(PassportQueryLibrary, EverythingReleasedBeforeTheLibraryGoes) {
    // Nobody else holds the fake: the query's release really unloads it, and
    // the fake notes whether any of its objects was still referenced then.
    platform::SetHostExecutableDirectoryForTesting("/nonexistent-lmvod-host/");
    ScopedEnv library("LMVOD_MODHUB_LIBRARY", std::string(FAKE_MODHUB_PATH));
    for (const char* mode : {"vip", "nomanager", "nopassport", "userstate"}) {
        ScopedEnv state("FAKE_MODHUB_MODE", std::string(mode));
        ScopedEnv unloaded("FAKE_MODHUB_UNLOADED", std::nullopt);
        EXPECT_EQ(QueryPassportVip(), std::string(mode) == "vip" ? 1 : 0);
        const char* note = std::getenv("FAKE_MODHUB_UNLOADED");
        ASSERT_NE(note, nullptr) << mode << ": the library stayed loaded";
        EXPECT_STREQ(note, "clean") << mode;
    }
    platform::SetHostExecutableDirectoryForTesting("");
}

TEST(PassportQueryGuid, ParseGuidText) {
    GUID g{};
    ASSERT_TRUE(ParseGuidText("{E9E2A575-DB55-4D25-9006-643FA9E30BF1}", g));
    const GUID expected = {0xE9E2A575u, 0xDB55u, 0x4D25u, {0x90, 0x06, 0x64, 0x3F, 0xA9, 0xE3, 0x0B, 0xF1}};
    EXPECT_TRUE(g == expected);
    GUID h{};
    ASSERT_TRUE(ParseGuidText("e9e2a575-db55-4d25-9006-643fa9e30bf1", h));
    EXPECT_TRUE(h == expected);
    for (const char* bad : {"", "{E9E2A575-DB55-4D25-9006-643FA9E30BF1", "E9E2A575DB554D259006643FA9E30BF1",
                            "{E9E2A575-DB55-4D25-9006-643FA9E30BFG}", "{E9E2A575+DB55-4D25-9006-643FA9E30BF1}"}) {
        GUID keep = expected;
        EXPECT_FALSE(ParseGuidText(bad, keep)) << bad;
        EXPECT_TRUE(keep == expected);
    }
}

}  // namespace
}  // namespace lmvod
