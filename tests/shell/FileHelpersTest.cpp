/*
 * Runs the file helpers of namespace Mox against the real file system: a test fills a scratch
 * folder with files, links or FIFOs, calls a helper, then checks the result, the bytes, the mode
 * bits and the text on stderr. TempFolder owns the scratch folder and AppDataVariable the
 * environment variable that ResolveDataFolder reads; both undo their work on leaving scope. The
 * umask, the current directory and the resource limits belong to the whole process, so the tests
 * restore the first two before checking results and lower the limit only in a forked child.
 */
#include "shell/FileHelpers.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <regex>
#include <set>
#include <thread>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace fs = boost::filesystem;

namespace {

struct TempFolder {
    // unique_path replaces each % with a random hexadecimal digit, so tests running at the same
    // time get separate folders.
    fs::path path = fs::temp_directory_path() / fs::unique_path("vlx-files-%%%%-%%%%");
    TempFolder() { fs::create_directories(path); }
    // The error_code overload keeps a failed removal from throwing out of a destructor. remove_all
    // deletes a symbolic link itself and does not descend into its target.
    ~TempFolder() {
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // Returns a string, which the helpers take, and keeps a trailing slash in the name: root /
    // "Kestrix/VLX Corvel/" still ends in one, as the comparisons with ResolveDataFolder need.
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Gives an empty string for a file that cannot be opened, so a caller that must tell absent from
// empty has to check existence as well. Links are followed.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on. An existing file is truncated, and a link at the path would be
// written through.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// lstat reports on a link itself, not its target. The mask keeps the set-user-ID, set-group-ID and
// sticky bits, so a stray one fails a comparison with 0666. If lstat fails, the zeroed struct
// makes the result 0.
mode_t ModeOf(const std::string& path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Sets VLX_APPDATA for the scope and restores the previous value.
struct AppDataVariable {
    explicit AppDataVariable(const std::string& value) {
        // The old value is copied before setenv runs, because setenv may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv("VLX_APPDATA")) previous = old, hadPrevious = true;
        setenv("VLX_APPDATA", value.c_str(), 1);
    }
    ~AppDataVariable() {
        // The flag tells a variable that was unset from one that was set to an empty string; the
        // string alone could not.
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
    // The directory goes back before the first ASSERT, which would leave the test at once and let
    // TempFolder delete the folder the process is standing in. It also makes the checks below run
    // from elsewhere, so a result that was still relative would not be found.
    fs::current_path(before);
    ASSERT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.back(), '/');
    ASSERT_TRUE(fs::is_directory(folder));
    // Both sides are made canonical because the returned path may spell the same folder
    // differently, for example with a "./" left in it.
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
    // The third argument matters only here: it names the folder below /tmp that is returned when
    // the root is missing.
    EXPECT_EQ(Mox::ResolveDataFolder("Kestrix", "VLX Corvel", "vlxcorvel"), "/tmp/vlxcorvel/");
    EXPECT_FALSE(fs::exists(root / "does-not-exist"));
}

TEST(ResolveDataFolder, ThrowsWhenAFolderCannotBeCreated) {
    TempFolder root;
    AppDataVariable appData(root.path.string());
    // A regular file in the path makes creating the subfolder fail for root too, which taking away
    // permissions would not.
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
    // The return value is the only sign of failure: nothing is printed, and the old destination
    // must survive the failed rename.
    EXPECT_FALSE(Mox::ReplaceFile(folder / "missing", folder / "target"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReadFile(folder / "target"), "old content");
}

TEST(SaveFile, AReaderNeverSeesAHalfWrittenFile) {
    TempFolder folder;
    const std::string target = folder / "models.db";
    const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
    // The target exists before the reader starts. Otherwise ReadFile could return an empty string,
    // which matches neither a nor b and would count as torn.
    ASSERT_TRUE(Mox::SaveFile(folder / "db.tmp", target, a));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = ReadFile(target);
            // Every save writes 1 MiB of a single letter, so a mixture of letters or a short read
            // shows a file caught between two states.
            if (seen != a && seen != b) ++torn;
            ++reads;
        }
    });
    // Even rounds write b and odd ones a, so each save changes the content, beginning with b over
    // the initial a.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(Mox::SaveFile(folder / "db.tmp", target, i % 2 ? a : b));
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    // Without at least one read, a torn count of zero would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_FALSE(fs::exists(folder / "db.tmp"));
}

TEST(SaveFile, TheSavedFileEndsUpReadableAndWritableByEveryone) {
    TempFolder folder;
    // Under this mask a file created with 0666 ends up as 0600, so finding 0666 afterwards shows
    // that the mode was set explicitly. The old mask returns before the ASSERT can leave the test.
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
    // The temporary name is already taken by a link. Writing through it would change victim, and
    // renaming it would leave otracker.ref as a link; the checks below cover both.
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
    // Both captures end before any expectation, since a failure message printed during the capture
    // would be swallowed.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(granted);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST(GrantUsersAccess, SetsReadAndWriteForEveryoneAndNothingElse) {
    TempFolder folder;
    WriteFile(folder / "f", "x");
    // Starts with the set-user-ID bit and the owner's execute bit, which must both be gone: the
    // mode is replaced by 0666, not merged with it.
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

// With full rights asked for, 0664 fails because others cannot write, while the extra execute bits
// of 0777 do no harm. An empty mask is met by any existing file, even with mode 0000, but a
// missing file still fails and reports the system's reason twice.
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
    // The link itself is present, yet FileExists answers for its target, so a dangling link counts
    // as missing.
    fs::create_symlink(folder / "nowhere", folder / "dangling");
    EXPECT_TRUE(Mox::FileExists(folder / "file"));
    EXPECT_TRUE(Mox::FileExists(folder.path.string()));
    EXPECT_FALSE(Mox::FileExists(folder / "missing"));
    EXPECT_FALSE(Mox::FileExists(folder / "dangling"));
    EXPECT_FALSE(Mox::FileExists(""));
}

TEST(CopyFileContents, CopiesEveryByteAndIgnoresAMissingSource) {
    TempFolder folder;
    // The length is given because the text holds a zero byte after the a; without it the string
    // would end there. The six bytes also include a line end and a byte that is not text, which a
    // text conversion could alter.
    const std::string binary("a\0b\r\n\xff", 6);
    WriteFile(folder / "source", binary);
    // The old content is longer than the six new bytes, so a copy that failed to shorten the file
    // would leave a visible tail.
    WriteFile(folder / "destination", "much longer old content");
    Mox::CopyFileContents(folder / "source", folder / "destination");
    EXPECT_EQ(ReadFile(folder / "destination"), binary);

    Mox::CopyFileContents(folder / "missing", folder / "destination");
    EXPECT_EQ(ReadFile(folder / "destination"), binary);
    Mox::CopyFileContents(folder / "source", folder / "no-folder/destination");  // swallowed
}

TEST(ResolveDataFolder, FoldersItCreatesLetEveryUserCreateFiles) {
    TempFolder root;
    AppDataVariable appData(root.path.string());
    // Under this mask a plain mkdir with 0777 gives 0755, so 0777 on both levels shows that the
    // mode is set after creation or apart from the mask.
    const mode_t oldMask = umask(022);
    const std::string folder = Mox::ResolveDataFolder("Kestrix", "VLX Corvel", "vlxcorvel");
    umask(oldMask);
    EXPECT_EQ(ModeOf(root / "Kestrix"), 0777u);
    EXPECT_EQ(ModeOf(folder), 0777u);

    // A folder that was there keeps the mode its owner gave it.
    TempFolder other;
    // Nested inside appData: destruction runs in reverse order, so the first root comes back
    // before the value from outside the test.
    AppDataVariable otherData(other.path.string());
    fs::create_directories(other.path / "Kestrix" / "VLX Corvel");
    chmod((other / "Kestrix").c_str(), 0750);
    Mox::ResolveDataFolder("Kestrix", "VLX Corvel", "vlxcorvel");
    EXPECT_EQ(ModeOf(other / "Kestrix"), 0750u);
}

TEST(ReadRegularFile, ReadsOnlyPlainFilesAndNeverWaits) {
    TempFolder folder;
    WriteFile(folder / "plain", "content");
    // Nothing has the FIFO open for writing, so an ordinary blocking open for reading would never
    // return.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0666), 0);
    fs::create_symlink(folder / "plain", folder / "link");
    fs::create_directories(folder / "dir");
    // The file holds 7 bytes, which makes maxBytes an inclusive limit: 7 reads it and 6 refuses
    // it. Following links changes the outcome for the link, but a FIFO is refused either way.
    struct Case {
        const char* name;
        std::size_t maxBytes;
        bool followLinks;
        Mox::ReadStatus status;
        const char* reason;  // part of the error text
    };
    const Case cases[] = {
        {"plain", 100, false, Mox::ReadStatus::Read, ""},
        {"plain", 7, false, Mox::ReadStatus::Read, ""},
        {"plain", 6, false, Mox::ReadStatus::Refused, "is larger than 6 bytes"},
        {"missing", 100, false, Mox::ReadStatus::Missing, ""},
        {"fifo", 100, false, Mox::ReadStatus::Refused, "is not a regular file"},
        {"fifo", 100, true, Mox::ReadStatus::Refused, "is not a regular file"},
        {"dir", 100, false, Mox::ReadStatus::Refused, "is not a regular file"},
        {"link", 100, false, Mox::ReadStatus::Refused, "is a symbolic link"},
        {"link", 100, true, Mox::ReadStatus::Read, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.followLinks ? " following links" : ""));
        std::string content = "untouched", error;
        EXPECT_EQ(Mox::ReadRegularFile(folder / c.name, c.maxBytes, content, &error, c.followLinks), c.status);
        // The output string changes only on a successful read; refused and missing files leave the
        // caller's value as it was.
        EXPECT_EQ(content, c.status == Mox::ReadStatus::Read ? "content" : "untouched");
        // An empty reason is found in any string, so the rows for Read and Missing put no demand
        // on the error text. Refusals must also name the file.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        if (*c.reason) {
            EXPECT_NE(error.find(folder / c.name), std::string::npos) << error;
        }
    }
}

