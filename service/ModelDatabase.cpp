#include "service/ModelDatabase.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>

#include <boost/filesystem/path.hpp>

#include "shell/FileHelpers.h"

namespace Kestrix {

namespace {

constexpr char kMagic[4] = {'Q', 'D', 'M', '2'};

// Reads little-endian fields and never more than the bytes left in the file, so no length read
// from the file can make it allocate more than the file holds.
class FieldReader {
public:
    FieldReader(std::istream& in, std::uint64_t size) : in(in), remaining(size) {}

    bool AtEnd() const { return remaining == 0; }
    std::uint64_t Remaining() const { return remaining; }

    bool Bytes(char* out, std::uint64_t count) {
        if (count > remaining) return false;
        in.read(out, static_cast<std::streamsize>(count));
        if (static_cast<std::uint64_t>(in.gcount()) != count) {
            remaining = 0;  // the file shrank under us: nothing more is trustworthy
            return false;
        }
        remaining -= count;
        return true;
    }

    bool U32(std::uint32_t& value) {
        unsigned char bytes[4];
        if (!Bytes(reinterpret_cast<char*>(bytes), 4)) return false;
        value = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
        return true;
    }

    bool I32(std::int32_t& value) {
        std::uint32_t bits = 0;
        if (!U32(bits)) return false;
        std::memcpy(&value, &bits, sizeof value);
        return true;
    }

    bool F32(float& value) {
        std::uint32_t bits = 0;
        if (!U32(bits)) return false;
        std::memcpy(&value, &bits, sizeof value);
        return true;
    }

    bool U8(std::uint8_t& value) { return Bytes(reinterpret_cast<char*>(&value), 1); }

    // Length-prefixed text, cut at its first zero byte.
    bool Text(std::string& text) {
        std::uint32_t length = 0;
        if (!U32(length) || length > remaining) return false;
        std::string bytes(length, '\0');
        if (length > 0 && !Bytes(&bytes[0], length)) return false;
        const size_t zero = bytes.find('\0');
        if (zero != std::string::npos) bytes.resize(zero);
        text = std::move(bytes);
        return true;
    }

private:
    std::istream& in;
    std::uint64_t remaining;
};

// One record; false (model to be discarded) when any field is incomplete.
bool ReadRecord(FieldReader& reader, bool withUuid, StoredModel& model) {
    if (!reader.Text(model.name)) return false;
    if (withUuid && !reader.Text(model.uuid)) return false;

    std::uint32_t pointCount = 0;
    if (!reader.U32(pointCount) || pointCount > reader.Remaining() / 12) return false;
    model.points.reserve(pointCount);
    for (std::uint32_t i = 0; i < pointCount; ++i) {
        std::array<float, 4> point{0.0f, 0.0f, 0.0f, 1.0f};
        if (!reader.F32(point[0]) || !reader.F32(point[1]) || !reader.F32(point[2])) return false;
        model.points.push_back(point);
    }

    std::uint32_t size = 0;
    if (!reader.U32(size)) return false;
    const std::uint64_t maxEntries = reader.Remaining() / 4;
    // size <= maxEntries first, so size * size cannot overflow.
    if (size > maxEntries || static_cast<std::uint64_t>(size) * size > maxEntries) return false;
    const std::uint64_t entries = static_cast<std::uint64_t>(size) * size;
    model.edgeMatrix.size = static_cast<int>(size);
    model.edgeMatrix.flat.resize(static_cast<size_t>(entries));
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (!reader.F32(model.edgeMatrix.flat[static_cast<size_t>(i)])) return false;
    }

    std::int32_t id = 0;
    std::int32_t reserved = 0;
    std::uint8_t status = 0;
    if (!reader.I32(id) || !reader.I32(reserved) || !reader.U8(status)) return false;
    model.id = id;
    model.reserved = reserved;
    model.status = status != 0;
    return true;
}

void PutU32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 24) & 0xFF));
}

void PutI32(std::string& out, std::int32_t value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    PutU32(out, bits);
}

void PutF32(std::string& out, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    PutU32(out, bits);
}

void PutText(std::string& out, const std::string& text) {
    PutU32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

}  // namespace

bool ModelDatabase::Load(const std::string& path, ModelMap& models) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (end < 0 || !in) return false;

    FieldReader reader(in, static_cast<std::uint64_t>(end));
    char magic[4] = {};
    bool current = false;
    if (end >= 4) {
        in.read(magic, 4);
        current = in.gcount() == 4 && std::memcmp(magic, kMagic, 4) == 0;
        in.clear();
        in.seekg(0, std::ios::beg);
    }
    if (current) reader.Bytes(magic, 4);

    ModelMap loaded;
    while (!reader.AtEnd()) {
        StoredModel model;
        if (!ReadRecord(reader, current, model)) break;
        if (model.uuid.empty()) model.uuid = ModelStore::NewRandomUuid();
        // A later record of the same name replaces the earlier one.
        loaded[model.name] = std::move(model);
    }
    models = std::move(loaded);
    return true;
}

std::string ModelDatabase::Encode(const ModelMap& models) {
    std::string out(kMagic, sizeof kMagic);
    for (const auto& entry : models) {
        const StoredModel& model = entry.second;
        PutText(out, model.name);
        PutText(out, model.uuid);
        PutU32(out, static_cast<std::uint32_t>(model.points.size()));
        for (const std::array<float, 4>& point : model.points) {
            PutF32(out, point[0]);
            PutF32(out, point[1]);
            PutF32(out, point[2]);
        }
        const int size = model.edgeMatrix.size > 0 ? model.edgeMatrix.size : 0;
        const size_t entries = static_cast<size_t>(size) * static_cast<size_t>(size);
        PutU32(out, static_cast<std::uint32_t>(size));
        for (size_t i = 0; i < entries; ++i) {
            // A flat array shorter than size * size is padded with "no edge" to stay readable.
            PutF32(out, i < model.edgeMatrix.flat.size() ? model.edgeMatrix.flat[i] : -1.0f);
        }
        PutI32(out, model.id);
        PutI32(out, model.reserved);
        out.push_back(model.status ? '\1' : '\0');
    }
    return out;
}

std::string ModelDatabase::TemporaryPath(const std::string& path) {
    return (boost::filesystem::path(path).parent_path() / "db.tmp").string();
}

bool ModelDatabase::WriteTemporary(const std::string& path, const ModelMap& models) {
    return Mox::WriteNewFile(TemporaryPath(path), Encode(models));
}

bool ModelDatabase::ReplaceWithTemporary(const std::string& path) {
    const bool moved = Mox::ReplaceFile(TemporaryPath(path), path);
    Mox::GrantUsersAccess(path, Mox::kFullFileAccess);
    return moved;
}

bool ModelDatabase::Save(const std::string& path, const ModelMap& models) {
    if (!WriteTemporary(path, models)) return false;
    return ReplaceWithTemporary(path);
}

}  // namespace Kestrix
