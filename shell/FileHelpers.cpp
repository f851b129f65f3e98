/*
 * Checks, reads, creates and replaces files through POSIX descriptors, so that the checks made
 * after an open apply to the object that was opened. A save writes new bytes under a temporary
 * name, and ReplaceFile then flushes and renames it; SaveFile and CopyFileContents both end there.
 * Reads pass OpenForReading and then NotRegularReason before a byte is taken. Failures come back
 * as a return value plus an optional text, and Fail also prints and logs them.
 */
#include "shell/FileHelpers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "shell/Log.h"

namespace Mox {

namespace {

// The bits add up to 0666. open() still takes the umask away (022 leaves 0644), which is why
// GrantUsersAccess sets the mode again afterwards.
constexpr mode_t kEveryoneReadWrite = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t kEveryoneFolder = S_IRWXU | S_IRWXG | S_IRWXO;
constexpr std::size_t kCopyChunk = 1 << 16;

// Prints the prefix, the system's text for the code and a line end on standard error.
void ReportError(const std::string& prefix, int code) {
    std::cerr << prefix << std::strerror(code) << "\n";
}

// Success never clears *error, so callers must judge by the return value and not by an empty text.
void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// One line on standard error and in the log ("<where><text>"), so that every failed save is
// told; the text alone in *error. Always false.
bool FailWith(std::string* error, const std::string& where, const std::string& text) {
    std::cerr << where << text << "\n";
    SetError(error, text);
    Log::Write(where + text);
    return false;
}

// The same with the system's text for the code: "<where><what>: <system text>".
bool Fail(std::string* error, const std::string& where, const std::string& what, int code) {
    // The code is a parameter because cleanup such as close or unlink may change errno; callers
    // with cleanup to do save it first.
    return FailWith(error, where, what + ": " + std::strerror(code));
}

// "a/b.ini" gives "a", "/b.ini" gives "/" and a bare "b.ini" gives ".", so the result can be
// opened as a folder.
std::string FolderOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes a rename inside the folder durable.
void SyncFolder(const std::string& folder) {
    // The rename changes the directory entry, which an fsync of the file itself does not cover, so
    // the folder gets its own.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes the whole buffer; false with errno set on failure.
bool WriteAll(int fd, const char* data, std::size_t size) {
    // write() may take less than asked: if 65536 of 70000 bytes go out, the next round sends the
    // remaining 4464. An empty buffer succeeds without a call.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Opens a file for reading without blocking on a FIFO or device; -1 with errno on failure.
int OpenForReading(const std::string& path, bool followLinks) {
    // O_NOFOLLOW concerns the last path component only; links among the folders above it are still
    // followed.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    return ::open(path.c_str(), flags);
}

// Why an opened descriptor is not a readable regular file; empty when it is one.
std::string NotRegularReason(int fd, const std::string& path) {
    // fstat asks the descriptor, not the path, so a file swapped in at the name after the open
    // cannot change the answer. The caller still has to close the descriptor.
    struct stat status {};
    if (::fstat(fd, &status) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISREG(status.st_mode)) return path + " is not a regular file";
    return std::string();
}

bool CreateFolder(const std::string& folder) {
    // An existing folder is fine and keeps its mode; failure throws.
    if (!boost::filesystem::create_directory(folder)) return false;
    // The umask must not take the other users' right to create files away.
    ::chmod(folder.c_str(), kEveryoneFolder);
    return true;
}

}  // namespace

std::string ResolveDataFolder(const std::string& maker, const std::string& product,
                              const std::string& fallback) {
    const char* fromEnvironment = std::getenv("VLX_APPDATA");
    // Trailing slashes are cut next, so "/srv/data//" becomes "/srv/data"; the size test keeps a
    // plain "/" whole.
    std::string root = (fromEnvironment && *fromEnvironment) ? fromEnvironment : "/var/lib";
    while (root.size() > 1 && root.back() == '/') root.pop_back();

    // With an error_code the test does not throw, so a root that cannot be examined leads to the
    // fallback as a missing one does.
    boost::system::error_code error;
    if (!boost::filesystem::is_directory(root, error)) return "/tmp/" + fallback + "/";
    // Start-up changes the working directory later; a relative root must not move with it.
    if (root.front() != '/') {
        // In the working directory /opt/x, "a/../srv" becomes "/opt/x/srv". The normalising is
        // done on the text and resolves no links.
        root = boost::filesystem::absolute(root).lexically_normal().string();
        while (root.size() > 1 && root.back() == '/') root.pop_back();
    }

    const std::string makerFolder = (root == "/" ? "" : root) + "/" + maker;
    // create_directory makes one level only, so the outer folder has to come first.
    CreateFolder(makerFolder);
    const std::string productFolder = makerFolder + "/" + product + "/";
    CreateFolder(productFolder);
    return productFolder;
}

// The source stays in place on failure, so callers that own a temporary file must unlink it
// themselves. Source and destination must be on one file system, since rename() cannot cross to
// another.
bool ReplaceFile(const std::string& source, const std::string& destination, std::string* error) {
    // The content must be on disk before the rename makes it visible under the real name.
    const int fd = OpenForReading(source, false);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT) {
            SetError(error, "cannot open " + source + ": " + std::strerror(code));
            return false;
        }
        return Fail(error, "ReplaceFile: ", "cannot open " + source, code);
    }
    const std::string notRegular = NotRegularReason(fd, source);
    if (!notRegular.empty()) {
        ::close(fd);
        return FailWith(error, "ReplaceFile: ", notRegular);
    }
    const bool synced = ::fsync(fd) == 0;
    // Saved before close() can overwrite it; the value means something only when synced is false.
    const int syncCode = errno;
    ::close(fd);
    // EINVAL and EROFS say that this file does not support syncing, so the rename may go on.
    // Another code, such as EIO, stops here while the destination still has its old content.
    if (!synced && syncCode != EINVAL && syncCode != EROFS)
        return Fail(error, "ReplaceFile: ", "cannot flush " + source, syncCode);
    if (::rename(source.c_str(), destination.c_str()) != 0)
        return Fail(error, "ReplaceFile: ", "cannot move " + source + " onto " + destination, errno);
    SyncFolder(FolderOf(destination));
    return true;
}

// Log::Open calls this with the log's mutex held, and that mutex is not recursive: nothing here
// may call Log::Write or Fail, or the thread would deadlock. Trouble therefore goes to standard
// error alone.
bool GrantUsersAccess(const std::string& path, unsigned int rights) {
    (void)rights;
    if (::fchmodat(AT_FDCWD, path.c_str(), kEveryoneReadWrite, AT_SYMLINK_NOFOLLOW) == 0) return true;
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return false;  // normal, e.g. no backup log yet
    // Only the owner or a privileged process may change a mode, so another user's file ends here
    // even if it is 0666 already.
    if (code == EACCES || code == EPERM) {
        std::cerr << "Unable to access " << path
                  << ".\nTo fix this issue, please try running this application as administrator or "
                     "contact your system administrator.\n";
        return false;
    }
    // EOPNOTSUPP here means a link sits at the path; its target is left alone.
    std::cerr << "SetNamedSecurityInfo call failed for " << path << ": ";
    // The line was begun above; the empty prefix just adds the system text and the line end.
    ReportError("", code);
    return false;
}

bool HasUsersAccess(const std::string& path, unsigned int rights) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        // The result and the last error are both errno here; both lines are reported.
        const int code = errno;
        ReportError("GetNamedSecurityInfo returned: ", code);
        ReportError("GetNamedSecurityInfo error: ", code);
        return false;
    }
    if (rights == 0) return true;
    // All six bits are needed: 0777 passes, 0644 does not. Any nonzero rights mask gets this same
    // test.
    return (status.st_mode & kEveryoneReadWrite) == kEveryoneReadWrite;
}

