// Registration records: DllRegisterServer writes this component's three
// sections into the registration file and keeps everyone else's;
// DllUnregisterServer takes only its own out. The file is replaced through a
// temporary beside it that is never written through a planted link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lmvod/lmvod_download.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using lmvod::test_support::ScopedEnv;
using lmvod::test_support::TempDir;

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr char kOtherSection[] = "[CLSID\\{00000000-1111-2222-3333-444444444444}]\nName=Other\n";

TEST(Registration, AddsItsOwnSectionsAndTakesOnlyThoseOut) {
    TempDir config;
    ScopedEnv home("XDG_CONFIG_HOME", config.Path().string());
    const std::filesystem::path file = config.Path() / "lmvoddownload" / "registrations.ini";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << kOtherSection;

    ASSERT_EQ(DllRegisterServer(), lmvod::S_OK);
    const std::string registered = ReadText(file);
    EXPECT_EQ(registered.rfind(kOtherSection, 0), 0u) << registered;
    for (const char* line : {"Name=LmDownload Class\n", "ThreadingModel=Apartment\n", "Name=ILmDownload\n",
                             "Name=LmVodDownload 1.0 Type Library\n", "InprocServer32="})
        EXPECT_NE(registered.find(line), std::string::npos) << line;

    ASSERT_EQ(DllRegisterServer(), lmvod::S_OK);  // again: still one copy of each section
    EXPECT_EQ(ReadText(file), registered);

    ASSERT_EQ(DllUnregisterServer(), lmvod::S_OK);
    EXPECT_EQ(ReadText(file), kOtherSection);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".new"));
}

TEST(Registration, NeverWritesThroughALinkPlantedAtItsTemporaryName) {
    TempDir config;
    ScopedEnv home("XDG_CONFIG_HOME", config.Path().string());
    const std::filesystem::path file = config.Path() / "lmvoddownload" / "registrations.ini";
    std::filesystem::create_directories(file.parent_path());
    const std::string victim = config.Write("victim.txt", "keep me\n");
    ASSERT_EQ(::symlink(victim.c_str(), (file.string() + ".new").c_str()), 0);

    ASSERT_EQ(DllRegisterServer(), lmvod::S_OK);
    EXPECT_EQ(ReadText(victim), "keep me\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_NE(ReadText(file).find("Name=LmDownload Class\n"), std::string::npos);
}

}  // namespace
