/*
 * Keeps two sets of models: internal ones under their name, mirrored in the database file, and
 * external ones under their uuid, held in memory only. A change to an internal model is made in
 * memory, then SaveModels writes the whole map, and if that fails the change is taken back so that
 * map and file stay in step. The reason for the failure stays in saveError until a later change or
 * save clears it. Open has to come first, because it sets the path that saving writes to. No
 * method here takes a lock, so callers must take turns.
 */
#include "service/ModelStore.h"

#include <cmath>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "service/ModelDatabase.h"
#include "shell/FileHelpers.h"

namespace Kestrix {

namespace {

constexpr float kMaxModelExtent = 1000.0f;  // metres

}  // namespace

ModelStore& ModelStore::Instance() {
    static ModelStore store;
    return store;
}

ModelStore::ModelStore() = default;

// A second call while open keeps the first path, whatever path it is given, and does not read the
// file again.
bool ModelStore::Open(const std::string& path) {
    if (isOpen) return true;
    databasePath = path;
    isOpen = true;
    // A missing database is the normal first run: the store opens empty.
    LoadModels();
    return true;
}

bool ModelStore::Close() {
    const bool wasOpen = isOpen;
    isOpen = false;
    return wasOpen ? SaveModels() : true;
}

// The pointer leads into the map. It ends with the removal or replacement of the model, and a
// failed SetData, which copies the old map back, can end it for other models too.
const StoredModel* ModelStore::Find(const std::string& name) const {
    if (!isOpen) return nullptr;
    const auto it = internalModels.find(name);
    return it == internalModels.end() ? nullptr : &it->second;
}

std::vector<std::string> ModelStore::ListNames() const {
    std::vector<std::string> names;
    names.reserve(internalModels.size());
    for (const auto& entry : internalModels) names.push_back(entry.first);
    return names;
}

const StoredModel* ModelStore::FindExternal(const std::string& uuid) const {
    const auto it = externalModels.find(uuid);
    return it == externalModels.end() ? nullptr : &it->second;
}

bool ModelStore::Add(const StoredModel& model) {
    saveError.clear();
    if (!isOpen || model.name.empty() || internalModels.count(model.name) != 0) return false;
    StoredModel copy = model;
    // An internal model gets its own uuid here; the one passed in is dropped.
    copy.uuid = NewRandomUuid();
    internalModels.emplace(copy.name, std::move(copy));
    if (SaveModels()) return true;
    internalModels.erase(model.name);
    return false;
}

bool ModelStore::AddExternal(const StoredModel& model) {
    if (!isOpen || externalModels.count(model.uuid) != 0) return false;
    externalModels.emplace(model.uuid, model);
    return true;
}

bool ModelStore::Remove(const std::string& name) {
    saveError.clear();
    if (!isOpen) return false;
    // Taking the node out instead of erasing it means that it can be put back unchanged, without a
    // copy, when saving fails.
    ModelMap::node_type removed = internalModels.extract(name);
    if (removed.empty()) return false;
    if (SaveModels()) return true;
    internalModels.insert(std::move(removed));
    return false;
}

bool ModelStore::RemoveExternal(const std::string& uuid) {
    return isOpen && externalModels.erase(uuid) != 0;
}

bool ModelStore::SetStatus(const std::string& name, bool active) {
    saveError.clear();
    const auto it = internalModels.find(name);
    if (it == internalModels.end()) return false;
    const bool before = it->second.status;
    it->second.status = active;
    if (SaveModels()) return true;
    it->second.status = before;
    return false;
}

bool ModelStore::SetExternalStatus(const std::string& uuid, bool active) {
    const auto it = externalModels.find(uuid);
    if (it == externalModels.end()) return false;
    it->second.status = active;
    return true;
}

bool ModelStore::SetId(const std::string& name, int id) {
    saveError.clear();
    const auto it = internalModels.find(name);
    if (it == internalModels.end()) return false;
    const int before = it->second.id;
    it->second.id = id;
    if (SaveModels()) return true;
    it->second.id = before;
    return false;
}

bool ModelStore::SetExternalId(const std::string& uuid, int id) {
    const auto it = externalModels.find(uuid);
    if (it == externalModels.end()) return false;
    it->second.id = id;
    return true;
}

bool ModelStore::SetData(const std::string& key, const StoredModel& model) {
    saveError.clear();
    if (!isOpen || key.empty()) return false;
    const ModelMap before = internalModels;  // tens of small models: copying is cheap
    // The model may carry a new name. Renaming A to B while a B exists loses both old entries,
    // which is why the whole map is kept for the way back. A key that is not there is no error,
    // and the uuid is stored as given, unlike in Add.
    internalModels.erase(key);
    internalModels[model.name] = model;
    if (SaveModels()) return true;
    internalModels = before;
    return false;
}

bool ModelStore::SetExternalData(const std::string& key, const StoredModel& model) {
    if (!isOpen || key.empty()) return false;
    externalModels.erase(key);
    externalModels[model.uuid] = model;
    return true;
}

bool ModelStore::ClearExternal() {
    externalModels.clear();
    return true;
}

// The cursor holds a key, not an iterator, so models may come and go between calls: if b is
// removed from a, b, c after it was returned, the next call still finds c. At the end the cursor
// turns inactive and yields null until a First call starts anew.
const StoredModel* ModelStore::Advance(const ModelMap& map, Cursor& cursor, bool first) {
    ModelMap::const_iterator it;
    if (first) {
        it = map.begin();
    } else if (cursor.active) {
        it = map.upper_bound(cursor.lastKey);
    } else {
        return nullptr;
    }
    if (it == map.end()) {
        cursor.active = false;
        return nullptr;
    }
    cursor.active = true;
    cursor.lastKey = it->first;
    return &it->second;
}

const StoredModel* ModelStore::FirstInternal() { return Advance(internalModels, internalCursor, true); }
const StoredModel* ModelStore::NextInternal() { return Advance(internalModels, internalCursor, false); }
const StoredModel* ModelStore::FirstExternal() { return Advance(externalModels, externalCursor, true); }
const StoredModel* ModelStore::NextExternal() { return Advance(externalModels, externalCursor, false); }

bool ModelStore::LoadModels() {
    bool clean = true;
    const bool loaded = ModelDatabase::Load(databasePath, internalModels, &clean);
    // A missing file counts as clean; one that was refused or had problems must be set aside
    // before the next save.
    keepBeforeSave = !clean;
    return loaded;
}

bool ModelStore::SaveModels() {
    saveError.clear();
    // What could not be read must not be lost to the first save.
    if (keepBeforeSave) {
        if (!Mox::SetAsideDamagedFile(databasePath, nullptr, &saveError)) return false;
        // Cleared only once the file has been set aside, so after a failed attempt the next save
        // tries again instead of overwriting it.
        keepBeforeSave = false;
    }
    return ModelDatabase::Save(databasePath, internalModels, &saveError);
}

StoredModel ModelStore::FromModelData(const ModelData& data) {
    StoredModel model;
    model.name = data.name;
    model.uuid = data.uuid;
    model.id = data.id;
    model.points = data.points;
    model.status = data.status != 0;
    model.reserved = 5;
    const size_t n = data.edges.size();
    model.edgeMatrix.size = static_cast<int>(n);
    // Starts without edges, so a short row leaves its rest at -1; values beyond n are ignored.
    model.edgeMatrix.flat.assign(n * n, -1.0f);
    for (size_t j = 0; j < n; ++j) {
        const std::vector<float>& row = data.edges[j];
        // Entry (j, k) lies at k * n + j: with n = 3, row 1 and column 2 go to index 7.
        for (size_t k = 0; k < n && k < row.size(); ++k) model.edgeMatrix.flat[k * n + j] = row[k];
    }
    return model;
}

ModelData ModelStore::ToModelData(const StoredModel& model) {
    ModelData data;
    data.name = model.name;
    data.uuid = model.uuid;
    data.id = model.id;
    data.points = model.points;
    data.status = model.status ? 1 : 0;
    const int n = model.edgeMatrix.size > 0 ? model.edgeMatrix.size : 0;
    data.edges.assign(static_cast<size_t>(n), std::vector<float>(static_cast<size_t>(n)));
    for (int j = 0; j < n; ++j) {
        for (int k = 0; k < n; ++k) data.edges[j][k] = model.Edge(j, k);
    }
    return data;
}

bool ModelStore::IsValid(const ModelData& data) { return data.IsValid(); }

std::string ModelStore::TooManyPointsText() {
    return "a model has at most " + std::to_string(ModelData::kMaxPoints) + " points";
}

// Returns the first problem found, or an empty text if there is none. Whether the matrix fits the
// points is not checked here; Decode does that itself.
std::string ModelStore::ValueProblem(const StoredModel& model) {
    if (model.points.size() > ModelData::kMaxPoints ||
        model.edgeMatrix.size > static_cast<int>(ModelData::kMaxPoints))
        return TooManyPointsText() + " (" + std::to_string(model.points.size()) + " given)";
    // Beyond a kilometre no marker target exists, and squares of such values overflow floats.
    // Edges between points within that reach are shorter than four times it.
    auto within = [](float v, float reach) { return std::isfinite(v) && std::fabs(v) <= reach; };
    for (size_t i = 0; i < model.points.size(); ++i) {
        const std::array<float, 4>& p = model.points[i];
        if (!within(p[0], kMaxModelExtent) || !within(p[1], kMaxModelExtent) || !within(p[2], kMaxModelExtent) ||
            !std::isfinite(p[3]))
            return "point " + std::to_string(i) + " is not a finite position within 1000 m";
    }
    for (float edge : model.edgeMatrix.flat) {
        // Two allowed points are at most sqrt(3) * 2000, about 3464 m, apart; the -1 for no edge
        // passes as well.
        if (!within(edge, 4.0f * kMaxModelExtent)) return "an edge is not a finite number within 4000 m";
    }
    return std::string();
}

std::string ModelStore::ValueProblem(const ModelData& data) {
    // Must precede the conversion, which allocates n * n floats: 100000 rows would ask for about
    // 40 GB.
    if (data.points.size() > ModelData::kMaxPoints || data.edges.size() > ModelData::kMaxPoints)
        return TooManyPointsText() + " (" + std::to_string(data.points.size()) + " given)";
    return ValueProblem(FromModelData(data));
}

// Connects every pair of points, in the same index order as FromModelData. For (0, 0, 0) and (3,
// 4, 0) the flat matrix is 0, 5, 5, 0.
StoredModel::EdgeMatrix ModelStore::DistanceEdges(const std::vector<std::array<float, 4>>& points) {
    StoredModel::EdgeMatrix edges;
    const size_t n = points.size();
    edges.size = static_cast<int>(n);
    edges.flat.assign(n * n, 0.0f);
    for (size_t j = 0; j < n; ++j) {
        for (size_t k = 0; k < n; ++k) {
            const float dx = points[j][0] - points[k][0];
            const float dy = points[j][1] - points[k][1];
            const float dz = points[j][2] - points[k][2];
            edges.flat[k * n + j] = j == k ? 0.0f : std::sqrt(dx * dx + dy * dy + dz * dz);
        }
    }
    return edges;
}

std::string ModelStore::NewRandomUuid() {
    // The pure generator reads the operating system's random source (getrandom or
    // /dev/urandom) and throws boost::uuids::entropy_error when it fails.
    boost::uuids::random_generator generator;
    const boost::uuids::uuid random = generator();
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = random.data[i];
    // The two masks overwrite only the marked bits and keep the random rest: F7 becomes 47 here,
    // and 12 becomes 92 in the next step.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x4F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0xBF) | 0x80);  // RFC 4122 variant

    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
        // Dashes after the 4th, 6th, 8th and 10th byte give groups of 8-4-4-4-12 digits, 36
        // characters in all.
        if (i == 3 || i == 5 || i == 7 || i == 9) text.push_back('-');
    }
    return text;
}

}  // namespace Kestrix