TEST(OpenRegularFileForWriting, RefusesALinkAndTruncatesOnlyAPlainFile) {
    TempFolder folder;
    WriteFile(folder / "victim", "precious");
    fs::create_symlink(folder / "victim", folder / "vlxrack.log");
    std::string error;
    EXPECT_EQ(Mox::OpenRegularFileForWriting(folder / "vlxrack.log", &error), -1);
    EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(folder / "victim"), "precious");

    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0666), 0);
    EXPECT_EQ(Mox::OpenRegularFileForWriting(folder / "fifo", &error), -1);  // no reader: no wait either

    WriteFile(folder / "old.log", "old run");
    const int fd = Mox::OpenRegularFileForWriting(folder / "old.log", &error);
    ASSERT_GE(fd, 0) << error;
    // The old text is longer than the new: without truncation, writing 3 bytes over "old run"
    // would leave "new run". The descriptor belongs to the caller, who must close it.
    EXPECT_EQ(write(fd, "new", 3), 3);
    close(fd);
    EXPECT_EQ(ReadFile(folder / "old.log"), "new");
}

TEST(SaveFile, AFailureNamesTheFileAndTheSystemsReason) {
    TempFolder folder;
    // A full disk, as far as this process is concerned: writes beyond 10 bytes fail with EFBIG.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal kills the process on a write past the limit. Ignored, it lets
        // write fail with EFBIG, the error the helper has to report.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{10, 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        const bool saved = Mox::SaveFile(folder / "db.tmp", folder / "models.db", std::string(100, 'x'), &error);
        const bool named = error.find(folder / "db.tmp") != std::string::npos &&
                           error.find(std::strerror(EFBIG)) != std::string::npos;
        // Exit status 0 needs every condition: the save failed, the error names the temporary file
        // and the reason, and neither file remains. _exit skips destructors, so the child does not
        // delete the folder the parent still uses.
        _exit(!saved && named && !fs::exists(folder / "db.tmp") && !fs::exists(folder / "models.db") ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal fails the first half, so a crash is not mistaken for a pass.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SetAsideDamagedFile, KeepsTheBytesUnderADatedNameAndSaysSo) {
    TempFolder folder;
    WriteFile(folder / "models.db", "damaged bytes");
    std::string kept, kept2;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Mox::SetAsideDamagedFile(folder / "models.db", &kept));
    WriteFile(folder / "models.db", "damaged again");
    ASSERT_TRUE(Mox::SetAsideDamagedFile(folder / "models.db", &kept2));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(kept, std::regex(".*/models\\.db\\.damaged-[0-9]{8}-[0-9]{6}(-[0-9]+)?")))
        << kept;
    EXPECT_NE(kept, kept2);  // the same second twice: a counter keeps both
    EXPECT_EQ(ReadFile(kept), "damaged bytes");
    EXPECT_EQ(ReadFile(kept2), "damaged again");
    EXPECT_FALSE(fs::exists(folder / "models.db"));
    EXPECT_NE(err.find(kept), std::string::npos) << err;
    EXPECT_TRUE(Mox::SetAsideDamagedFile(folder / "models.db"));  // nothing there: nothing to keep
}

