// Runs the real vlx-calibrate binary on capture files written in a temporary folder.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include "acquisition/CameraModel.h"
#include "core/CalibrationCaptureFile.h"
#include "shell/DataFolderLock.h"
#include "tests/core/SyntheticWandRig.h"

namespace {

// The streams stay apart because the tests parse standard output as JSON while messages are
// expected on standard error.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class VlxCalibrateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each % becomes a random hexadecimal digit, so tests running at the same time get
        // separate folders.
        folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-calibrate-%%%%-%%%%");
        boost::filesystem::create_directories(folder);
    }
    void TearDown() override { boost::filesystem::remove_all(folder); }

    std::string Path(const std::string& name) const { return (folder / name).string(); }

    // Returns void because the ASSERT macros need it. A failed one leaves only this helper: the
    // test is marked as failed, but its body goes on.
    void WriteCapture(const CaptureData& data, const std::string& path) const
    {
        CalibrationCaptureFile file;
        std::string error;
        ASSERT_TRUE(file.Create(path, data, error)) << error;
        for (const CaptureFrame& frame : data.frames)
            ASSERT_TRUE(file.Append(frame));
        ASSERT_TRUE(file.Close());
    }

    // Runs the tool to its end and collects both streams. They are read before the wait, since a
    // child blocked on a full pipe would not exit.
    static ToolRun Calibrate(const std::vector<std::string>& args)
    {
        Poco::Pipe out, err;
        // The path is joined by literal concatenation, so VLX_BIN_DIR must be a string literal.
        // The arguments exclude the program name, and the null pointer leaves standard input
        // unredirected.
        Poco::ProcessHandle handle = Poco::Process::launch(VLX_BIN_DIR "/vlx-calibrate", args, nullptr, &out, &err);
        ToolRun run;
        Poco::PipeInputStream outStream(out), errStream(err);
        Poco::StreamCopier::copyToString(outStream, run.out);
        Poco::StreamCopier::copyToString(errStream, run.err);
        run.exitCode = handle.wait();
        return run;
    }

    boost::filesystem::path folder;
};

}  // namespace

TEST_F(VlxCalibrateTest, SolvesARecordedCaptureAndWritesTheFilesTheReportAndThePictures)
{
    SyntheticWandRig rig;
    rig.wandFrames = 400;
    WriteCapture(rig.Make(), Path("calibration.capture"));
    // Written into a data folder (its server stopped): the reference set for the old camera
    // poses starts over, since the solved poses are in the L-frame's coordinates.
    boost::filesystem::create_directories(Path("out"));
    // Starts with a rotation, not the identity, so the later check can tell a rewritten file from
    // an untouched one. The temporary stream closes at the end of the statement, before the tool
    // runs.
    std::ofstream(Path("out/otracker.ref")) << "[0, -1, 0, 0.1\r\n 1, 0, 0, 0.2\r\n 0, 0, 1, 0.3\r\n 0, 0, 0, 1]";
    const ToolRun json = Calibrate({"--json", "--out", Path("out"), Path("calibration.capture")});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // Parsing the whole of standard output also shows that no progress text is mixed into it.
    const Poco::JSON::Object::Ptr report =
        Poco::JSON::Parser().parse(json.out).extract<Poco::JSON::Object::Ptr>()->getObject("CalibrationResult");
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->getValue<bool>("ok"));
    EXPECT_EQ(report->getArray("cameras")->size(), 4u);
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        const std::string name = "cam" + std::to_string(c);
        CameraModel solved;
        ASSERT_EQ(CameraModel::Read(Path("out/corvel_" + name + ".cam"), solved), 1);
        // Compares with the focal length the synthetic rig was built from, so this tests the
        // accuracy of the solution and not just that a file exists.
        EXPECT_NEAR(solved.focalLength, rig.truth[static_cast<size_t>(c)].focalLength, 0.012);
        std::ifstream picture(Path("out/coverage-" + name + ".png"), std::ios::binary);
        // If the picture is missing, the eight zero bytes remain and the comparison fails.
        std::string signature(8, '\0');
        picture.read(&signature[0], 8);
        EXPECT_EQ(signature, std::string("\x89PNG\r\n\x1a\n", 8));
    }
    std::ifstream referenceFile(Path("out/otracker.ref"));
    std::stringstream reference;
    reference << referenceFile.rdbuf();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: the seeded "[0, -1" must have become "[1, 0, 0, 0".
    EXPECT_EQ(reference.str().rfind("[1, 0, 0, 0", 0), 0u) << reference.str();
    EXPECT_NE(json.err.find("otracker.ref to the identity"), std::string::npos) << json.err;
    std::ifstream stored(Path("out/calibration-report.json"));
    std::stringstream text;
    text << stored.rdbuf();
    EXPECT_NE(text.str().find("\"CalibrationResult\""), std::string::npos);

    // A second solve prints its table and compares with the first one's files: the same
    // capture, the same result.
    const ToolRun compared = Calibrate({"--compare", Path("out"), Path("calibration.capture")});
    // This run has neither --json nor --out: the table and the comparison are expected on standard
    // output, the progress percentages on standard error.
    ASSERT_EQ(compared.exitCode, 0) << compared.err;
    EXPECT_NE(compared.out.find("cam3"), std::string::npos) << compared.out;
    EXPECT_NE(compared.out.find("wand length error mean"), std::string::npos) << compared.out;
    EXPECT_NE(compared.err.find("% bundle adjustment"), std::string::npos) << compared.err;
    EXPECT_NE(compared.out.find("Compared with"), std::string::npos);
    EXPECT_NE(compared.out.find("0.0000"), std::string::npos) << compared.out;
}