bool FileExists(const std::string& path) {
    boost::system::error_code error;
    // A path that cannot be examined, for example below a folder without search permission, is
    // reported as not existing.
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    if (error) return false;
    return status.type() != boost::filesystem::file_not_found &&
           status.type() != boost::filesystem::status_error;
}

bool CopyFileContents(const std::string& source, const std::string& destination, std::string* error) {
    // The source may be a link and is followed, unlike the temporary file and the destination.
    const int in = OpenForReading(source, true);
    if (in < 0) {
        if (errno == ENOENT) return true;  // nothing to copy, by contract
        return Fail(error, "", "cannot open " + source, errno);
    }
    const std::string notRegular = NotRegularReason(in, source);
    if (!notRegular.empty()) {
        ::close(in);
        return FailWith(error, "", notRegular);
    }
    // Placed beside the destination so that the rename stays on one file system. A leftover of
    // that name is unlinked first because O_EXCL below would fail on it.
    const std::string temp = destination + ".tmp";
    ::unlink(temp.c_str());
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kEveryoneReadWrite);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        return Fail(error, "", "cannot create " + temp, code);
    }
    std::vector<char> buffer(kCopyChunk);
    // Each failure in the loop records its code and text and breaks out, so that closing,
    // unlinking and reporting happen in one place below.
    bool copied = true;
    int code = 0;
    std::string what;
    for (;;) {
        // With full reads, a source of 150000 bytes arrives as 65536, 65536 and 18928, and then 0
        // marks the end.
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            code = errno, what = "cannot read " + source, copied = false;
            break;
        }
        if (got == 0) break;
        if (!WriteAll(out, buffer.data(), static_cast<std::size_t>(got))) {
            code = errno, what = "cannot write " + temp, copied = false;
            break;
        }
    }
    ::close(in);
    // A delayed write error may surface only at close(), so it counts as a failed copy. Testing
    // copied keeps an earlier error from being replaced, and the commas put all three assignments
    // under the if.
    if (::close(out) != 0 && copied) code = errno, what = "cannot write " + temp, copied = false;
    if (!copied) {
        ::unlink(temp.c_str());
        return Fail(error, "", what, code);
    }
    // ReplaceFile has already reported its failure; only the temporary file is left to remove.
    if (!ReplaceFile(temp, destination, error)) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool WriteNewFile(const std::string& path, const std::string& content, std::string* error) {
    // A stale file or a planted link at the name is removed, never written through.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(error, "", "Unable to remove " + path, errno);
    // If something appears at the name after the unlink, O_EXCL makes the open fail instead of
    // writing into it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kEveryoneReadWrite);
    if (fd < 0) return Fail(error, "", "Unable to create " + path, errno);
    // The length comes from size(), so zero bytes inside the content are written too, and empty
    // content leaves an empty file.
    if (!WriteAll(fd, content.data(), content.size())) {
        const int code = errno;
        ::close(fd);
        ::unlink(path.c_str());  // a half-written temporary file is worth nothing
        return Fail(error, "", "Unable to write " + path, code);
    }
    // This close does not force the data to disk; ReplaceFile does that before its rename.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(path.c_str());
        return Fail(error, "", "Unable to write " + path, code);
    }
    return true;
}

