// The server's model operations through the tracker interface, on an initialised server that
// runs the simulated rig with a data folder prepared by vlx-simrig (demo models TargetA..C).

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include "service/ModelStore.h"
#include "service/TrackerInterface.h"
#include "service/TrackerInterfaceFactory.h"
#include "service/VLXException.h"

using namespace Kestrix;
namespace fs = boost::filesystem;

namespace {

// The tests compare messages in full, including the line break at the end, so a change of wording
// in the server has to be repeated here.
const char* const kInvalidText =
    "Supplied model data invalid. Model should have a name and the same number of points and edges.\n";
const char* const kSameNameText =
    "The model could not be added. A model with the same name already exists in the external database or "
    "external database could not be opened.\n";
const char* const kSetDataText =
    "The model could not be added. External database could not be opened or a model with the same UUID "
    "already exists in the external database.\n";

// Counts the completion callbacks.
struct CountingSignal : ZarnSignal {
    // Successes and error codes are kept apart, because a call can throw with or without also
    // reporting a code here. The tests keep the object on the stack and read it after the call.
    int notified = 0;
    std::vector<int> errors;
    void Notify() override { ++notified; }
    void NotifyError(int code) override { errors.push_back(code); }
};

// A model of n points on a line-free square-ish layout with a full edge table.
ModelData Model(const std::string& name, int points = 4, const std::string& uuid = "")
{
    ModelData m;
    m.name = name;
    m.uuid = uuid;
    m.id = 42;
    m.status = 1;
    // Six positions are available, so points must not be greater than 6. A smaller number takes
    // the first rows.
    const float layout[6][3] = {{0, 0, 0}, {0.05f, 0, 0}, {0, 0.07f, 0}, {0.02f, 0.03f, 0.04f},
                                {-0.03f, 0.01f, 0.02f}, {0.04f, -0.05f, 0.01f}};
    for (int i = 0; i < points; ++i)
        m.points.push_back({layout[i][0], layout[i][1], layout[i][2], 1.0f});
    // Each row holds the distances from one point to all points, so there are as many rows as
    // points and the diagonal is 0. Entry [0][1], for example, is 0.05.
    for (int j = 0; j < points; ++j) {
        std::vector<float> row;
        for (int k = 0; k < points; ++k) {
            const float dx = layout[j][0] - layout[k][0], dy = layout[j][1] - layout[k][1],
                        dz = layout[j][2] - layout[k][2];
            row.push_back(std::sqrt(dx * dx + dy * dy + dz * dz));
        }
        m.edges.push_back(row);
    }
    return m;
}

// A file that cannot be opened reads as an empty string, without an error.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Expects `call` to throw exception type E with the given location and message.
template <typename E, typename F>
void ExpectThrows(F call, const std::string& where, const std::string& message)
{
    try {
        call();
        // Reached when the call returns normally; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "no exception, expected " << where;
    } catch (const E& e) {
        // STREQ compares the characters, where a plain comparison of two C strings would compare
        // their addresses.
        EXPECT_STREQ(e.where(), where.c_str());
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const VLXException& e) {
        // The handlers are tried in order, so this one sees the server exceptions that are not of
        // type E and names them in the failure.
        ADD_FAILURE() << "another exception kind: " << e.full_description();
    }
}

// One initialised tracker interface per test on a fresh data folder.
class ModelOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / fs::unique_path("vlx-modelops-%%%%-%%%%");
        fs::create_directories(root);
        // Ends with a slash because file names are appended to it directly.
        folder = root.string() + "/";
        std::string xml = ReadText(std::string(VLX_BIN_DIR) + "/sim.xml");
        // Fills in the placeholder of the configuration template. The dollar sign is escaped since
        // it would otherwise mean the end of the text in the expression.
        xml = std::regex_replace(xml, std::regex("\\$XML_PATH"), VLX_BIN_DIR);
        // The unnamed stream is destroyed at the end of this statement, which closes the file
        // before the simulator program opens it.
        std::ofstream(folder + "rig.xml") << xml;

