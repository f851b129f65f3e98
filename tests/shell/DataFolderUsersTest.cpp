// The data folder is shared by every local user: a server run by an unprivileged user on a
// folder that root's server created saves everything, and a save that cannot work is answered
// with an error instead of a success.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/VlxRestProcess.h"

namespace fs = boost::filesystem;
using vlxtest::VlxRestProcess;
using namespace std::chrono_literals;

namespace {

const char* const kSetpriv = "/usr/bin/setpriv";
const std::vector<std::string> kAsNobody = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};

// True when this process may switch to nobody and nobody can run the build's binaries.
bool CanRunAsNobody() {
    if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0) return false;
    std::string command;
    for (const std::string& word : kAsNobody) command += word + " ";
    command += std::string(VLX_BIN_DIR) + "/vlx-rest --help >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

struct Owner {
    uid_t uid;
    mode_t mode;
};

Owner OwnerOf(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return {status.st_uid, status.st_mode & 07777};
}

}  // namespace

TEST(DataFolderUsers, AnUnprivilegedServerSavesEverythingAndReportsWhatItCannotSave) {
    if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, setpriv and build files that nobody may run";

    // Root's server creates the folder, then the rig's files are put in as root.
    VlxRestProcess root("sim.xml", {}, false);
    const std::string folder = root.DataFolder() + "/";
    ::chmod(root.AppDataRoot().c_str(), 0755);
    fs::remove_all(root.AppDataRoot() + "/Kestrix");
    const mode_t oldMask = ::umask(022);
    const bool rootStarted = root.Start();
    ::umask(oldMask);
    ASSERT_TRUE(rootStarted) << root.Errors();
    EXPECT_EQ(root.Stop(), 0);
    EXPECT_EQ(OwnerOf(root.AppDataRoot() + "/Kestrix").mode, 0777u);
    EXPECT_EQ(OwnerOf(folder).mode, 0777u);
    const std::string simrig = std::string(VLX_BIN_DIR) + "/vlx-simrig '" + root.AppDataRoot() + "/grabbers/sim.xml' '" +
                               folder + "' >/dev/null";
    ASSERT_EQ(std::system(simrig.c_str()), 0);

    // Every save of an unprivileged server works.
    auto nobody = VlxRestProcess::SameFolderAs(root);
    nobody->SetCommandPrefix(kAsNobody);
    ASSERT_TRUE(nobody->Start()) << nobody->Errors();
    const std::string body = nobody->Get("GetTargetList").body;
    const std::string::size_type quote = body.find('"', body.find('[')) + 1;
    const std::string model = body.substr(quote, body.find('"', quote) - quote);
    ASSERT_FALSE(model.empty()) << body;
    const std::string setId = R"({"TargetID": {"name": ")" + model + R"(", "id": 4242}})";
    const std::string setReference = R"({"ReferenceMatrix": [1, 0, 0, 0.125, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]})";
    EXPECT_EQ(nobody->Post("SetTargetId", setId).status, 200);
    EXPECT_EQ(nobody->Post("SetReference", setReference).status, 200);
    EXPECT_EQ(nobody->Post("SetFramerate", R"({"Framerate": 100})").status, 200);
    EXPECT_EQ(nobody->Post("SetPositionFilter", R"({"PositionFilter": 0.5})").status, 200);
    for (const char* name : {"models.db", "otracker.ref", "server.cfg", "vlxrack.log"}) {
        SCOPED_TRACE(name);
        const Owner owner = OwnerOf(folder + name);
        EXPECT_EQ(owner.uid, 65534u);
        EXPECT_EQ(owner.mode, 0666u);
    }
    EXPECT_NE(VlxRestProcess::ReadFile(folder + "otracker.ref").find("0.125"), std::string::npos);
    EXPECT_NE(VlxRestProcess::ReadFile(folder + "server.cfg").find("TriggerFrequency = 100"), std::string::npos);
    EXPECT_EQ(nobody->Stop(), 0);

    // An administrator takes the folder's write right away while the server runs: a save cannot
    // work, and says so.
    auto locked = VlxRestProcess::SameFolderAs(root);
    locked->SetCommandPrefix(kAsNobody);
    ASSERT_TRUE(locked->Start()) << locked->Errors();
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const std::string models = VlxRestProcess::ReadFile(folder + "models.db");
    const std::string settings = VlxRestProcess::ReadFile(folder + "server.cfg");
    const std::string reference = VlxRestProcess::ReadFile(folder + "otracker.ref");
    struct Case {
        const char* endpoint;
        std::string body;
        std::string file;  // named in the error
    };
    const Case cases[] = {
        {"SetTargetId", R"({"TargetID": {"name": ")" + model + R"(", "id": 7}})", folder + "db.tmp"},
        {"SetFramerate", R"({"Framerate": 30})", folder + "cfgtemp.000"},
        {"SetReference", R"({"ReferenceMatrix": [1, 0, 0, 0.5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]})", folder + "otracker.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        const vlxtest::HttpResult reply = locked->Post(c.endpoint, c.body);
        EXPECT_EQ(reply.status, 500) << reply.body;
        EXPECT_NE(reply.body.find(c.file), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find("Permission denied"), std::string::npos) << reply.body;
    }
    EXPECT_EQ(VlxRestProcess::ReadFile(folder + "models.db"), models);
    EXPECT_EQ(VlxRestProcess::ReadFile(folder + "server.cfg"), settings);
    EXPECT_EQ(VlxRestProcess::ReadFile(folder + "otracker.ref"), reference);
    // What the server holds is what the disk holds.
    EXPECT_NE(locked->Get("GetTargetListExtended").body.find("4242"), std::string::npos);
    EXPECT_NE(locked->Get("GetReference").body.find("0.125"), std::string::npos);
    EXPECT_NE(locked->Get("GetFramerate").body.find("100"), std::string::npos);
    EXPECT_EQ(locked->Stop(), 0);
    EXPECT_NE(VlxRestProcess::ReadFile(folder + "vlxrack.log").find(folder + "db.tmp"), std::string::npos)
        << "the log tells of the failed save";

    // Started on a folder it cannot write (no lock file, no way to make one), it stops at once.
    fs::remove(folder + "vlx-rest.lock");
    auto refused = VlxRestProcess::SameFolderAs(root);
    refused->SetCommandPrefix(kAsNobody);
    EXPECT_FALSE(refused->Start());
    EXPECT_NE(refused->ExitCode(), 0);
    EXPECT_NE(refused->Errors().find("the data folder " + folder + " is not writable"), std::string::npos)
        << refused->Errors();
    ::chmod(folder.c_str(), 0777);
}