bool SaveFile(const std::string& tempPath, const std::string& path, const std::string& content,
              std::string* error) {
    bool replaced = false;
    if (WriteNewFile(tempPath, content, error)) {
        replaced = ReplaceFile(tempPath, path, error);
        if (!replaced) ::unlink(tempPath.c_str());
    }
    // The result is ignored: the return value speaks only of the content. If a first save failed
    // and no file exists, the call ends quietly.
    GrantUsersAccess(path, kFullFileAccess);
    return replaced;
}

ReadStatus ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& content,
                           std::string* error, bool followLinks) {
    const int fd = OpenForReading(path, followLinks);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT) return ReadStatus::Missing;
        // With followLinks true, ELOOP means a circle of links, so the system's own text fits
        // better.
        if (code == ELOOP && !followLinks) {
            SetError(error, path + " is a symbolic link");
        } else {
            SetError(error, path + ": " + std::strerror(code));
        }
        return ReadStatus::Refused;
    }
    std::string reason = NotRegularReason(fd, path);
    struct stat status {};
    // The limit is inclusive: with maxBytes 100, a file of 100 bytes is read and one of 101 is
    // refused before any reading.
    if (reason.empty() && ::fstat(fd, &status) == 0 && static_cast<unsigned long long>(status.st_size) > maxBytes)
        reason = path + " is larger than " + std::to_string(maxBytes) + " bytes";
    std::string bytes;
    if (reason.empty()) {
        // Only a hint against regrowth. The loop reads to the real end, which matters for files
        // such as those in /proc that report size 0.
        bytes.reserve(static_cast<std::size_t>(status.st_size));
        std::vector<char> buffer(kCopyChunk);
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                reason = path + ": " + std::strerror(errno);
                break;
            }
            if (got == 0) break;
            bytes.append(buffer.data(), static_cast<std::size_t>(got));
            // Testing after each chunk keeps the excess in memory to at most one chunk of 65536
            // bytes.
            if (bytes.size() > maxBytes) {  // it grew while being read
                reason = path + " is larger than " + std::to_string(maxBytes) + " bytes";
                break;
            }
        }
    }
    ::close(fd);
    if (!reason.empty()) {
        SetError(error, reason);
        return ReadStatus::Refused;
    }
    // Assigned only here, so content keeps its former value when the file is missing or refused.
    content = std::move(bytes);
    return ReadStatus::Read;
}