        Poco::Pipe output;
        Poco::ProcessHandle simrig = Poco::Process::launch(std::string(VLX_BIN_DIR) + "/vlx-simrig",
                                                           {folder + "rig.xml", folder}, nullptr, &output, &output);
        // Both output streams of the program go into one pipe, which is read to its end before
        // waiting. If the pipe filled up with nobody reading, the program would block and wait
        // would not return.
        Poco::PipeInputStream lines(output);
        std::string ignored;
        Poco::StreamCopier::copyToString(lines, ignored);
        ASSERT_EQ(simrig.wait(), 0) << ignored;

        // The configuration is named without its .xml extension, although the file written above
        // is rig.xml.
        tracker = TrackerInterfaceFactory::GetTrackerInterface(folder, folder + "rig");
        ASSERT_TRUE(tracker);
        // The store is opened before Init, so the server starts with the demo models already
        // available.
        tracker->OpenModelStore(folder + "models.db");
        tracker->Init();
        ASSERT_TRUE(tracker->IsInitialized());
    }

    void TearDown() override
    {
        // TearDown also runs when SetUp stopped at a failed assertion, and then there may be no
        // tracker yet.
        if (tracker) {
            tracker->Shutdown();
            tracker->ReleaseServer();
            tracker.reset();
        }
        // The store instance is shared by the whole process, so external models added by one test
        // would otherwise still be there in the next.
        ModelStore::Instance().ClearExternal();
        boost::system::error_code ignoredError;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        fs::remove_all(root, ignoredError);
    }

    // The models as the database file holds them now (read by a separate store).
    std::vector<std::string> NamesOnDisk() const
    {
        ModelStore store;
        store.Open(folder + "models.db");
        return store.ListNames();
    }

    fs::path root;
    std::string folder;
    std::shared_ptr<TrackerInterface> tracker;
};

TEST_F(ModelOperations, AddModelReplacesTheSuppliedUuidWithAFreshVersion4Uuid)
{
    CountingSignal signal;
    // The uuid "x" is not a valid one and must not survive: an internal add gives out its own.
    tracker->AddModel(Model("Wand", 4, "x"), &signal);
    EXPECT_EQ(signal.notified, 1);
    const std::string uuid = tracker->GetModelUUID("Wand");
    EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << uuid;
    EXPECT_EQ(tracker->GetModelData("Wand").uuid, uuid);
    // Saved at once, with that uuid.
    ModelStore disk;
    disk.Open(folder + "models.db");
    // Find returns a null pointer for an unknown name, so the test has to stop here before using
    // the result.
    ASSERT_NE(disk.Find("Wand"), nullptr);
    EXPECT_EQ(disk.Find("Wand")->uuid, uuid);
    EXPECT_EQ(disk.Find("Wand")->reserved, 5);

    // A second model gets another uuid.
    tracker->AddModel(Model("Wand2", 4, "x"), &signal);
    EXPECT_NE(tracker->GetModelUUID("Wand2"), uuid);
}

TEST_F(ModelOperations, AddModelWithAnExistingNameFailsAndChangesNothing)
{
    const ModelData before = tracker->GetModelData("TargetA");
    const std::string fileBefore = ReadText(folder + "models.db");
    CountingSignal signal;
    // Three points where TargetA has four, so an accidental replacement would change the number of
    // points compared below.
    ModelData duplicate = Model("TargetA", 3);
    ExpectThrows<AlreadyExistsException>([&] { tracker->AddModel(duplicate, &signal); },
                                         "Kestrix::ZarnServer::AddModel(462)", kSameNameText);
    EXPECT_EQ(signal.notified, 0);
    // This failure is reported by the exception alone; no error code reaches the signal.
    EXPECT_TRUE(signal.errors.empty());
    const ModelData after = tracker->GetModelData("TargetA");
    EXPECT_EQ(after.uuid, before.uuid);
    EXPECT_EQ(after.points.size(), before.points.size());
    EXPECT_EQ(ReadText(folder + "models.db"), fileBefore);
}

