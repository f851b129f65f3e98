#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "service/ModelStore.h"

namespace Kestrix {

// The model database file "models.db": reading both layouts (current "QDM2" with uuids, older
// without) and writing the current one. Little-endian 32-bit integers and floats, no padding,
// records until the end of the file. Stateless; callers serialise access to one file.
class ModelDatabase {
public:
    // Larger files are refused: tens of models of at most ModelData::kMaxPoints points.
    static constexpr std::size_t kMaxFileBytes = 128u << 20;

    // Replaces `models` with the records of the file (Decode), reporting every problem on
    // standard error with the path. False, with `models` unchanged, when there is no file or it
    // cannot be read (not a regular file, a link, too large). *clean is false when the file
    // exists but did not read completely and cleanly, so that it is kept before a save.
    static bool Load(const std::string& path, ModelMap& models, bool* clean = nullptr);

    // The records of a file's bytes. A damaged or truncated file yields the complete records
    // before the damage. Models without a stored uuid get a fresh one; points get w = 1. A model
    // whose values cannot be tracked (ModelStore::ValueProblem) is left out; one whose edge
    // matrix does not match its points gets edges computed from the points. Returns true when
    // nothing of that kind happened; each problem is appended to *problems.
    static bool Decode(const std::string& bytes, ModelMap& models, std::vector<std::string>* problems = nullptr);

    // Writes all models in key order to "db.tmp" beside `path`, then replaces `path` with it in
    // one step and grants everyone read and write. True when the replacement succeeded; on
    // failure the previous file stays as it was and *error names the file and the reason.
    static bool Save(const std::string& path, const ModelMap& models, std::string* error = nullptr);

    // The two steps of Save, apart so that an interruption between them can be examined.
    static bool WriteTemporary(const std::string& path, const ModelMap& models, std::string* error = nullptr);
    static bool ReplaceWithTemporary(const std::string& path, std::string* error = nullptr);

    // "db.tmp" in the folder that holds `path`.
    static std::string TemporaryPath(const std::string& path);

    // The file content Save writes.
    static std::string Encode(const ModelMap& models);
};

}  // namespace Kestrix