std::FILE* OpenRegularFile(const std::string& path, std::string* error, bool followLinks, bool* missing) {
    if (missing) *missing = false;
    const int fd = OpenForReading(path, followLinks);
    if (fd < 0) {
        const int code = errno;
        // Unlike ReadRegularFile, a missing file also fills *error here; *missing is what tells it
        // apart.
        if (missing) *missing = code == ENOENT;
        SetError(error, code == ELOOP && !followLinks ? path + " is a symbolic link" : path + ": " + std::strerror(code));
        return nullptr;
    }
    const std::string reason = NotRegularReason(fd, path);
    // On success the stream owns the descriptor and the caller's fclose() closes both; it is
    // closed below only when no stream was made.
    std::FILE* file = reason.empty() ? ::fdopen(fd, "rb") : nullptr;
    if (!file) {
        SetError(error, reason.empty() ? path + ": " + std::strerror(errno) : reason);
        ::close(fd);
    }
    return file;
}

int OpenRegularFileForWriting(const std::string& path, std::string* error) {
    // O_TRUNC is left out so that nothing is emptied before the check. O_NONBLOCK makes a FIFO
    // without a reader fail at once instead of waiting.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kEveryoneReadWrite);
    if (fd < 0) {
        const int code = errno;
        SetError(error, code == ELOOP ? path + " is a symbolic link" : path + ": " + std::strerror(code));
        return -1;
    }
    std::string reason = NotRegularReason(fd, path);
    // Errors are only returned as text, never sent through Fail, because Log::Open calls this
    // while holding the log's mutex.
    if (reason.empty() && ::ftruncate(fd, 0) != 0) reason = path + ": " + std::strerror(errno);
    if (reason.empty()) {
        // Non-blocking mode served the open alone; the caller gets an ordinary blocking
        // descriptor.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }
    ::close(fd);
    SetError(error, reason);
    return -1;
}

bool IsTrustedFile(const std::string& path, std::string* reason) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        SetError(reason, path + ": " + std::strerror(errno));
        return false;
    }
    const uid_t self = ::geteuid();
    if (file.st_uid != self && file.st_uid != 0) {
        SetError(reason, path + " belongs to another user");
        return false;
    }
    if (file.st_mode & S_IWOTH) {
        SetError(reason, path + " is writable by every user");
        return false;
    }
    // Whoever may rename entries in the folder may swap the file.
    const std::string folder = FolderOf(path);
    struct stat parent {};
    if (::stat(folder.c_str(), &parent) != 0) {
        SetError(reason, folder + ": " + std::strerror(errno));
        return false;
    }
    // Mode 0777 is refused and 1777, as /tmp commonly has, passes: the sticky bit lets only the
    // owner of the entry or folder, or root, rename or remove it.
    if ((parent.st_mode & S_IWOTH) && !(parent.st_mode & S_ISVTX)) {
        SetError(reason, path + " lies in " + folder + ", which every user may change");
        return false;
    }
    return true;
}

bool SetAsideDamagedFile(const std::string& path, std::string* keptPath, std::string* error) {
    struct stat status {};
    // lstat looks at the name itself, so a dangling link counts as present and is moved aside too.
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path + ".damaged-" + stamp;
    std::string kept = base;
    // rename() would silently replace an existing file, so a free name is searched first. Each try
    // starts from base, giving "-1" and then "-2", not "-1-2".
    for (int n = 1; ::lstat(kept.c_str(), &status) == 0; ++n) kept = base + "-" + std::to_string(n);
    if (::rename(path.c_str(), kept.c_str()) != 0) return Fail(error, "", "cannot keep " + path + " as " + kept, errno);
    SyncFolder(FolderOf(path));
    const std::string notice = "Kept the file " + path + ", which did not read cleanly, as " + kept;
    std::cerr << notice << "\n";
    Log::Write(notice);
    if (keptPath) *keptPath = kept;
    return true;
}

int RemoveLeftoverTemporaryFiles(const std::string& folder) {
    static const char* const kNames[] = {"db.tmp", "cfgtemp.000", "otracker.tmp", "otracker.cam.tmp",
                                         "RR_settings.ini.tmp"};
    auto isTemporary = [](const std::string& name) {
        for (const char* fixed : kNames)
            if (name == fixed) return true;
        const std::string prefix = "corvel_", suffix = ".tmp";
        // Prefix and suffix take 7 + 4 = 11 characters, so "corvel_a.tmp" matches and
        // "corvel_.tmp" does not. The length test comes first to keep the subtraction from
        // wrapping.
        return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    // Names are gathered first and removed after closedir(), so the folder does not change under
    // readdir().
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir)) {
        if (isTemporary(entry->d_name)) leftovers.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    int removed = 0;
    for (const std::string& name : leftovers) {
        const std::string path = base + name;
        struct stat status {};
        // A folder with a matching name is skipped; for a link, the link goes and its target
        // stays.
        if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) continue;
        if (::unlink(path.c_str()) == 0) {
            ++removed;
            Log::Write("Removed the temporary file " + path + " that an interrupted save left behind");
        }
    }
    return removed;
}

}  // namespace Mox