TEST_F(ModelOperations, AddExtModelKeepsTheUuidAndRefusesTheSameUuidTwice)
{
    CountingSignal signal;
    tracker->AddExtModel(Model("Ext", 4, "my-own-uuid"), &signal);
    EXPECT_EQ(signal.notified, 1);
    // Held in memory under its uuid exactly as given; the setters find it by that uuid.
    EXPECT_NO_THROW(tracker->SetExtModelID(ModelValue{"my-own-uuid", 9}, &signal));

    // Another name but the same uuid: the "same name" text of the external add.
    ExpectThrows<AlreadyExistsException>([&] { tracker->AddExtModel(Model("Other", 4, "my-own-uuid"), &signal); },
                                         "Kestrix::ZarnServer::AddExtModel(343)", kSameNameText);
    // One notification for the first add and one for the id change; the refused add gives none.
    EXPECT_EQ(signal.notified, 2);

    // External models are neither internal names nor saved.
    const std::vector<std::string> names = tracker->GetModelList();
    EXPECT_EQ(std::find(names.begin(), names.end(), "Ext"), names.end());
    const std::vector<std::string> disk = NamesOnDisk();
    EXPECT_EQ(std::find(disk.begin(), disk.end(), "Ext"), disk.end());
    ExpectThrows<NotFoundException>([&] { tracker->GetModelUUID("Ext"); }, "Kestrix::ZarnServer::GetModelUUID(316)",
                                    "Model Ext could not be found.\n");
}

TEST_F(ModelOperations, StatusListSetsTheKnownModelsAndNamesTheUnknownOnes)
{
    // Both models are switched on first, so the zeros in the list below are a visible change.
    tracker->SetModelStatus({ModelValue{"TargetA", 1}, ModelValue{"TargetC", 1}});
    CountingSignal signal;
    // The unknown name stands in the middle, which shows that the server goes on after it instead
    // of stopping.
    const std::vector<ModelValue> list{{"TargetA", 0}, {"B", 0}, {"TargetC", 0}};
    ExpectThrows<NotFoundException>([&] { tracker->SetModelStatus(list, &signal); },
                                    "Kestrix::ZarnServer::SetModelStatus(511)",
                                    "The following model(s) could not be found:\n\tB\n");
    // Unlike a refused add, the status list reports code 5 to the signal and throws as well.
    EXPECT_EQ(signal.errors, std::vector<int>{5});
    EXPECT_EQ(signal.notified, 0);
    // Entries before and after the unknown one are applied, and saved.
    EXPECT_EQ(tracker->GetModelStatus("TargetA"), 0);
    EXPECT_EQ(tracker->GetModelStatus("TargetC"), 0);
    ModelStore disk;
    disk.Open(folder + "models.db");
    ASSERT_NE(disk.Find("TargetA"), nullptr);
    EXPECT_FALSE(disk.Find("TargetA")->status);
    EXPECT_FALSE(disk.Find("TargetC")->status);
    // TargetB was not in the list and must keep its status.
    EXPECT_TRUE(disk.Find("TargetB")->status);

    // Two unknown names are listed in list order; an empty list succeeds.
    ExpectThrows<NotFoundException>([&] { tracker->SetModelStatus({{"Q", 1}, {"TargetB", 1}, {"P", 1}}, &signal); },
                                    "Kestrix::ZarnServer::SetModelStatus(511)",
                                    "The following model(s) could not be found:\n\tQ\n\tP\n");
    // The count is 1 afterwards because neither of the two failing calls above sent a
    // notification.
    tracker->SetModelStatus({}, &signal);
    EXPECT_EQ(signal.notified, 1);
}

