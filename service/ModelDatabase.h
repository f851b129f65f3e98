#pragma once

#include <string>

#include "service/ModelStore.h"

namespace Kestrix {

// The model database file "models.db": reading both layouts (current "QDM2" with uuids, older
// without) and writing the current one. Little-endian 32-bit integers and floats, no padding,
// records until the end of the file. Stateless; callers serialise access to one file.
class ModelDatabase {
public:
    // Replaces `models` with the records of the file. A damaged or truncated file yields the
    // complete records before the damage. Models without a stored uuid get a fresh one; points
    // get w = 1. False, with `models` unchanged, when the file cannot be opened.
    static bool Load(const std::string& path, ModelMap& models);

    // Writes all models in key order to "db.tmp" beside `path`, then replaces `path` with it in
    // one step and grants everyone read and write. True when the replacement succeeded; on
    // failure the previous file stays as it was.
    static bool Save(const std::string& path, const ModelMap& models);

    // The two steps of Save, apart so that an interruption between them can be examined.
    static bool WriteTemporary(const std::string& path, const ModelMap& models);
    static bool ReplaceWithTemporary(const std::string& path);

    // "db.tmp" in the folder that holds `path`.
    static std::string TemporaryPath(const std::string& path);

    // The file content Save writes.
    static std::string Encode(const ModelMap& models);
};

}  // namespace Kestrix
