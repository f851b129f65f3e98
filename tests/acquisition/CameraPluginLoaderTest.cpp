/*
 * Loads camera plugins listed in XML files and checks which libraries are opened, which instances
 * are created, in what order, and how failures are reported. Each test writes its XML into a
 * temporary folder and hands it to LoadPluginList, which works against small fixture libraries
 * built for the purpose. The instances show what they received through Name and Description, and
 * some append to a log file when they are destroyed. That log is how the unload order becomes
 * visible after the loader is gone.
 */
#include "acquisition/CameraPluginLoader.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "service/VLXException.h"

using Kestrix::CameraPluginLoader;
using Kestrix::IPlugin;

namespace fs = std::filesystem;

namespace {

// The folder is a string literal supplied by the build. It has to be defined before kGood, since
// objects in one source file are initialized in the order in which they appear.
const std::string kFixtures = VLX_FIXTURE_DIR;
const std::string kGood = kFixtures + "/libfixture_good.so";

// A fresh folder for the XML files of one test, removed afterwards.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two random numbers keep runs that happen at the same time from sharing a folder.
        std::random_device random;
        folder = fs::temp_directory_path() / ("vlx-loader-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(folder);
    }
    void TearDown() override
    {
        // Errors are collected here instead of being thrown, so a failed removal does not fail the
        // test.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::string WriteXml(const std::string& name, const std::string& text)
    {
        const std::string path = (folder / name).string();
        // The temporary stream closes at the end of the statement, so the XML is complete on disk
        // before a loader opens it.
        std::ofstream(path) << text;
        return path;
    }
    // Builds one plugin element. The arguments are inserted without escaping, so they have to be
    // valid XML already, and the caller adds the surrounding root element.
    static std::string Plugin(const std::string& path, const std::string& instances)
    {
        return "<plugin><path>" + path + "</path><classes>" + instances + "</classes></plugin>";
    }
    // A file that does not exist gives an empty string, just as an empty file does. The unload
    // test depends on this, because its log is not there until something is destroyed.
    std::string ReadFile(const std::string& name)
    {
        std::ifstream in(folder / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path folder;
};

// Runs LoadPluginList and requires an exception of kind E with an exact message, thrown from the
// named function. The handler for E comes first because handlers are tried in order and the one
// for the general base would otherwise catch it too.
template <typename E>
void ExpectThrows(CameraPluginLoader& loader, const std::string& xml, const std::string& message,
                  const std::string& function)
{
    try {
        loader.LoadPluginList(xml);
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
        ASSERT_NE(e.where(), nullptr);
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // prefix test. The added parenthesis rules out a longer function name with the same
        // beginning.
        EXPECT_EQ(std::string(e.where()).rfind(function + "(", 0), 0u) << e.where();
    } catch (const Kestrix::VLXException& e) {
        ADD_FAILURE() << "wrong exception kind: " << e.full_description();
    }
}

} // namespace

TEST_F(LoaderTest, CreatesConfiguresAndSelectsInstancesByCategory)
{
    // FixtureOther is listed first and has no settings. FixtureCamera has three settings elements:
    // one with an attribute and a repeated child, one simple, and one holding nothing but text.
    const std::string xml = WriteXml("grabber.xml",
        "<grabber>" + Plugin(kGood,
            "<instance><name>FixtureOther</name></instance>"
            "<instance><name>FixtureCamera</name>"
            "<settings mode=\"fast\"><rate unit=\"hz\">120</rate><camera><id>1</id></camera>"
            "<camera><id>2</id></camera></settings>"
            "<settings><second>yes</second></settings>"
            "<settings>only text</settings></instance>") +
        "</grabber>");
    CameraPluginLoader loader;
    loader.LoadPluginList(xml);

    ASSERT_EQ(loader.Instances().size(), 2u);
    // Instances keep the order of the XML file.
    EXPECT_EQ(loader.Instances()[0]->Name(), "other");
    std::vector<IPlugin*> cameras;
    loader.GetInstances("Kestrix::ICameraPlugin", cameras);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0]->Name(), "camera");
    // Two settings nodes in order; the text-only settings element is a value, not handed over.
    EXPECT_EQ(cameras[0]->Description(), "{@mode=fast;rate=120@unit=hz;camera[2];}{second=yes;}");
    // No settings element was given, so nothing was handed to this instance.
    EXPECT_EQ(loader.Instances()[0]->Description(), "");

    // The category lacks its last letter, so a comparison by prefix would still find the camera.
    // The vector holds one entry from the call before, and being empty afterwards shows that
    // GetInstances replaces its contents.
    loader.GetInstances("Kestrix::ICameraPlugi", cameras);
    EXPECT_TRUE(cameras.empty());
}

