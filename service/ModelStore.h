#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "service/TrackerInterface.h"

namespace Kestrix {

// One target model as the store keeps it. The edge matrix is the transposed edges of the
// interface record, flat and row-major: flat[k * size + j] = edges[j][k].
struct StoredModel {
    struct EdgeMatrix {
        std::vector<float> flat;  // size * size entries
        int size = 0;
    };

    std::string name;
    std::vector<std::array<float, 4>> points;  // x, y, z, w
    EdgeMatrix edgeMatrix;
    int id = 0;
    bool status = false;  // true = active, tracked
    int reserved = 0;     // 5 for models made from interface data; kept and saved, read by nothing
    std::string uuid;

    // Edge entry (j, k) of the interface record; -1 (no edge) outside the matrix, which a
    // damaged database file may make smaller than the point count.
    float Edge(int j, int k) const {
        const int n = edgeMatrix.size;
        if (j < 0 || k < 0 || j >= n || k >= n) return -1.0f;
        const size_t index = static_cast<size_t>(k) * static_cast<size_t>(n) + static_cast<size_t>(j);
        return index < edgeMatrix.flat.size() ? edgeMatrix.flat[index] : -1.0f;
    }
};

// Internal models by name (byte-wise order), external models by uuid.
using ModelMap = std::map<std::string, StoredModel>;

// The process-wide store of target models: internal models (keyed by name, saved to the
// database file after every change) and external models (keyed by uuid, in memory only).
// Not thread-safe: every call runs under the tracker process's modelLock, which the engine also
// holds while it reads models. Pointers returned by Find and the enumeration stay valid until
// the next call that removes or replaces that model.
class ModelStore {
public:
    // The store that start-up opens and the engine and server use.
    static ModelStore& Instance();

    // A separate store (tests and tools); the database path starts as "models.db".
    ModelStore();
    ModelStore(const ModelStore&) = delete;
    ModelStore& operator=(const ModelStore&) = delete;

    // Loads the database at `path` once; a second Open keeps the first path. Always true.
    bool Open(const std::string& path);
    // Saves once more if it was open and returns that result; true when it was not open.
    bool Close();
    bool IsOpen() const { return isOpen; }
    const std::string& DatabasePath() const { return databasePath; }

    // Internal model by name; null when not open or unknown.
    const StoredModel* Find(const std::string& name) const;
    // Names of all internal models in order (also when not open).
    std::vector<std::string> ListNames() const;
    // External model by uuid; null when unknown.
    const StoredModel* FindExternal(const std::string& uuid) const;

    // Inserts a copy under its name with a fresh random uuid and saves. False when not open, the
    // name is empty or already taken.
    bool Add(const StoredModel& model);
    // Inserts a copy under its uuid as given (even empty). False when not open or the uuid is
    // taken. Not saved.
    bool AddExternal(const StoredModel& model);
    bool Remove(const std::string& name);  // saves
    bool RemoveExternal(const std::string& uuid);
    // The setters work also when the store is closed; the internal ones save.
    bool SetStatus(const std::string& name, bool active);
    bool SetExternalStatus(const std::string& uuid, bool active);
    bool SetId(const std::string& name, int id);
    bool SetExternalId(const std::string& uuid, int id);
    // Drops the internal model under `key` (if any), then stores `model` under its own name,
    // replacing a model of that name, uuid unchanged; saves. False when not open or key empty.
    bool SetData(const std::string& key, const StoredModel& model);
    // The same on external models, stored under the model's uuid. Not saved.
    bool SetExternalData(const std::string& key, const StoredModel& model);
    bool ClearExternal();

    // Enumerate one collection in key order; null after the last. The cursor remembers the last
    // key handed out, so removing models between calls is safe.
    const StoredModel* FirstInternal();
    const StoredModel* NextInternal();
    const StoredModel* FirstExternal();
    const StoredModel* NextExternal();

    // Replaces the internal models with those of the database file; false when it cannot be
    // opened (the models are then unchanged). A file that did not read cleanly is kept beside
    // the database (".damaged-<date>") by the next save, before anything is written over it.
    bool LoadModels();
    // Writes all internal models through "db.tmp" next to the database and replaces it in one
    // step; true when the replacement succeeded. A failure leaves the previous file in place
    // and SaveError() says why.
    bool SaveModels();
    // Why the last changing call could not save, naming the file and the system's reason; empty
    // when it saved or failed for another reason. A change whose save failed is undone, so the
    // models in memory stay those on disk.
    const std::string& SaveError() const { return saveError; }

    const ModelMap& InternalModels() const { return internalModels; }
    const ModelMap& ExternalModels() const { return externalModels; }

    // ModelData -> stored model: status = (status != 0), reserved = 5, transposed edges.
    static StoredModel FromModelData(const ModelData& data);
    // Stored model -> ModelData: status 0 or 1, edges transposed back.
    static ModelData ToModelData(const StoredModel& model);
    // A name, as many edge rows as points and, with points, every row as long as the points.
    static bool IsValid(const ModelData& data);
    // Why a model's values cannot be tracked, empty when they can: more than ModelData::kMaxPoints
    // points, or a coordinate or edge that is not a finite number. The one rule for models from
    // the database file, the JSON model text and the model operations.
    static std::string ValueProblem(const StoredModel& model);
    static std::string ValueProblem(const ModelData& data);
    static std::string TooManyPointsText();
    // Edges made of the distances between the points (0 on the diagonal).
    static StoredModel::EdgeMatrix DistanceEdges(const std::vector<std::array<float, 4>>& points);
    // A version-4 uuid from the system's random source, lowercase 8-4-4-4-12. Throws the
    // platform's error when the random source fails.
    static std::string NewRandomUuid();

private:
    struct Cursor {
        bool active = false;
        std::string lastKey;
    };

    static const StoredModel* Advance(const ModelMap& map, Cursor& cursor, bool first);

    ModelMap internalModels;
    ModelMap externalModels;
    std::string databasePath = "models.db";
    bool isOpen = false;
    bool keepBeforeSave = false;  // the file did not read cleanly and is not yet kept
    std::string saveError;
    Cursor internalCursor;
    Cursor externalCursor;
};

}  // namespace Kestrix
