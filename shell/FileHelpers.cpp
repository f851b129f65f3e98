#include "shell/FileHelpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

namespace Mox {

namespace {

constexpr mode_t kEveryoneReadWrite = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// Prints the prefix, the system's text for the code and a line end on standard error.
void ReportError(const std::string& prefix, int code) {
    std::cerr << prefix << std::strerror(code) << "\n";
}

std::string FolderOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes a rename inside the folder durable.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string ResolveDataFolder(const std::string& maker, const std::string& product,
                              const std::string& fallback) {
    const char* fromEnvironment = std::getenv("VLX_APPDATA");
    std::string root = (fromEnvironment && *fromEnvironment) ? fromEnvironment : "/var/lib";
    while (root.size() > 1 && root.back() == '/') root.pop_back();

    boost::system::error_code error;
    if (!boost::filesystem::is_directory(root, error)) return "/tmp/" + fallback + "/";
    // Start-up changes the working directory later; a relative root must not move with it.
    if (root.front() != '/') {
        root = boost::filesystem::absolute(root).lexically_normal().string();
        while (root.size() > 1 && root.back() == '/') root.pop_back();
    }

    const std::string makerFolder = (root == "/" ? "" : root) + "/" + maker;
    boost::filesystem::create_directory(makerFolder);  // an existing folder is fine; failure throws
    const std::string productFolder = makerFolder + "/" + product + "/";
    boost::filesystem::create_directory(productFolder);
    return productFolder;
}

bool ReplaceFile(const std::string& source, const std::string& destination) {
    // The content must be on disk before the rename makes it visible under the real name.
    const int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if (code != ENOENT) ReportError("ReplaceFile: cannot open " + source + ": ", code);
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    const int syncCode = errno;
    ::close(fd);
    if (!synced && syncCode != EINVAL && syncCode != EROFS) {
        ReportError("ReplaceFile: cannot flush " + source + ": ", syncCode);
        return false;
    }
    if (::rename(source.c_str(), destination.c_str()) != 0) {
        ReportError("ReplaceFile: cannot move " + source + " onto " + destination + ": ", errno);
        return false;
    }
    SyncFolder(FolderOf(destination));
    return true;
}

bool GrantUsersAccess(const std::string& path, unsigned int rights) {
    (void)rights;
    if (::fchmodat(AT_FDCWD, path.c_str(), kEveryoneReadWrite, AT_SYMLINK_NOFOLLOW) == 0) return true;
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return false;  // normal, e.g. no backup log yet
    if (code == EACCES || code == EPERM) {
        std::cerr << "Unable to access " << path
                  << ".\nTo fix this issue, please try running this application as administrator or "
                     "contact your system administrator.\n";
        return false;
    }
    // EOPNOTSUPP here means a link sits at the path; its target is left alone.
    std::cerr << "SetNamedSecurityInfo call failed for " << path << ": ";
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
    return (status.st_mode & kEveryoneReadWrite) == kEveryoneReadWrite;
}

bool FileExists(const std::string& path) {
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    if (error) return false;
    return status.type() != boost::filesystem::file_not_found &&
           status.type() != boost::filesystem::status_error;
}

void CopyFileContents(const std::string& source, const std::string& destination) {
    if (!FileExists(source)) return;
    try {
        std::ifstream input(source, std::ios::binary);
        std::ofstream output(destination, std::ios::binary | std::ios::trunc);
        if (input && output) output << input.rdbuf();
    } catch (...) {
        // Copying is best effort by contract.
    }
}

bool WriteNewFile(const std::string& path, const std::string& content) {
    // A stale file or a planted link at the name is removed, never written through.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        ReportError("Unable to remove " + path + ": ", errno);
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kEveryoneReadWrite);
    if (fd < 0) {
        ReportError("Unable to create " + path + ": ", errno);
        return false;
    }
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            ReportError("Unable to write " + path + ": ", code);
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0) {
        ReportError("Unable to write " + path + ": ", errno);
        return false;
    }
    return true;
}

bool SaveFile(const std::string& tempPath, const std::string& path, const std::string& content) {
    bool replaced = false;
    if (WriteNewFile(tempPath, content)) {
        replaced = ReplaceFile(tempPath, path);
        if (!replaced) ::unlink(tempPath.c_str());
    }
    GrantUsersAccess(path, kFullFileAccess);
    return replaced;
}

}  // namespace Mox