TEST(RemoveLeftoverTemporaryFiles, RemovesWhatAnInterruptedSaveLeftAndNothingElse) {
    TempFolder folder;
    for (const char* name : {"db.tmp", "cfgtemp.000", "otracker.tmp", "otracker.cam.tmp", "RR_settings.ini.tmp",
                             "corvel_sim0.cam.tmp", "corvel_sim0.cam.fd.tmp", "models.db", "server.cfg",
                             "corvel_sim0.cam", "notes.tmp"})
        WriteFile(folder / name, "x");
    fs::create_symlink(folder / "models.db", folder / "corvel_x.tmp");
    // Seven of the written files plus the link make 8. The link goes but models.db, its target,
    // stays, and notes.tmp shows that the ending .tmp alone is not enough for removal.
    EXPECT_EQ(Mox::RemoveLeftoverTemporaryFiles(folder.path.string()), 8);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder.path)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"models.db", "server.cfg", "corvel_sim0.cam", "notes.tmp"}));
}

// The verdict depends on the modes of both the file and its folder. 0644 in a 0755 folder passes;
// 0666 on the file fails; 0777 on the folder fails even with the file back at 0644, since write
// access to a folder allows replacing its entries. The modes are set with chmod so that the umask
// has no say.
TEST(IsTrustedFile, RefusesWhatAnotherUserCouldHaveChanged) {
    TempFolder folder;
    chmod(folder.path.c_str(), 0755);
    WriteFile(folder / "sim.xml", "<grabber/>");
    chmod((folder / "sim.xml").c_str(), 0644);
    std::string reason;
    EXPECT_TRUE(Mox::IsTrustedFile(folder / "sim.xml", &reason)) << reason;
    chmod((folder / "sim.xml").c_str(), 0666);
    EXPECT_FALSE(Mox::IsTrustedFile(folder / "sim.xml", &reason));
    EXPECT_NE(reason.find("writable by every user"), std::string::npos) << reason;
    chmod((folder / "sim.xml").c_str(), 0644);
    chmod(folder.path.c_str(), 0777);  // the data folder's mode
    EXPECT_FALSE(Mox::IsTrustedFile(folder / "sim.xml", &reason));
    chmod(folder.path.c_str(), 01777);  // like /tmp: others cannot swap a file they do not own
    EXPECT_TRUE(Mox::IsTrustedFile(folder / "sim.xml", &reason)) << reason;
    EXPECT_FALSE(Mox::IsTrustedFile(folder / "missing.xml", &reason));
}

TEST(CopyFileContents, ReplacesALinkAtTheDestinationInsteadOfWritingThroughIt) {
    TempFolder folder;
    WriteFile(folder / "source", "calibration");
    WriteFile(folder / "victim", "precious");
    fs::create_symlink(folder / "victim", folder / "copy.fd");
    std::string error;
    EXPECT_TRUE(Mox::CopyFileContents(folder / "source", folder / "copy.fd", &error)) << error;
    EXPECT_EQ(ReadFile(folder / "victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(folder / "copy.fd"));
    EXPECT_EQ(ReadFile(folder / "copy.fd"), "calibration");
    // The copy leaves no temporary file under the destination's name plus .tmp.
    EXPECT_FALSE(fs::exists(folder / "copy.fd.tmp"));

    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0666), 0);
    // The capture only keeps the expected message out of the test output; the reason is checked
    // through the error string.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Mox::CopyFileContents(folder / "fifo", folder / "copy.fd", &error));
    testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
}
