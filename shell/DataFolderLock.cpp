#include "shell/DataFolderLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Mox {

namespace {

constexpr mode_t kEveryoneReadWrite = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

DataFolderLock::DataFolderLock(const std::string& folder)
    : lockPath((folder.empty() || folder.back() == '/' ? folder : folder + "/") + kFileName) {
    fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | kOpenFlags, kEveryoneReadWrite);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        // flock needs no write access: a lock file of another user still serves.
        fd = ::open(lockPath.c_str(), O_RDONLY | kOpenFlags);
        if (fd < 0 && errno == ENOENT) {
            state = State::ReadOnlyFolder;
            reason = "cannot create " + lockPath + ": " + std::strerror(EACCES);
            return;
        }
    }
    if (fd < 0) {
        reason = errno == ELOOP ? lockPath + " is a symbolic link" : "cannot open " + lockPath + ": " + std::strerror(errno);
        return;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        reason = lockPath + " is not a regular file";
        ::close(fd);
        fd = -1;
        return;
    }
    // The next user of the folder may be someone else; the umask must not lock them out.
    if (status.st_uid == ::geteuid()) ::fchmod(fd, kEveryoneReadWrite);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        state = code == EWOULDBLOCK ? State::Busy : State::Failed;
        reason = code == EWOULDBLOCK ? lockPath + " is held by another process"
                                     : "cannot lock " + lockPath + ": " + std::strerror(code);
        ::close(fd);
        fd = -1;
        return;
    }
    state = State::Held;
}

DataFolderLock::~DataFolderLock() {
    if (fd >= 0) ::close(fd);  // closing the last descriptor releases the lock
}

}  // namespace Mox
