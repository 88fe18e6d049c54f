// The access key: its building blocks against published and independently
// computed vectors (access_key_check.py holds the same fixed vectors and
// checks keys made by the running component), and the secret's setting.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/access_key.h"
#include "platform/system.h"
#include "test_support.h"

namespace lmvod {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using link_test::KeyTime;

constexpr const char* kSecret = "Ab3dE7g";

TEST(AccessKeyTea, PublishedVectorChain) {
    // Wheeler and Needham's TEA test vectors: six words, all zero, in a ring;
    // step n enciphers words 0 and 1 keyed by words 2 to 5, then turns the
    // ring by one. The ring after steps 1, 2, 4, ..., 64 as published.
    const uint32_t expected[7][6] = {
        {0x41ea3a0a, 0x94baa940, 0, 0, 0, 0},
        {0x4e8e7829, 0x7d8236d8, 0, 0, 0, 0x41ea3a0a},
        {0xb84e28af, 0xb6b62088, 0, 0x41ea3a0a, 0x4e8e7829, 0xc88ba95e},
        {0x5ddf75d9, 0x7a4ce68f, 0xb84e28af, 0xa0a47295, 0xed650698, 0x1024eea0},
        {0x4ec5d2e2, 0x5ada1d89, 0xa9c3801a, 0x32a1e654, 0x08b63bb9, 0x21410574},
        {0x7d2c6c57, 0x7a6adb4d, 0x69c53e0f, 0x60388ada, 0xdf70a1f5, 0xd9cb4e09},
        {0x2bb0f1b3, 0xc023ed11, 0x5c60bff2, 0x7072d01c, 0x4513c5eb, 0x8f3a38ab},
    };
    uint32_t ring[6] = {};
    int row = 0;
    for (int n = 1; n <= 64; ++n) {
        TeaEncipher(ring[0], ring[1], ring + 2);
        if ((n & (n - 1)) == 0) {
            for (int i = 0; i < 6; ++i) EXPECT_EQ(ring[i], expected[row][i]) << "step " << n << " word " << i;
            ++row;
        }
        const uint32_t first = ring[0];
        for (int i = 0; i < 5; ++i) ring[i] = ring[i + 1];
        ring[5] = first;
    }
    EXPECT_EQ(row, 7);
}

TEST(AccessKeyTea, DecipherUndoesEncipher) {
    const uint32_t key[4] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
    uint32_t left = 0xdeadbeef, right = 0x0badf00d;
    TeaEncipher(left, right, key);
    EXPECT_NE(left, 0xdeadbeefu);
    TeaDecipher(left, right, key);
    EXPECT_EQ(left, 0xdeadbeefu);
    EXPECT_EQ(right, 0x0badf00du);
}

TEST(AccessKeyParts, WordToHexXorFoldAndDerivedKey) {
    char text[9] = {};
    WordToHex(0x0123abcdu, text);
    EXPECT_STREQ(text, "0123abcd");
    WordToHex(0u, text);
    EXPECT_STREQ(text, "00000000");
    WordToHex(0xFFFFFFFFu, text);
    EXPECT_STREQ(text, "ffffffff");

    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x10, 0x20, 0x30, 0x40, 0xFF};
    EXPECT_EQ(XorFold(bytes, 0), 0u);
    EXPECT_EQ(XorFold(bytes, 4), 0x04030201u);
    EXPECT_EQ(XorFold(bytes, 9), 0x443322EEu);

    uint8_t secretBlock[16] = {};
    std::memcpy(secretBlock, kSecret, 7);
    uint32_t k[4];
    DeriveTeaKey(secretBlock, k);
    EXPECT_EQ(k[0], 0x64545504u);
    EXPECT_EQ(k[1], 0x54550464u);
    EXPECT_EQ(k[2], 0x55046454u);
    EXPECT_EQ(k[3], 0x04645455u);
}