// The exit codes separate the causes: 1 for a readable capture that cannot be solved, 2 for wrong
// arguments, a damaged file or a folder in use.
TEST_F(VlxCalibrateTest, SaysWhyWhenTheCaptureCannotCalibrateOrTheArgumentsAreWrong)
{
    SyntheticWandRig blind;
    blind.wandFrames = 400;
    // An index from zero, so the message must name cam1.
    blind.blindCamera = 1;
    WriteCapture(blind.Make(), Path("blind.capture"));
    const ToolRun failed = Calibrate({"--out", Path("out"), Path("blind.capture")});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.err.find("Camera cam1 never saw the wand"), std::string::npos) << failed.err;
    // Camera 0 is not the blind one, yet its file must be absent too: a failed solve leaves no
    // partial set of cameras behind.
    EXPECT_FALSE(boost::filesystem::exists(Path("out/corvel_cam0.cam")));

    // The first line passes as the header and the camera line is the faulty one, so the message
    // must count lines from 1 and say 2.
    std::ofstream(Path("damaged.capture")) << "VLX wand capture 1\ncamera 0 a 10 10\n";
    const ToolRun damaged = Calibrate({Path("damaged.capture")});
    EXPECT_EQ(damaged.exitCode, 2);
    EXPECT_NE(damaged.err.find("damaged at line 2"), std::string::npos) << damaged.err;
    EXPECT_EQ(Calibrate({}).exitCode, 2);
    const ToolRun help = Calibrate({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Exit codes"), std::string::npos) << help.out;
    // The blind capture would give 1 if it were solved, so 2 shows that the thread count was
    // rejected first.
    EXPECT_EQ(Calibrate({"--threads", "0", Path("blind.capture")}).exitCode, 2);
    EXPECT_NE(Calibrate({Path("missing.capture")}).err.find("could not be opened"), std::string::npos);

    // A folder a running server holds is not written (and nothing is solved for it).
    boost::filesystem::create_directories(Path("held"));
    // This process holds the lock until the end of the test, standing in for a server while the
    // tool runs as another process.
    const Mox::DataFolderLock held(Path("held"));
    ASSERT_TRUE(held.IsHeld());
    const ToolRun refused = Calibrate({"--out", Path("held"), Path("blind.capture")});
    // Again 2 and not 1: the folder is refused before the unsolvable capture is tried.
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("a server is running"), std::string::npos) << refused.err;
    EXPECT_FALSE(boost::filesystem::exists(Path("held/corvel_cam0.cam")));
}