TEST_F(LoaderTest, ReportsEachFailureWithItsText)
{
    struct Case {
        const char* name;
        std::string xml;
        std::string message;
    };
    const std::string missing = (folder / "missing.xml").string();
    // The tags are never closed, so the parser rejects the text. It yields the same message as the
    // file that does not exist.
    const std::string broken = WriteXml("broken.xml", "<grabber><plugin>");
    // The library path is wrong as well, so the message shows which problem is noticed first.
    const std::string noClasses = WriteXml("noclasses.xml",
        "<grabber><plugin><path>" + kFixtures + "/libdoes_not_exist.so</path></plugin></grabber>");
    const std::string notFound = WriteXml("notfound.xml", "<grabber>" + Plugin(kFixtures + "/libnothing_*.so", "") + "</grabber>");
    const std::string noManifest = WriteXml("nomanifest.xml",
        "<grabber>" + Plugin(kFixtures + "/libfixture_nomanifest.so", "<instance><name>X</name></instance>") + "</grabber>");
    const std::string otherBase = WriteXml("otherbase.xml",
        "<grabber>" + Plugin(kFixtures + "/libfixture_otherbase.so", "<instance><name>OtherPlugin</name></instance>") + "</grabber>");
    const std::string noClass = WriteXml("noclass.xml",
        "<grabber>" + Plugin(kGood, "<instance><name>FixtureMissing</name></instance>") + "</grabber>");

    {
        // One loader goes through all the failures in turn, so each call also shows that the
        // failed one before it left the loader usable.
        CameraPluginLoader loader;
        ExpectThrows<Kestrix::InvalidXMLException>(loader, missing, "Cannot load XML file at: " + missing,
                                                   "Kestrix::CameraPluginLoader::LoadPluginList");
        ExpectThrows<Kestrix::InvalidXMLException>(loader, broken, "Cannot load XML file at: " + broken,
                                                   "Kestrix::CameraPluginLoader::LoadPluginList");
        // Without "classes" the library is not even looked for.
        ExpectThrows<Kestrix::InvalidXMLException>(loader, noClasses, "Invalid XML file. No classes found in XML.",
                                                   "Kestrix::CameraPluginLoader::LoadPluginList");
        EXPECT_TRUE(loader.Libraries().empty());
        // The expected function name tells the stages apart: reading the XML, finding and opening
        // the library, and creating the class.
        ExpectThrows<Kestrix::LibraryLoadException>(loader, notFound, "Could not find plugin: " + kFixtures + "/libnothing_*.so",
                                                    "Kestrix::CameraPluginLoader::LoadPlugins");
        ExpectThrows<Kestrix::LibraryLoadException>(loader, noManifest,
                                                    "Could not load library: " + kFixtures + "/libfixture_nomanifest.so",
                                                    "Kestrix::CameraPluginLoader::LoadPlugins");
        ExpectThrows<Kestrix::LibraryLoadException>(loader, otherBase,
                                                    "Could not load library: " + kFixtures + "/libfixture_otherbase.so",
                                                    "Kestrix::CameraPluginLoader::LoadPlugins");
        // Here the library itself is good and just the class name is unknown, so the failure comes
        // later than in the cases above.
        ExpectThrows<Kestrix::ClassNotFoundException>(loader, noClass, "Could not create class: FixtureMissing",
                                                      "Kestrix::CameraPluginLoader::CreateClass");
        EXPECT_TRUE(loader.Instances().empty());
    }
}

TEST_F(LoaderTest, PatternLoadsMatchesInSortedOrderAndUnloadsInLoadOrder)
{
    const std::string log = (folder / "destroyed.txt").string();
    // The fixture writes its name to this file when it is destroyed. All instances share the file,
    // so its lines give the order of destruction.
    const std::string settings = "<settings><destroyLog>" + log + "</destroyLog></settings>";
    // The classes are listed with b before a, the reverse of the sorted file names, so that
    // library order and instance order can be told apart.
    const std::string xml = WriteXml("pair.xml",
        "<grabber>" + Plugin(kFixtures + "/libfixture_pair_?.so",
            "<instance><name>Fixture_pair_b</name>" + settings + "</instance>"
            "<instance><name>Fixture_pair_a</name>" + settings + "</instance>") +
        // The same library a second time only counts a reference.
        Plugin(kFixtures + "/libfixture_pair_a.so", "<instance><name>Fixture_pair_a</name>" + settings + "</instance>") +
        "</grabber>");
    {
        CameraPluginLoader loader;
        loader.LoadPluginList(xml);
        // The pattern contributes two entries and the repeated library a third, although only two
        // different files are involved.
        ASSERT_EQ(loader.Libraries().size(), 3u);
        EXPECT_EQ(fs::path(loader.Libraries()[0]).filename(), "libfixture_pair_a.so");
        EXPECT_EQ(fs::path(loader.Libraries()[1]).filename(), "libfixture_pair_b.so");
        EXPECT_EQ(fs::path(loader.Libraries()[2]).filename(), "libfixture_pair_a.so");
        std::vector<IPlugin*> cameras;
        loader.GetInstances("Kestrix::ICameraPlugin", cameras);
        ASSERT_EQ(cameras.size(), 3u);
        // These names follow the XML, not the sorted order in which the libraries were opened.
        EXPECT_EQ(cameras[0]->Name(), "pair_b");
        EXPECT_EQ(cameras[1]->Name(), "pair_a");
        EXPECT_EQ(cameras[2]->Name(), "pair_a");
        // Nothing may be destroyed while the loader lives. The inner braces end its lifetime
        // before the log is read again.
        EXPECT_EQ(ReadFile("destroyed.txt"), "");
    }
    // pair_a's first unload only drops a reference; pair_b goes first, then pair_a's two instances.
    EXPECT_EQ(ReadFile("destroyed.txt"), "pair_b\npair_a\npair_a\n");
}

