#include "shell/FileHelpers.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace fs = boost::filesystem;

namespace {

struct TempFolder {
    fs::path path = fs::temp_directory_path() / fs::unique_path("vlx-files-%%%%-%%%%");
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() {
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

mode_t ModeOf(const std::string& path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Sets VLX_APPDATA for the scope and restores the previous value.
struct AppDataVariable {
    explicit AppDataVariable(const std::string& value) {
        if (const char* old = std::getenv("VLX_APPDATA")) previous = old, hadPrevious = true;
        setenv("VLX_APPDATA", value.c_str(), 1);
    }
    ~AppDataVariable() {
        if (hadPrevious) setenv("VLX_APPDATA", previous.c_str(), 1);
        else unsetenv("VLX_APPDATA");
    }
    std::string previous;
    bool hadPrevious = false;
};

}  // namespace

TEST(ResolveDataFolder, CreatesMakerAndProductFoldersBelowTheApplicationDataRoot) {
    TempFolder root;
    AppDataVariable appData(root.path.string() + "/");  // a trailing separator changes nothing
    const std::string folder = Mox::ResolveDataFolder("Kestrix", "VLX Corvel", "vlxcorvel");
    EXPECT_EQ(folder, root.path.string() + "/Kestrix/VLX Corvel/");
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(ResolveDataFolder, MakesARelativeRootAbsolute) {
    TempFolder root;
    const fs::path before = fs::current_path();
    fs::create_directories(root.path / "work" / "demo");
    fs::current_path(root.path / "work");
    std::string folder;
    {
        AppDataVariable appData("./demo");
        folder = Mox::ResolveDataFolder("Kestrix", "VLX Corvel", "vlxcorvel");
    }
    fs::current_path(before);
    ASSERT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.back(), '/');
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fs::canonical(folder), fs::canonical(root.path / "work" / "demo" / "Kestrix" / "VLX Corvel"));
}

TEST(ResolveDataFolder, UsesAnExistingFolderUnchanged) {
    TempFolder root;
    AppDataVariable appData(root.path.string());
    fs::create_directories(root.path / "Kestrix" / "VLX Corvel");
    WriteFile(root / "Kestrix/VLX Corvel/models.db", "keep");
    EXPECT_EQ(Mox::ResolveDataFolder("Kestrix", "VLX Corvel", "vlxcorvel"), root / "Kestrix/VLX Corvel/");
    EXPECT_EQ(ReadFile(root / "Kestrix/VLX Corvel/models.db"), "keep");
}

TEST(ResolveDataFolder, FallsBackWithoutCreatingWhenTheRootIsNoFolder) {
    TempFolder root;
    AppDataVariable appData(root / "does-not-exist");
    EXPECT_EQ(Mox::ResolveDataFolder("Kestrix", "VLX Corvel", "vlxcorvel"), "/tmp/vlxcorvel/");
    EXPECT_FALSE(fs::exists(root / "does-not-exist"));
}

TEST(ResolveDataFolder, ThrowsWhenAFolderCannotBeCreated) {
    TempFolder root;
    AppDataVariable appData(root.path.string());
    WriteFile(root / "Kestrix", "a file where the maker folder belongs");
    EXPECT_THROW(Mox::ResolveDataFolder("Kestrix", "VLX Corvel", "vlxcorvel"), fs::filesystem_error);
}

TEST(ReplaceFile, ReplacesAnExistingDestinationOrSimplyRenames) {
    TempFolder folder;
    WriteFile(folder / "new", "new content");
    WriteFile(folder / "target", "old content");
    EXPECT_TRUE(Mox::ReplaceFile(folder / "new", folder / "target"));
    EXPECT_EQ(ReadFile(folder / "target"), "new content");
    EXPECT_FALSE(fs::exists(folder / "new"));

    WriteFile(folder / "another", "fresh");
    EXPECT_TRUE(Mox::ReplaceFile(folder / "another", folder / "absent"));
    EXPECT_EQ(ReadFile(folder / "absent"), "fresh");
}

TEST(ReplaceFile, AMissingSourceFailsSilentlyAndLeavesTheDestination) {
    TempFolder folder;
    WriteFile(folder / "target", "old content");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Mox::ReplaceFile(folder / "missing", folder / "target"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReadFile(folder / "target"), "old content");
}

TEST(SaveFile, AReaderNeverSeesAHalfWrittenFile) {
    TempFolder folder;
    const std::string target = folder / "models.db";
    const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
    ASSERT_TRUE(Mox::SaveFile(folder / "db.tmp", target, a));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = ReadFile(target);
            if (seen != a && seen != b) ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(Mox::SaveFile(folder / "db.tmp", target, i % 2 ? a : b));
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
    EXPECT_FALSE(fs::exists(folder / "db.tmp"));
}

TEST(SaveFile, TheSavedFileEndsUpReadableAndWritableByEveryone) {
    TempFolder folder;
    const mode_t oldMask = umask(077);
    const bool saved = Mox::SaveFile(folder / "cfgtemp.000", folder / "server.cfg", "[Tracking]\n");
    umask(oldMask);
    ASSERT_TRUE(saved);
    EXPECT_EQ(ModeOf(folder / "server.cfg"), 0666u);
    EXPECT_TRUE(Mox::HasUsersAccess(folder / "server.cfg", Mox::kFullFileAccess));
}

TEST(SaveFile, ATemporaryNameHoldingALinkIsReplacedNotFollowed) {
    TempFolder folder;
    WriteFile(folder / "victim", "untouched");
    fs::create_symlink(folder / "victim", folder / "otracker.tmp");
    ASSERT_TRUE(Mox::SaveFile(folder / "otracker.tmp", folder / "otracker.ref", "reference"));
    EXPECT_EQ(ReadFile(folder / "victim"), "untouched");
    EXPECT_EQ(ReadFile(folder / "otracker.ref"), "reference");
    EXPECT_FALSE(fs::is_symlink(folder / "otracker.ref"));
}

TEST(GrantUsersAccess, AMissingFileReturnsFalseAndPrintsNothing) {
    TempFolder folder;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool granted = Mox::GrantUsersAccess(folder / "vlxrack.log-", Mox::kFullFileAccess);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(granted);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST(GrantUsersAccess, SetsReadAndWriteForEveryoneAndNothingElse) {
    TempFolder folder;
    WriteFile(folder / "f", "x");
    chmod((folder / "f").c_str(), 04700);
    EXPECT_TRUE(Mox::GrantUsersAccess(folder / "f", Mox::kFullFileAccess));
    EXPECT_EQ(ModeOf(folder / "f"), 0666u);
}

TEST(GrantUsersAccess, DoesNotChangeTheTargetOfALink) {
    TempFolder folder;
    WriteFile(folder / "target", "x");
    chmod((folder / "target").c_str(), 0600);
    fs::create_symlink(folder / "target", folder / "link");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Mox::GrantUsersAccess(folder / "link", Mox::kFullFileAccess));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SetNamedSecurityInfo call failed for "), std::string::npos);
    EXPECT_EQ(ModeOf(folder / "target"), 0600u);
}

TEST(HasUsersAccess, NeedsReadAndWriteForEveryoneExceptForAnEmptyMask) {
    TempFolder folder;
    WriteFile(folder / "f", "x");
    struct Case {
        mode_t mode;
        unsigned int rights;
        bool expected;
    };
    const Case cases[] = {
        {0600, Mox::kFullFileAccess, false}, {0664, Mox::kFullFileAccess, false},
        {0666, Mox::kFullFileAccess, true},  {0777, Mox::kFullFileAccess, true},
        {0600, 0, true},                     {0000, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        chmod((folder / "f").c_str(), c.mode);
        EXPECT_EQ(Mox::HasUsersAccess(folder / "f", c.rights), c.expected);
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Mox::HasUsersAccess(folder / "missing", 0));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err, "");
    EXPECT_EQ(err, std::string("GetNamedSecurityInfo returned: ") + std::strerror(ENOENT) +
                       "\nGetNamedSecurityInfo error: " + std::strerror(ENOENT) + "\n");
}

TEST(FileExists, IsTrueForAnythingPresentAndFalseForMissingOrDangling) {
    TempFolder folder;
    WriteFile(folder / "file", "");
    fs::create_symlink(folder / "nowhere", folder / "dangling");
    EXPECT_TRUE(Mox::FileExists(folder / "file"));
    EXPECT_TRUE(Mox::FileExists(folder.path.string()));
    EXPECT_FALSE(Mox::FileExists(folder / "missing"));
    EXPECT_FALSE(Mox::FileExists(folder / "dangling"));
    EXPECT_FALSE(Mox::FileExists(""));
}

TEST(CopyFileContents, CopiesEveryByteAndIgnoresAMissingSource) {
    TempFolder folder;
    const std::string binary("a\0b\r\n\xff", 6);
    WriteFile(folder / "source", binary);
    WriteFile(folder / "destination", "much longer old content");
    Mox::CopyFileContents(folder / "source", folder / "destination");
    EXPECT_EQ(ReadFile(folder / "destination"), binary);

    Mox::CopyFileContents(folder / "missing", folder / "destination");
    EXPECT_EQ(ReadFile(folder / "destination"), binary);
    Mox::CopyFileContents(folder / "source", folder / "no-folder/destination");  // swallowed
}
