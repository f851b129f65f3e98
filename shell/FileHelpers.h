#pragma once

#include <string>

// Helpers for the data folder and the files in it. They report trouble on standard error and
// return false instead of throwing (except ResolveDataFolder, see there). Thread-safe.
//
// Saving a file: write the content to a temporary file in the data folder (WriteNewFile),
// ReplaceFile from it onto the real file, then GrantUsersAccess(real file, kFullFileAccess).
// SaveFile does all three.
namespace Mox {

// The rights mask meaning full file access ("every local user may read and write").
constexpr unsigned int kFullFileAccess = 0x1F01FF;

// The data folder: $VLX_APPDATA (when set and non-empty, else /var/lib) + "/" + maker + "/" +
// product + "/", creating both folders when missing. When that root is not an existing
// folder, "/tmp/" + fallback + "/", which is not created. A relative root is made absolute
// (the working directory changes during start-up). Throws
// boost::filesystem::filesystem_error when a folder cannot be created.
std::string ResolveDataFolder(const std::string& maker, const std::string& product,
                              const std::string& fallback);

// Moves source onto destination in one step: a reader sees the old or the new file, never a
// mix. The content is on disk before the rename, and the rename before this returns. On
// failure the destination is left as it was. A missing source returns false silently.
bool ReplaceFile(const std::string& source, const std::string& destination);

// Makes the file readable and writable by owner, group and others (0666), whatever the mask:
// full access is the only grant this platform knows. A link at the path is not followed. A
// missing file returns false silently; a refusal prints "Unable to access <path>..." on
// standard error.
bool GrantUsersAccess(const std::string& path, unsigned int rights);

// True when the file's mode gives read and write to owner, group and others. A rights mask of
// 0 asks for nothing, so it is true whenever the file's mode can be read.
bool HasUsersAccess(const std::string& path, unsigned int rights);

// True when anything exists at the path (a dangling link counts as missing).
bool FileExists(const std::string& path);

// Copies the whole content of source over destination when source exists; errors are ignored.
void CopyFileContents(const std::string& source, const std::string& destination);

// Creates the file with exactly this content, first removing whatever is at the path. Never
// follows a link at the path. Returns false (after a line on standard error) on failure.
bool WriteNewFile(const std::string& path, const std::string& content);

// The whole save convention: WriteNewFile(tempPath), ReplaceFile onto path, then grant full
// access to path (also when the replace failed: the old file keeps working). True when the new
// content is in place.
bool SaveFile(const std::string& tempPath, const std::string& path, const std::string& content);

}  // namespace Mox
