#include "service/ModelStore.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "service/ModelDatabase.h"

namespace Kestrix {

ModelStore& ModelStore::Instance() {
    static ModelStore store;
    return store;
}

ModelStore::ModelStore() = default;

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
    if (!isOpen || model.name.empty() || internalModels.count(model.name) != 0) return false;
    StoredModel copy = model;
    copy.uuid = NewRandomUuid();
    internalModels.emplace(copy.name, std::move(copy));
    SaveModels();
    return true;
}

bool ModelStore::AddExternal(const StoredModel& model) {
    if (!isOpen || externalModels.count(model.uuid) != 0) return false;
    externalModels.emplace(model.uuid, model);
    return true;
}

bool ModelStore::Remove(const std::string& name) {
    if (!isOpen || internalModels.erase(name) == 0) return false;
    SaveModels();
    return true;
}

bool ModelStore::RemoveExternal(const std::string& uuid) {
    return isOpen && externalModels.erase(uuid) != 0;
}

bool ModelStore::SetStatus(const std::string& name, bool active) {
    const auto it = internalModels.find(name);
    if (it == internalModels.end()) return false;
    it->second.status = active;
    SaveModels();
    return true;
}

bool ModelStore::SetExternalStatus(const std::string& uuid, bool active) {
    const auto it = externalModels.find(uuid);
    if (it == externalModels.end()) return false;
    it->second.status = active;
    return true;
}

bool ModelStore::SetId(const std::string& name, int id) {
    const auto it = internalModels.find(name);
    if (it == internalModels.end()) return false;
    it->second.id = id;
    SaveModels();
    return true;
}

bool ModelStore::SetExternalId(const std::string& uuid, int id) {
    const auto it = externalModels.find(uuid);
    if (it == externalModels.end()) return false;
    it->second.id = id;
    return true;
}

bool ModelStore::SetData(const std::string& key, const StoredModel& model) {
    if (!isOpen || key.empty()) return false;
    internalModels.erase(key);
    internalModels[model.name] = model;
    SaveModels();
    return true;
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

bool ModelStore::LoadModels() { return ModelDatabase::Load(databasePath, internalModels); }

bool ModelStore::SaveModels() { return ModelDatabase::Save(databasePath, internalModels); }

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
    model.edgeMatrix.flat.assign(n * n, -1.0f);
    for (size_t j = 0; j < n; ++j) {
        const std::vector<float>& row = data.edges[j];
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

std::string ModelStore::NewRandomUuid() {
    // The pure generator reads the operating system's random source (getrandom or
    // /dev/urandom) and throws boost::uuids::entropy_error when it fails.
    boost::uuids::random_generator generator;
    const boost::uuids::uuid random = generator();
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = random.data[i];
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x4F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0xBF) | 0x80);  // RFC 4122 variant

    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
        if (i == 3 || i == 5 || i == 7 || i == 9) text.push_back('-');
    }
    return text;
}

}  // namespace Kestrix
