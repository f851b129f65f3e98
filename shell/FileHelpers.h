#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Helpers for the data folder and the files in it. They report trouble on standard error and
// return false instead of throwing (except ResolveDataFolder, see there). Thread-safe.
//
// Saving a file: write the content to a temporary file in the data folder (WriteNewFile),
// ReplaceFile from it onto the real file, then GrantUsersAccess(real file, kFullFileAccess).
// SaveFile does all three.
//
// The data folder is writable by every local user, so nothing here follows a link that sits at
// a name in it, and nothing waits on a FIFO or device planted there.
namespace Mox {

// The rights mask meaning full file access ("every local user may read and write").
constexpr unsigned int kFullFileAccess = 0x1F01FF;

// The data folder: $VLX_APPDATA (when set and non-empty, else /var/lib) + "/" + maker + "/" +
// product + "/", creating both folders when missing; a folder created here gets mode 0777 so
// that every local user may create files in it (an existing folder keeps its mode). When that
// root is not an existing folder, "/tmp/" + fallback + "/", which is not created. A relative
// root is made absolute (the working directory changes during start-up). Throws
// boost::filesystem::filesystem_error when a folder cannot be created.
std::string ResolveDataFolder(const std::string& maker, const std::string& product,
                              const std::string& fallback);

// Moves source onto destination in one step: a reader sees the old or the new file, never a
// mix. The content is on disk before the rename, and the rename before this returns. On
// failure the destination is left as it was. A missing source returns false silently; a source
// that is no regular file (a link, a FIFO) is refused. *error, when given, receives the reason
// naming the file and the system's text.
bool ReplaceFile(const std::string& source, const std::string& destination, std::string* error = nullptr);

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

// Copies the whole content of a regular file over destination, atomically through
// destination + ".tmp" (a link at destination is replaced, not followed). A missing source
// changes nothing. False, with the reason in *error, when the copy could not be made.
bool CopyFileContents(const std::string& source, const std::string& destination, std::string* error = nullptr);

// Creates the file with exactly this content, first removing whatever is at the path. Never
// follows a link at the path. Returns false (after a line on standard error, and with the
// reason in *error) on failure, a full disk included.
bool WriteNewFile(const std::string& path, const std::string& content, std::string* error = nullptr);

// The whole save convention: WriteNewFile(tempPath), ReplaceFile onto path, then grant full
// access to path (also when the replace failed: the old file keeps working). True when the new
// content is in place; otherwise *error names the file and the system's reason.
bool SaveFile(const std::string& tempPath, const std::string& path, const std::string& content,
              std::string* error = nullptr);

enum class ReadStatus {
    Read,     // content holds the whole file
    Missing,  // nothing at the path
    Refused,  // not a regular file, too large, or unreadable: *error says which
};

// Reads a whole file without ever blocking on it: the file is opened non-blocking and only a
// regular file of at most maxBytes is read. With followLinks false (files of the data folder)
// a link at the path is refused as well. Prints nothing; *error names the path and the reason.
ReadStatus ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& content,
                           std::string* error = nullptr, bool followLinks = false);

// Opens a regular file for reading with the rules of ReadRegularFile, for readers that parse a
// stream; null with the reason in *error (*missing tells a missing file apart).
std::FILE* OpenRegularFile(const std::string& path, std::string* error = nullptr, bool followLinks = false,
                           bool* missing = nullptr);

// Opens a file for writing with the save rules: a link at the path is refused, only a regular
// file (created 0666 when missing) is accepted, and it is truncated only once it is known to be
// one. Returns the open descriptor, or -1 with the reason in *error.
int OpenRegularFileForWriting(const std::string& path, std::string* error = nullptr);

// Whether code or configuration at the path may be used by this process: false (with the reason
// in *reason) when another user could have changed it: the file is writable by others or owned
// by neither this process's user nor root, or its folder is writable by others without the
// sticky bit (the data folder is such a folder).
bool IsTrustedFile(const std::string& path, std::string* reason = nullptr);

// Keeps a file that did not read cleanly before it is saved over: renames it to
// path + ".damaged-YYYYMMDD-HHMMSS" (a counter is added when that exists), says so on standard
// error and in the log. True when nothing is at the path or it was kept; *keptPath receives
// the new name.
bool SetAsideDamagedFile(const std::string& path, std::string* keptPath = nullptr, std::string* error = nullptr);

// Removes the temporary files that a save interrupted by a crash leaves in the data folder
// ("db.tmp", "cfgtemp.000", "otracker.tmp", "otracker.cam.tmp", "RR_settings.ini.tmp",
// "corvel_*.tmp"); only while
// the caller holds the folder's lock. Returns how many were removed.
int RemoveLeftoverTemporaryFiles(const std::string& folder);

}  // namespace Mox
