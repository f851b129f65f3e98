// vlx-models: lists, shows, imports, exports and removes the target models of a models.db file
// while the server is stopped. Works on the same ModelStore and JSON model text as the server.

#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/ModelJson.h"
#include "service/ModelStore.h"
#include "service/VLXException.h"
#include "shell/DataFolderLock.h"
#include "shell/FileHelpers.h"

namespace {

// Lists, shows, imports, exports and removes models with one function per command, each returning
// the process exit status. main checks the whole command line first, then opens the store and
// passes it to the chosen function. Import and remove also need the data folder's lock, taken
// before the store is opened and held until the program ends, and they report success only after
// Close has succeeded. Results go to standard output and errors to standard error, so output can
// be redirected; the status is 0 for success, 1 for a failed command and 2 for a wrong command
// line.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A model file holds tens of points; anything far larger is not a model text.
constexpr std::size_t kMaxJsonBytes = 64 * 1024 * 1024;

const char kUsage[] =
    "Usage: vlx-models --db FILE COMMAND\n"
    "Commands:\n"
    "  list              one line per model: name, uuid, id, status (1 active), point count\n"
    "  show NAME         the model's fields, points and edge matrix\n"
    "  import JSON-FILE  adds the model of a JSON model text (it gets a new uuid)\n"
    "  export NAME       writes the model as JSON model text to standard output\n"
    "  remove NAME       removes the model\n";

// The JSON model text, for --help: what export writes and import (and the server's AddTarget)
// reads.
const char kModelFormat[] =
    "\n"
    "JSON model text (export writes it, import reads it):\n"
    "  {\"ModelData\": {\n"
    "    \"name\": \"Wand\",    the target's name; unique in the database\n"
    "    \"id\": 5,           the id reported with the target's poses\n"
    "    \"status\": 1,       1 active (tracked), 0 inactive\n"
    "    \"uuid\": \"\",        required, any text: import gives the model a new uuid\n"
    "    \"points\": [        the markers in model coordinates, metres; w is 1\n"
    "      {\"x\": 0, \"y\": 0, \"z\": 0, \"w\": 1}, ...],\n"
    "    \"edges\": [[...]]   optional: the n x n marker distances in metres, negative for\n"
    "                     no edge; computed from the points when missing or empty\n"
    "  }}\n"
    "  Every key but \"edges\" is required, and every point needs x, y, z and w; the outer\n"
    "  {\"ModelData\": ...} may be left out. To be tracked a target needs at least 3 markers\n"
    "  that are not on one line (the server's AddTarget refuses others).\n"
    "Minimal example, a three-marker target (imports as is):\n"
    "  {\"ModelData\": {\"name\": \"Wand\", \"id\": 5, \"status\": 1, \"uuid\": \"\", \"points\": "
    "[{\"x\": 0, \"y\": 0, \"z\": 0, \"w\": 1}, {\"x\": 0.1, \"y\": 0, \"z\": 0, \"w\": 1}, "
    "{\"x\": 0, \"y\": 0.05, \"z\": 0, \"w\": 1}]}}\n";

// Takes a copy so that it can trim it, and returns the failure status so that a caller can report
// and leave in one statement.
int Fail(std::string message) {
    // Service messages end in a line break of their own.
    while (!message.empty() && message.back() == '\n') message.pop_back();
    std::cerr << "vlx-models: " << message << "\n";
    return kExitFailure;
}

int Usage(const std::string& message) {
    if (!message.empty()) std::cerr << "vlx-models: " << message << "\n";
    std::cerr << kUsage;
    return kExitUsage;
}

// The store keeps the position of the walk, so FirstInternal has to come before NextInternal. An
// empty store prints nothing and still succeeds.
int List(Kestrix::ModelStore& store) {
    for (const Kestrix::StoredModel* model = store.FirstInternal(); model; model = store.NextInternal()) {
        // Tabs keep a name with spaces in one column. Any nonzero status prints as 1.
        std::cout << model->name << '\t' << model->uuid << '\t' << model->id << '\t' << (model->status ? 1 : 0)
                  << '\t' << model->points.size() << '\n';
    }
    return 0;
}

int Show(Kestrix::ModelStore& store, const std::string& name) {
    const Kestrix::StoredModel* model = store.Find(name);
    if (!model) return Fail("no model named '" + name + "' in " + store.DatabasePath());
    const Kestrix::ModelData data = Kestrix::ModelStore::ToModelData(*model);
    std::cout << "name: " << data.name << "\n"
              << "uuid: " << data.uuid << "\n"
              << "id: " << data.id << "\n"
              << "status: " << (data.status ? "active" : "inactive") << "\n"
              << "points: " << data.points.size() << "\n";
    for (size_t i = 0; i < data.points.size(); ++i) {
        const std::array<float, 4>& p = data.points[i];
        // The fourth coordinate, w, is left out of the listing.
        std::cout << "  " << i << ": " << p[0] << ' ' << p[1] << ' ' << p[2] << "\n";
    }
    // The row count stands for both dimensions, as the matrix is meant to be square; the loop
    // below prints each row at its own length.
    std::cout << "edges: " << data.edges.size() << " x " << data.edges.size() << "\n";
    for (const std::vector<float>& row : data.edges) {
        std::cout << " ";
        for (float value : row) std::cout << ' ' << value;
        std::cout << "\n";
    }
    return 0;
}

int Export(Kestrix::ModelStore& store, const std::string& name) {
    const Kestrix::StoredModel* model = store.Find(name);
    if (!model) return Fail("no model named '" + name + "' in " + store.DatabasePath());
    // Nothing but the JSON text reaches standard output, so a redirected export can be given to
    // import. Importing it into the same database fails while the name is still taken.
    std::cout << Kestrix::ModelJson::Write(Kestrix::ModelStore::ToModelData(*model)) << "\n";
    return 0;
}

bool ReadText(const std::string& path, std::string& text, std::string& error) {
    switch (Mox::ReadRegularFile(path, kMaxJsonBytes, text, &error, true)) {
    case Mox::ReadStatus::Read: return true;
    case Mox::ReadStatus::Missing: error = "cannot open " + path; return false;
    // The message here is the one ReadRegularFile left in error; for a missing file this function
    // writes its own.
    case Mox::ReadStatus::Refused: return false;
    }
    return false;
}

// Every check comes before Add, so a file that is unreadable, malformed or invalid, or whose name
// is taken, leaves the store as it was.
int Import(Kestrix::ModelStore& store, const std::string& jsonPath) {
    std::string text;
    std::string error;
    if (!ReadText(jsonPath, text, error)) return Fail(error);

    Kestrix::ModelData data;
    // Caught here and not in main, so that the message can name the JSON file.
    try {
        data = Kestrix::ModelJson::Parse(text);
    } catch (const Kestrix::VLXException& e) {
        return Fail(jsonPath + ": " + e.what());
    }
    if (!Kestrix::ModelStore::IsValid(data)) {
        return Fail(jsonPath +
                    ": Supplied model data invalid. Model should have a name and the same number of "
                    "points and edges.");
    }
    // An empty string means that no value is at fault.
    const std::string problem = Kestrix::ModelStore::ValueProblem(data);
    if (!problem.empty()) return Fail(jsonPath + ": Supplied model data invalid: " + problem + ".");
    if (store.Find(data.name)) return Fail("a model named '" + data.name + "' already exists");
    if (!store.Add(Kestrix::ModelStore::FromModelData(data)))
        return Fail(store.SaveError().empty() ? "the model could not be added" : "cannot write " + store.SaveError());
    // The uuid is read back from the store because the one in the file is not kept. It is copied
    // before Close, so the last message does not depend on a record of a closed store.
    const std::string uuid = store.Find(data.name)->uuid;
    if (!store.Close()) return Fail("cannot write " + store.DatabasePath());
    std::cout << "imported " << data.name << " (" << uuid << ")\n";
    return 0;
}

int Remove(Kestrix::ModelStore& store, const std::string& name) {
    // False has two causes: a filled SaveError means the write failed, an empty one that no model
    // has this name.
    if (!store.Remove(name)) {
        if (!store.SaveError().empty()) return Fail("cannot write " + store.SaveError());
        return Fail("no model named '" + name + "' in " + store.DatabasePath());
    }
    if (!store.Close()) return Fail("cannot write " + store.DatabasePath());
    std::cout << "removed " << name << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dbPath;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help wins as soon as it is reached, even after a command or without --db, but an unknown
        // option before it is reported first.
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << kModelFormat;
            return 0;
        } else if (arg == "--db") {
            if (i + 1 >= argc) return Usage("--db needs a file name");
            // The next argument is taken as the path whatever it looks like, and the last --db
            // given counts.
            dbPath = argv[++i];
        } else if (arg.rfind("--db=", 0) == 0) {
            // Skips the five characters of "--db=". With nothing after them the path stays empty
            // and is reported as missing below.
            dbPath = arg.substr(5);
        } else if (arg.size() > 1 && arg[0] == '-' && words.empty()) {
            // Only arguments before the command are refused here, so "show -x" looks for a model
            // named "-x".
            return Usage("unknown option " + arg);
        } else {
            words.push_back(arg);
        }
    }
    if (dbPath.empty()) return Usage("missing --db FILE");
    if (words.empty()) return Usage("missing command");

    const std::string& command = words[0];
    // The count includes the command itself: "list" is 1 word, "show Wand" is 2.
    const size_t wanted = command == "list" ? 1 : 2;
    if (command != "list" && command != "show" && command != "import" && command != "export" &&
        command != "remove") {
        return Usage("unknown command " + command);
    }
    if (words.size() != wanted) {
        return Usage(command == "list" ? "list takes no argument" : command + " needs one argument");
    }

    // Only import may create the database; the other commands need an existing file, so a
    // mistyped path is not mistaken for an empty database.
    if (command != "import" && !Mox::FileExists(dbPath)) return Fail("cannot open " + dbPath);

    // A running server rewrites the database from its memory: a change made beside it would be
    // lost at its next save. Reading is safe at any time.
    std::unique_ptr<Mox::DataFolderLock> lock;
    // The lock is declared outside this block so that it outlives the store, which is destroyed at
    // the end of the try block.
    if (command == "import" || command == "remove") {
        // The slash is kept: "data/models.db" gives "data/" and "/models.db" gives "/", while a
        // bare "models.db" gives ".".
        const std::string::size_type slash = dbPath.find_last_of('/');
        lock = std::make_unique<Mox::DataFolderLock>(slash == std::string::npos ? "." : dbPath.substr(0, slash + 1));
        if (lock->GetState() == Mox::DataFolderLock::State::Busy)
            return Fail("a server is running on " + dbPath + " (" + lock->Reason() + "); stop it before changing models");
        // Without the lock nothing is changed, even if no server was found.
        if (lock->GetState() == Mox::DataFolderLock::State::Failed) return Fail(lock->Reason());
    }

    try {
        Kestrix::ModelStore store;
        store.Open(dbPath);
        if (command == "list") return List(store);
        if (command == "show") return Show(store, words[1]);
        if (command == "export") return Export(store, words[1]);
        if (command == "import") return Import(store, words[1]);
        // Only remove is left, as the name was checked above.
        return Remove(store, words[1]);
    } catch (const Kestrix::VLXException& e) {
        return Fail(e.what());
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}