TEST_F(LoaderTest, ExpandsLeadingTokensOnly)
{
    // On Linux this link leads to the running program, which gives the expected folder
    // independently of the working folder.
    const std::string exeFolder = fs::read_symlink("/proc/self/exe").parent_path().string();
    const std::string xml = "/etc/vlx/grabber.xml";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The separator after the XML folder is added when missing and not doubled when present. A
    // token that is not at the start stays as it is, even where it forms a whole path component.
    const Case cases[] = {
        {"xml folder", "$XML_PATH/plugins/libcam.so", "/etc/vlx/plugins/libcam.so"},
        {"xml folder without separator", "$XML_PATHlibcam.so", "/etc/vlx/libcam.so"},
        {"executable folder", "$ORIGIN/libcam.so", exeFolder + "/libcam.so"},
        {"origin inside", "/opt/$ORIGIN/libcam.so", "/opt/$ORIGIN/libcam.so"},
        {"xml path inside", "lib/$XML_PATH", "lib/$XML_PATH"},
        {"plain", "libcam_*.so", "libcam_*.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CameraPluginLoader::ExpandPath(c.text, xml), c.expected);
    }
    // A bare file name has no folder part, so the current folder is written out as a dot. The
    // result then contains a slash, which makes the dynamic loader treat it as a path.
    EXPECT_EQ(CameraPluginLoader::ExpandPath("$XML_PATH/libcam.so", "grabber.xml"), "./libcam.so");
}

TEST_F(LoaderTest, LoadsPluginRelativeToTheXmlFile)
{
    fs::create_directories(folder / "plugins");
    // The copy has a name that does not occur among the fixtures, so finding it proves that the
    // XML folder was used.
    fs::copy_file(kGood, folder / "plugins" / "libcopied.so");
    const std::string xml = WriteXml("grabber.xml",
        "<grabber>" + Plugin("$XML_PATH/plugins/libcopied.so", "<instance><name>FixtureCamera</name></instance>") +
        "</grabber>");
    CameraPluginLoader loader;
    loader.LoadPluginList(xml);
    ASSERT_EQ(loader.Libraries().size(), 1u);
    // Both sides are resolved first, because the same file can be spelled differently, for
    // instance through a linked temporary folder.
    EXPECT_EQ(fs::canonical(loader.Libraries()[0]), fs::canonical(folder / "plugins" / "libcopied.so"));
    ASSERT_EQ(loader.Instances().size(), 1u);
    EXPECT_EQ(loader.Instances()[0]->Name(), "camera");
}

// A library found in the working folder through a relative XML path or a bare pattern must
// be the one loaded, not a search of the dynamic loader's library path.
TEST_F(LoaderTest, LoadsWorkingFolderMatchesOfRelativePaths)
{
    fs::copy_file(kGood, folder / "libcopied.so");
    WriteXml("grabber.xml",
             "<grabber>" + Plugin("$XML_PATH/libcopied.so", "<instance><name>FixtureCamera</name></instance>") +
                 Plugin("libcop*.so", "<instance><name>FixtureOther</name></instance>") + "</grabber>");
    // Restores the previous working folder when the test ends, even when an assertion returns
    // early. Otherwise the teardown would delete the folder the process is in, and later tests
    // would start without a valid one.
    struct WorkingFolder {
        explicit WorkingFolder(const fs::path& to) : before(fs::current_path()) { fs::current_path(to); }
        ~WorkingFolder() { fs::current_path(before); }
        fs::path before;
    } inFolder(folder);

    // Declared after the working folder guard and therefore destroyed before it, so the libraries
    // are released while relative paths still resolve.
    CameraPluginLoader loader;
    loader.LoadPluginList("grabber.xml");
    // One file is reached in two ways, through the XML folder and through a pattern without a
    // slash, and it is listed twice.
    ASSERT_EQ(loader.Libraries().size(), 2u);
    for (const std::string& library : loader.Libraries())
        EXPECT_EQ(fs::canonical(library), fs::canonical(folder / "libcopied.so"));
    ASSERT_EQ(loader.Instances().size(), 2u);
    EXPECT_EQ(loader.Instances()[0]->Name(), "camera");
    EXPECT_EQ(loader.Instances()[1]->Name(), "other");
}