TEST_F(ModelOperations, SetModelDataRenamesAndRefusesAnEmptyKey)
{
    CountingSignal signal;
    tracker->AddModel(Model("old", 4), &signal);
    const std::string uuid = tracker->GetModelUUID("old");

    ModelDataUpdate update;
    // The key is the current name and the model carries the new one, so a difference between the
    // two is a rename.
    update.key = "old";
    update.model = Model("new", 5, uuid);
    update.model.id = 7;
    tracker->SetModelData(update, &signal);
    // One notification from AddModel and one from SetModelData.
    EXPECT_EQ(signal.notified, 2);
    ExpectThrows<NotFoundException>([&] { tracker->GetModelData("old"); }, "Kestrix::ZarnServer::GetModelData(289)",
                                    "Model old could not be found.\n");
    const ModelData renamed = tracker->GetModelData("new");
    EXPECT_EQ(renamed.uuid, uuid);  // kept as the update carries it
    EXPECT_EQ(renamed.id, 7);
    EXPECT_EQ(renamed.points.size(), 5u);
    const std::vector<std::string> disk = NamesOnDisk();
    EXPECT_NE(std::find(disk.begin(), disk.end(), "new"), disk.end());
    // The old name must be gone from the file too, or the model would be there twice after the
    // next load.
    EXPECT_EQ(std::find(disk.begin(), disk.end(), "old"), disk.end());

    // An empty key fails even though the model itself is a valid internal one.
    update.key = "";
    // The model alone would pass the validity check, so the exception can be put down to the empty
    // key.
    update.model = Model("TargetA", 4);
    ExpectThrows<AlreadyExistsException>([&] { tracker->SetModelData(update, &signal); },
                                         "Kestrix::ZarnServer::SetModelData(486)", kSetDataText);
    EXPECT_EQ(tracker->GetModelData("TargetA").points.size(), 4u);
    EXPECT_EQ(signal.notified, 2);
}

TEST_F(ModelOperations, ExtendedListHoldsTheInternalModelsInNameOrderOnly)
{
    tracker->AddModel(Model("Aardvark", 4));
    tracker->AddModel(Model("Zebra", 4));
    // Added to show that external models stay out of the extended list, whose expected names below
    // do not contain it.
    tracker->AddExtModel(Model("Ext", 4, "ext-uuid"));
    tracker->SetModelID(ModelValue{"Zebra", 17});
    tracker->SetModelStatus({{"Zebra", 0}});

    const ExtendedModelList list = tracker->GetExtendedModelList();
    // The names are added out of place around the demo models, and the expected order is by name,
    // not by time of adding.
    const std::vector<std::string> names{"Aardvark", "TargetA", "TargetB", "TargetC", "Zebra"};
    EXPECT_EQ(list.names, names);
    ASSERT_EQ(list.uuids.size(), names.size());
    ASSERT_EQ(list.statuses.size(), names.size());
    ASSERT_EQ(list.ids.size(), names.size());
    // The four lists run in parallel: entry i of each belongs to the same model. Each is checked
    // against the getter for that name.
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(list.uuids[i], tracker->GetModelUUID(names[i]));
        EXPECT_EQ(list.ids[i], tracker->GetModelID(names[i]));
        EXPECT_EQ(list.statuses[i], tracker->GetModelStatus(names[i]));
    }
    // Zebra is last in name order, so the last entries hold the id and status set above.
    EXPECT_EQ(list.ids.back(), 17);
    EXPECT_EQ(list.statuses.back(), 0);
    EXPECT_EQ(tracker->GetModelList(), names);
}

TEST_F(ModelOperations, InvalidModelDataIsRejectedBeforeAnyChange)
{
    ModelData ragged = Model("Ragged", 2);
    // The number of rows still equals the number of points, so the length of each row has to be
    // checked as well.
    ragged.edges[1].push_back(0.5f);  // rows of lengths 2 and 3
    ModelData unnamed = Model("", 3);
    ModelData fewRows = Model("FewRows", 3);
    // Leaves three points with two rows, the plain mismatch of counts.
    fewRows.edges.pop_back();

    const std::string fileBefore = ReadText(folder + "models.db");
    CountingSignal signal;
    for (const ModelData* model : {&ragged, &unnamed, &fewRows}) {
        SCOPED_TRACE(model->name);
        ExpectThrows<InvalidDataException>([&] { tracker->AddModel(*model, &signal); },
                                           "Kestrix::ZarnServer::AddModel(449)", kInvalidText);
        ExpectThrows<InvalidDataException>([&] { tracker->AddExtModel(*model, &signal); },
                                           "Kestrix::ZarnServer::AddExtModel(328)", kInvalidText);
        // The key TargetA exists, so the rejection must come from the model data, which is checked
        // before anything is changed.
        ExpectThrows<InvalidDataException>([&] { tracker->SetModelData(ModelDataUpdate{"TargetA", *model}, &signal); },
                                           "Kestrix::ZarnServer::SetModelData(473)", kInvalidText);
    }
    EXPECT_EQ(signal.notified, 0);
    // Comparing the whole file shows that none of the nine rejected calls changed what is stored.
    EXPECT_EQ(ReadText(folder + "models.db"), fileBefore);
    EXPECT_EQ(tracker->GetModelList(), (std::vector<std::string>{"TargetA", "TargetB", "TargetC"}));
}

