/*
 * Turns the model map into one byte string and back, leaving file access to the Mox helpers.
 * Loading reads the whole file first; Decode then walks it record by record through a FieldReader
 * and hands over the finished map only at the end. Saving runs the other way: Encode builds all
 * the bytes, they go to a temporary file, and that file takes the place of the database.
 * ReadRecord and Encode must handle the same fields in the same order, because a record carries no
 * overall length or marker by which a reader could find its place again.
 */
#include "service/ModelDatabase.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "shell/FileHelpers.h"

namespace Kestrix {

namespace {

// Four bytes without a terminating zero. Read as the name length that opens an older file, they
// would mean 843924561 bytes, more than kMaxFileBytes, so an older file whose first record is
// readable cannot be taken for a current one.
constexpr char kMagic[4] = {'Q', 'D', 'M', '2'};

// Reads little-endian fields from the file's bytes and never past them, so no length read from
// the file can make it allocate more than the file holds.
class FieldReader {
public:
    // Keeps a reference, so the string must outlive the reader. The start must not lie beyond its
    // end, or Remaining would wrap round to a huge number.
    explicit FieldReader(const std::string& bytes, std::size_t start = 0) : bytes(bytes), offset(start) {}

    bool AtEnd() const { return offset >= bytes.size(); }
    std::uint64_t Remaining() const { return bytes.size() - offset; }
    std::size_t Offset() const { return offset; }

    // The test comes before the copy, and a refused read leaves the offset where it was.
    bool Bytes(char* out, std::uint64_t count) {
        if (count > Remaining()) return false;
        std::memcpy(out, bytes.data() + offset, static_cast<std::size_t>(count));
        offset += static_cast<std::size_t>(count);
        return true;
    }

    bool U32(std::uint32_t& value) {
        unsigned char b[4];
        if (!Bytes(reinterpret_cast<char*>(b), 4)) return false;
        value = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        return true;
    }