TEST(AccessKeyParts, TeaEncryptTouchesOnlyTheFirstHalfOfEachWholeStep) {
    uint8_t secretBlock[16] = {};
    std::memcpy(secretBlock, kSecret, 7);
    uint8_t block[40];
    for (int i = 0; i < 40; ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
    uint8_t original[40];
    std::memcpy(original, block, sizeof block);
    TeaEncrypt(block, sizeof block, secretBlock);
    EXPECT_NE(std::memcmp(block, original, 8), 0);
    EXPECT_EQ(std::memcmp(block + 8, original + 8, 8), 0);
    EXPECT_NE(std::memcmp(block + 16, original + 16, 8), 0);
    EXPECT_EQ(std::memcmp(block + 24, original + 24, 16), 0);  // second half and the 8-byte tail
}

TEST(AccessKeyParts, BytesToHexLowNibbleFirstAndRefusesShortRoom) {
    const uint8_t bytes[] = {0x3A, 0x00, 0xF1};
    char out[8];
    std::memset(out, '#', sizeof out);
    ASSERT_TRUE(BytesToHex(bytes, 3, out, 7));
    EXPECT_STREQ(out, "a3001f");
    std::memset(out, '#', sizeof out);
    EXPECT_FALSE(BytesToHex(bytes, 3, out, 6));
    EXPECT_FALSE(BytesToHex(bytes, 0, out, 0));
    for (const char c : out) EXPECT_EQ(c, '#');
    ASSERT_TRUE(BytesToHex(bytes, 0, out, 1));
    EXPECT_EQ(out[0], '\0');
}

TEST(AccessKeyMake, FixedVectorsComputedIndependently) {
    // Also printed by access_key_tool "fixed" and checked by the script.
    struct Vector {
        uint32_t t;
        uint8_t filler[8];
        const char* key;
    };
    const Vector vectors[] = {
        {0u, {1, 2, 3, 4, 5, 6, 7, 8}, "5d9ba3b6abe846211020304050607080"},
        {1797154293u, {1, 2, 3, 4, 5, 6, 7, 8}, "aa51b6d71e1a4a811020304050607080"},
        {0xFFFFFFFFu, {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18}, "cba7cf1e3eac24381a2b3c4d5e6f7081"},
        {1709214330u, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "110136398d32e256ffffffffffffffff"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(MakeAccessKeyWithFiller(v.t, kSecret, v.filler), v.key) << v.t;
        uint32_t t = 0;
        ASSERT_TRUE(KeyTime(v.key, kSecret, t));
        EXPECT_EQ(t, v.t);
    }
}

TEST(AccessKeyMake, AgreesWithTheStandInContentNetworksVector) {
    // The example that the stand-in content network documents for its own,
    // separately written key check.
    const uint8_t filler[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(MakeAccessKeyWithFiller(1700000000u, "Ab3xY9z", filler), "af0293195bcb8dcd1020304050607080");
}

TEST(AccessKeyMake, SameSecondSharesTheEncipheredHalfOnly) {
    const std::string a = MakeAccessKey(1797154293u, kSecret);
    const std::string b = MakeAccessKey(1797154293u, kSecret);
    ASSERT_EQ(a.size(), 32u);
    for (const char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    EXPECT_EQ(a.substr(0, 16), b.substr(0, 16));
    EXPECT_NE(a.substr(16), b.substr(16));
    uint32_t t = 0;
    ASSERT_TRUE(KeyTime(b, kSecret, t));
    EXPECT_EQ(t, 1797154293u);
    ASSERT_FALSE(KeyTime(b, "Ab3dE7h", t) && t == 1797154293u);
}

TEST(AccessSecretSetting, EnvironmentThenSettingsFileThenMissing) {
    TempDir dir;
    platform::SetHostExecutableDirectoryForTesting(dir.Path().string() + "/");
    std::string secret = "before";
    {
        ScopedEnv env("LMVOD_ACCESS_SECRET", std::nullopt);
        EXPECT_EQ(ReadAccessSecret(secret), AccessSecretStatus::kMissing);
        dir.Write("LmVodDownload.ini", "[Other]\nAccessSecret=Wrong12\n[network]\n accesssecret = FromIni\n");
        EXPECT_EQ(ReadAccessSecret(secret), AccessSecretStatus::kOk);
        EXPECT_EQ(secret, "FromIni");
        dir.Write("LmVodDownload.ini", "[Network]\nAccessSecret=\n");
        EXPECT_EQ(ReadAccessSecret(secret), AccessSecretStatus::kMissing);
        dir.Write("LmVodDownload.ini", "[Network]\nAccessSecret=TooLong8\n");
        EXPECT_EQ(ReadAccessSecret(secret), AccessSecretStatus::kMalformed);
    }
    {
        ScopedEnv env("LMVOD_ACCESS_SECRET", std::string("FromEnv"));
        EXPECT_EQ(ReadAccessSecret(secret), AccessSecretStatus::kOk);  // wins over the malformed file
        EXPECT_EQ(secret, "FromEnv");
    }
    {
        ScopedEnv env("LMVOD_ACCESS_SECRET", std::string("Short"));
        EXPECT_EQ(ReadAccessSecret(secret), AccessSecretStatus::kMalformed);
        EXPECT_EQ(secret, "FromEnv");
    }
    {
        // An empty variable counts as missing: the settings file still serves.
        ScopedEnv env("LMVOD_ACCESS_SECRET", std::string(""));
        dir.Write("LmVodDownload.ini", "[Network]\nAccessSecret=FromIni\n");
        EXPECT_EQ(ReadAccessSecret(secret), AccessSecretStatus::kOk);
        EXPECT_EQ(secret, "FromIni");
    }
    platform::SetHostExecutableDirectoryForTesting("");
    EXPECT_TRUE(IsValidAccessSecret("a b~!@#"));
    EXPECT_FALSE(IsValidAccessSecret(std::string("abc\0def", 7)));
    EXPECT_FALSE(IsValidAccessSecret("abc\xC3\xA9" "de"));
}

}  // namespace
}  // namespace lmvod