TEST_F(ModelOperations, SaveTrainerModelUnderAnExistingNameFailsBeforeSaving)
{
    const std::string fileBefore = ReadText(folder + "models.db");
    // The name is checked before the trainer data: no trainer exists here either, yet the taken
    // name is what gets reported.
    ExpectThrows<AlreadyExistsException>([&] { tracker->SaveTrainerModel("TargetB"); },
                                         "Kestrix::ZarnServer::SaveTrainerModel(588)",
                                         "A model named TargetB already exists and could not be saved.\n");
    EXPECT_EQ(ReadText(folder + "models.db"), fileBefore);
    // Without a trainer a new name has nothing to save.
    ExpectThrows<InvalidDataException>([&] { tracker->SaveTrainerModel("Fresh"); },
                                       "Kestrix::ZarnServer::SaveTrainerModel(592)", kInvalidText);
    EXPECT_EQ(tracker->GetModelList().size(), 3u);
}

// Each operation throws with its own location. Internal models are looked up by name and external
// ones by uuid, and the messages say which.
TEST_F(ModelOperations, UnknownNamesAndUuidsFailWithTheirLines)
{
    CountingSignal signal;
    ExpectThrows<NotFoundException>([&] { tracker->RemoveModel("Nope", &signal); },
                                    "Kestrix::ZarnServer::RemoveModel(610)", "Model with name Nope could not be found.\n");
    ExpectThrows<NotFoundException>([&] { tracker->RemoveExtModel("u-1", &signal); },
                                    "Kestrix::ZarnServer::RemoveExtModel(360)", "Model with uuid u-1 could not be found.\n");
    ExpectThrows<NotFoundException>([&] { tracker->SetModelID(ModelValue{"Nope", 1}, &signal); },
                                    "Kestrix::ZarnServer::SetModelID(555)", "Model Nope could not be found.\n");
    ExpectThrows<NotFoundException>([&] { tracker->SetExtModelID(ModelValue{"u-1", 1}, &signal); },
                                    "Kestrix::ZarnServer::SetExtModelID(379)", "Model with uuid u-1 could not be found.\n");
    // This is the one call in the group that also sends an error code, which is why the list of
    // errors checked below has a single entry.
    ExpectThrows<NotFoundException>([&] { tracker->SetExtModelStatus({{"u-1", 1}}, &signal); },
                                    "Kestrix::ZarnServer::SetExtModelStatus(405)",
                                    "The following model(s) could not be found:\n\tu-1\n");
    ExpectThrows<NotFoundException>([&] { tracker->GetModelStatus("Nope"); }, "Kestrix::ZarnServer::GetModelStatus(535)",
                                    "Model Nope could not be found.\n");
    ExpectThrows<NotFoundException>([&] { tracker->GetModelID("Nope"); }, "Kestrix::ZarnServer::GetModelID(574)",
                                    "Model Nope could not be found.\n");
    EXPECT_EQ(signal.notified, 0);
    EXPECT_EQ(signal.errors, std::vector<int>{5});

    // Removing a known model works once.
    tracker->RemoveModel("TargetC", &signal);
    // The removal is saved at once, so the file no longer has the model.
    EXPECT_EQ(NamesOnDisk(), (std::vector<std::string>{"TargetA", "TargetB"}));
    // The second removal finds nothing and must throw like any other unknown name.
    EXPECT_THROW(tracker->RemoveModel("TargetC", &signal), NotFoundException);
}

}  // namespace