    bool I32(std::int32_t& value) {
        std::uint32_t bits = 0;
        if (!U32(bits)) return false;
        // Copies the bit pattern, so FF FF FF FF becomes -1 without an out-of-range conversion.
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
        if (!U32(length) || length > Remaining()) return false;
        std::string value(bytes, offset, length);
        offset += length;
        const size_t zero = value.find('\0');
        if (zero != std::string::npos) value.resize(zero);
        text = std::move(value);
        return true;
    }

private:
    const std::string& bytes;
    std::size_t offset;
};

// One record; false (model to be discarded) when any field is incomplete. A model larger than
// a model may be is skipped over without being held: *tooLarge is set and its points and edges
// stay empty.
bool ReadRecord(FieldReader& reader, bool withUuid, StoredModel& model, bool& tooLarge) {
    tooLarge = false;
    if (!reader.Text(model.name)) return false;
    if (withUuid && !reader.Text(model.uuid)) return false;

    std::uint32_t pointCount = 0;
    // A point takes 12 bytes, so with 120 bytes left a count above 10 is refused before memory is
    // reserved for it.
    if (!reader.U32(pointCount) || pointCount > reader.Remaining() / 12) return false;
    tooLarge = pointCount > ModelData::kMaxPoints;
    if (!tooLarge) model.points.reserve(pointCount);
    // The points of a model that is too large are still read, because only that brings the reader
    // to the next record.
    for (std::uint32_t i = 0; i < pointCount; ++i) {
        std::array<float, 4> point{0.0f, 0.0f, 0.0f, 1.0f};
        if (!reader.F32(point[0]) || !reader.F32(point[1]) || !reader.F32(point[2])) return false;
        if (!tooLarge) model.points.push_back(point);
    }

    std::uint32_t size = 0;
    if (!reader.U32(size)) return false;
    // An entry takes 4 bytes: with 64 bytes left there can be 16 entries, so a size of 4 passes
    // and 5 fails.
    const std::uint64_t maxEntries = reader.Remaining() / 4;
    // size <= maxEntries first, so size * size cannot overflow.
    if (size > maxEntries || static_cast<std::uint64_t>(size) * size > maxEntries) return false;
    const std::uint64_t entries = static_cast<std::uint64_t>(size) * size;
    tooLarge = tooLarge || size > ModelData::kMaxPoints;
    if (!tooLarge) {
        model.edgeMatrix.size = static_cast<int>(size);
        model.edgeMatrix.flat.resize(static_cast<size_t>(entries));
    }
    for (std::uint64_t i = 0; i < entries; ++i) {
        float value = 0.0f;
        if (!reader.F32(value)) return false;
        if (!tooLarge) model.edgeMatrix.flat[static_cast<size_t>(i)] = value;
    }
    // Points may already be held when the edge matrix alone is over the limit.
    if (tooLarge) {
        model.points.clear();
        model.edgeMatrix = StoredModel::EdgeMatrix();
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

bool ModelDatabase::Load(const std::string& path, ModelMap& models, bool* clean) {
    if (clean) *clean = true;
    std::string bytes;
    std::string error;
    switch (Mox::ReadRegularFile(path, kMaxFileBytes, bytes, &error)) {
    case Mox::ReadStatus::Missing:
        return false;
    case Mox::ReadStatus::Refused:
        std::cerr << "Error: cannot read the model database: " << error << "\n";
        // Tells the caller that something is there whose content was not taken over; a missing
        // file leaves the flag true.
        if (clean) *clean = false;
        return false;
    case Mox::ReadStatus::Read:
        break;
    }
    std::vector<std::string> problems;
    const bool wasClean = Decode(bytes, models, &problems);
    for (const std::string& problem : problems) std::cerr << "Error: " << path << ": " << problem << "\n";
    if (clean) *clean = wasClean;
    return true;
}

bool ModelDatabase::Decode(const std::string& bytes, ModelMap& models, std::vector<std::string>* problems) {
    const bool current = bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0;
    FieldReader reader(bytes, current ? 4 : 0);
    auto report = [&](const std::string& problem) {
        if (problems) problems->push_back(problem);
    };
    bool clean = true;
    ModelMap loaded;
    while (!reader.AtEnd()) {
        // Kept for the message, since a failed read leaves the reader somewhere inside the record.
        const std::size_t start = reader.Offset();
        StoredModel model;
        bool tooLarge = false;
        // Where a damaged record ends is unknown, so the loop stops here, while a complete model
        // that is refused further down is merely passed over.
        if (!ReadRecord(reader, current, model, tooLarge)) {
            report("the record at byte " + std::to_string(start) + " is incomplete; it and everything after it (" +
                   std::to_string(bytes.size() - start) + " bytes) could not be read");
            clean = false;
            break;
        }
        // Older files hold no uuid, and the new one lasts only if the models are saved later. This
        // alone does not count as a problem.
        if (model.uuid.empty()) model.uuid = ModelStore::NewRandomUuid();
        const std::string refused = tooLarge ? ModelStore::TooManyPointsText() : ModelStore::ValueProblem(model);
        if (!refused.empty()) {
            report("model '" + model.name + "' is not loaded: " + refused);
            clean = false;
            continue;
        }
        if (model.edgeMatrix.size != static_cast<int>(model.points.size())) {
            report("model '" + model.name + "' has " + std::to_string(model.points.size()) + " points but a " +
                   std::to_string(model.edgeMatrix.size) + " x " + std::to_string(model.edgeMatrix.size) +
                   " edge matrix; its edges are computed from the points");
            // Comes after ValueProblem, which has limited the number of points and so the size of
            // the computed matrix.
            model.edgeMatrix = ModelStore::DistanceEdges(model.points);
            clean = false;
        }
        // A later record of the same name replaces the earlier one.
        loaded[model.name] = std::move(model);
    }
    models = std::move(loaded);
    return clean;
}

std::string ModelDatabase::Encode(const ModelMap& models) {
    std::string out(kMagic, sizeof kMagic);
    for (const auto& entry : models) {
        const StoredModel& model = entry.second;
        PutText(out, model.name);
        PutText(out, model.uuid);
        PutU32(out, static_cast<std::uint32_t>(model.points.size()));
        // The fourth value is not stored; reading sets it to 1.
        for (const std::array<float, 4>& point : model.points) {
            PutF32(out, point[0]);
            PutF32(out, point[1]);
            PutF32(out, point[2]);
        }
        // A negative size is written as an empty matrix.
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

// Lies in the same folder, so that the replacement need not cross file systems. The name does not
// depend on that of the database, so databases in one folder share it and their saves must not
// overlap.
std::string ModelDatabase::TemporaryPath(const std::string& path) {
    return (boost::filesystem::path(path).parent_path() / "db.tmp").string();
}

bool ModelDatabase::WriteTemporary(const std::string& path, const ModelMap& models, std::string* error) {
    return Mox::WriteNewFile(TemporaryPath(path), Encode(models), error);
}

// The replacement alone decides the result; how the access grant went is not reported.
bool ModelDatabase::ReplaceWithTemporary(const std::string& path, std::string* error) {
    const bool moved = Mox::ReplaceFile(TemporaryPath(path), path, error);
    Mox::GrantUsersAccess(path, Mox::kFullFileAccess);
    return moved;
}

// A failed write returns before the existing database is touched.
bool ModelDatabase::Save(const std::string& path, const ModelMap& models, std::string* error) {
    if (!WriteTemporary(path, models, error)) return false;
    return ReplaceWithTemporary(path, error);
}

}  // namespace Kestrix
