/*
 * Checks the lock file that keeps two servers off one data folder, first on the lock object alone
 * and then with real server processes. The object tries for the lock in its constructor, reports
 * held, busy or failed along with a reason, and gives the lock up when destroyed. The process test
 * records the folder's files, starts a second server there and compares the files afterwards.
 */
#include "shell/DataFolderLock.h"

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/VlxRestProcess.h"

namespace fs = boost::filesystem;
using Mox::DataFolderLock;
using namespace std::chrono_literals;

namespace {

struct TempFolder {
    fs::path path = fs::temp_directory_path() / fs::unique_path("vlx-lock-%%%%-%%%%");
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() {
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// The inode catches a file that was replaced by another with identical bytes, as happens when a
// save writes a temporary file and renames it.
struct FileState {
    std::string bytes;
    ino_t inode = 0;
    bool operator==(const FileState& other) const { return bytes == other.bytes && inode == other.inode; }
};

FileState StateOf(const std::string& path) {
    struct stat status {};
    FileState state;
    // lstat looks at a symbolic link itself, not its target. A missing file keeps inode 0, so one
    // that appears later shows up as a change.
    if (::lstat(path.c_str(), &status) == 0) state.inode = status.st_ino;
    state.bytes = vlxtest::VlxRestProcess::ReadFile(path);
    return state;
}

}  // namespace

TEST(DataFolderLock, OneHolderAtATimeAndTheNextOneAfterIt) {
    TempFolder folder;
    // This mask would cut a mode of 0666 down to 0644, so the check below proves that the lock
    // sets the mode regardless of the mask. The old mask is restored at once because it applies to
    // the whole process.
    const mode_t oldMask = umask(022);
    auto first = std::make_unique<DataFolderLock>(folder.path.string() + "/");
    umask(oldMask);
    ASSERT_EQ(first->GetState(), DataFolderLock::State::Held) << first->Reason();
    EXPECT_EQ(first->LockPath(), (folder.path / "vlx-rest.lock").string());
    struct stat status {};
    ASSERT_EQ(stat(first->LockPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u) << "the next server may run as another user";

    // Without the trailing slash this must still reach the same file. Both objects live in one
    // process, so the lock has to conflict there too, which POSIX record locks owned by a process
    // would not do.
    DataFolderLock second(folder.path.string());
    EXPECT_EQ(second.GetState(), DataFolderLock::State::Busy);
    EXPECT_NE(second.Reason().find("vlx-rest.lock is held by another process"), std::string::npos) << second.Reason();

    // second is still alive here: a busy object must not keep the next one out.
    first.reset();
    DataFolderLock third(folder.path.string());
    EXPECT_TRUE(third.IsHeld());
}

TEST(DataFolderLock, ALockFileThatIsNoPlainFileIsNeverUsed) {
    TempFolder folder;
    // The link dangles on purpose: an open that followed it and created the file would make
    // "elsewhere", which is checked below.
    fs::create_symlink(folder.path / "elsewhere", folder.path / "vlx-rest.lock");
    DataFolderLock link(folder.path.string());
    EXPECT_EQ(link.GetState(), DataFolderLock::State::Failed);
    EXPECT_NE(link.Reason().find("is a symbolic link"), std::string::npos) << link.Reason();
    EXPECT_FALSE(fs::exists(folder.path / "elsewhere"));

    // mkfifo fails on a name that exists, so the link has to go first.
    fs::remove(folder.path / "vlx-rest.lock");
    ASSERT_EQ(mkfifo((folder.path / "vlx-rest.lock").c_str(), 0666), 0);
    DataFolderLock fifo(folder.path.string());  // must not wait for a writer
    EXPECT_EQ(fifo.GetState(), DataFolderLock::State::Failed);
    EXPECT_NE(fifo.Reason().find("is not a regular file"), std::string::npos) << fifo.Reason();
}

// Started on the folder of a running server, a second one used to rotate its log, rewrite
// models.db and truncate server.cfg before it failed on the port.
TEST(DataFolderLock, ASecondServerOnTheFolderChangesNothingAndExitsNonZero) {
    vlxtest::VlxRestProcess first;
    ASSERT_TRUE(first.Start()) << first.Errors();
    ASSERT_EQ(first.Post("SetFramerate", R"({"Framerate": 100})").status, 200);  // server.cfg now exists
    const std::string folder = first.DataFolder() + "/";
    const std::vector<std::string> files = {"vlxrack.log", "vlxrack.log-", "models.db", "server.cfg", "otracker.ref"};
    // Recorded after the first server's save, so that its own writes do not count as changes.
    std::vector<FileState> before;
    for (const std::string& name : files) before.push_back(StateOf(folder + name));

    auto second = vlxtest::VlxRestProcess::SameFolderAs(first);
    EXPECT_FALSE(second->Start(15000ms));
    EXPECT_NE(second->ExitCode(), 0);
    EXPECT_NE(second->ExitCode(), -1);
    EXPECT_NE(second->Errors().find("the data folder " + folder + " is in use by another server"), std::string::npos)
        << second->Errors();

    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const FileState now = StateOf(folder + files[i]);
        // Checked for the log as well: rotating it would put a new file under the old name.
        EXPECT_EQ(now.inode, before[i].inode);
        if (files[i] == "vlxrack.log") {
            // The running server may append meanwhile, so only the earlier bytes must remain as a
            // prefix: "ab" growing to "abc" passes, a truncated log does not.
            EXPECT_EQ(now.bytes.compare(0, before[i].bytes.size(), before[i].bytes), 0) << "only the first server writes it";
        } else {
            EXPECT_EQ(now.bytes, before[i].bytes);
        }
    }
    // The first server must also have survived the attempt and still answer.
    EXPECT_EQ(first.Get("GetVersionInfo").status, 200);
    EXPECT_EQ(first.Stop(), 0);
}
