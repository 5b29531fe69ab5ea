#include "detail/VyrTemporaryFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace libvyrnet {

namespace {

namespace fs = std::filesystem;

fs::path FolderOf(const fs::path& target)
{
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// "<target>.<digits>.tmp", dots allowed among the digits: "<target>.<pid>.<number>.tmp" is one too.
bool IsTemporaryName(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix) || !name.ends_with(".tmp"))
        return false;
    const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    return !middle.empty() && isDigit(middle.front()) && isDigit(middle.back()) &&
           std::all_of(middle.begin(), middle.end(), [&](char c) { return isDigit(c) || c == '.'; });
}

[[noreturn]] void ThrowFolderRefusal(int error, const fs::path& target)
{
    throw std::system_error(error, std::generic_category(),
                            "Cannot save " + target.string() + ": the folder " + FolderOf(target).string() +
                                " does not allow a new file beside it, so the file is left as it was");
}

#ifndef _WIN32
// Whether the descriptor's file is still the one the path names.
bool SameFile(int descriptor, const fs::path& path)
{
    struct stat open{};
    struct stat named{};
    return ::fstat(descriptor, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}
#endif

int OpenNew(const fs::path& path)
{
#ifdef _WIN32
    // Opened without delete sharing: no other process can remove it while it is open.
    int descriptor = -1;
    _wsopen_s(&descriptor, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYRW,
              _S_IREAD | _S_IWRITE);
    return descriptor;
#else
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
#endif
}

} // namespace

VyrTemporaryFile::VyrTemporaryFile(const fs::path& target) : Target(target)
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint64_t number = (static_cast<uint64_t>(random()) << 32) | random();
        fs::path path = target;
        path += '.';
        path += std::to_string(number);
        path += ".tmp";
        const int descriptor = OpenNew(path);
        if (descriptor < 0) {
            const int error = errno;
            if (error == EEXIST || error == EINTR)
                continue;
            if (error == EACCES || error == EPERM || error == EROFS)
                ThrowFolderRefusal(error, target);
            throw std::system_error(error, std::generic_category(), target.string());
        }
#ifndef _WIN32
        // Where the file system has no locks, no other process can take one either, so the file is
        // never taken for stale.
        while (::flock(descriptor, LOCK_EX) != 0 && errno == EINTR) {
        }
        // Another save may have found the file unlocked in the moment before the lock, and removed it.
        if (!SameFile(descriptor, path)) {
            ::close(descriptor);
            continue;
        }
#endif
        Path = std::move(path);
        Descriptor = descriptor;
        return;
    }
    throw std::system_error(EEXIST, std::generic_category(), target.string());
}

VyrTemporaryFile::~VyrTemporaryFile()
{
#ifdef _WIN32
    if (Descriptor >= 0)
        _close(Descriptor);
    std::error_code ignored;
    if (!Replaced)
        fs::remove(Path, ignored);
#else
    // Removed while the lock still says it is in use.
    if (!Replaced)
        ::unlink(Path.c_str());
    ::close(Descriptor);
#endif
}

void VyrTemporaryFile::Fail(int error) const
{
    throw std::system_error(error, std::generic_category(), Target.string());
}

void VyrTemporaryFile::Write(std::string_view bytes)
{
#ifndef _WIN32
    // Before the first byte: a file only its owner may read is never open to others meanwhile.
    struct stat previous{};
    struct stat created{};
    if (::stat(Target.c_str(), &previous) == 0 && S_ISREG(previous.st_mode) && ::fstat(Descriptor, &created) == 0) {
        // Owner first: giving a file away clears its set-id bits, which the mode then restores. A
        // user other than root may not give a file away; it stays theirs then.
        if ((created.st_uid != previous.st_uid || created.st_gid != previous.st_gid) &&
            ::fchown(Descriptor, previous.st_uid, previous.st_gid) != 0 && errno != EPERM)
            Fail(errno);
        if (::fchmod(Descriptor, previous.st_mode & 07777) != 0)
            Fail(errno);
    }
#endif
    while (!bytes.empty()) {
#ifdef _WIN32
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
        const int written = _write(Descriptor, bytes.data(), static_cast<unsigned>(chunk));
#else
        const ssize_t written = ::write(Descriptor, bytes.data(), bytes.size());
#endif
        if (written < 0) {
            if (errno == EINTR)
                continue;
            Fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
#ifdef _WIN32
    std::error_code error;
    const fs::file_status previous = fs::status(Target, error);
    if (fs::is_regular_file(previous))
        fs::permissions(Path, previous.permissions(), error);
    if (_commit(Descriptor) != 0)
        Fail(errno);
#else
    if (::fsync(Descriptor) != 0)
        Fail(errno);
#endif
}

void VyrTemporaryFile::ReplaceTarget()
{
#ifdef _WIN32
    _close(Descriptor);
    Descriptor = -1;
    std::error_code error;
    fs::rename(Path, Target, error);
    if (error)
        Fail(error.value());
    Replaced = true;
#else
    // Renamed while the lock is held: no other save can take the file for stale in between.
    if (::rename(Path.c_str(), Target.c_str()) != 0)
        Fail(errno);
    Replaced = true;
    // The new name reaches the disk with its folder.
    const int folder = ::open(FolderOf(Target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
#endif
}

void VyrTemporaryFile::RemoveStale(const fs::path& target)
{
    const std::string prefix = target.filename().string() + ".";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(FolderOf(target), error)) {
        if (!IsTemporaryName(entry.path().filename().string(), prefix))
            continue;
#ifdef _WIN32
        // Fails while the process writing it holds it open.
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
#else
        const int descriptor = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        struct stat status{};
        // Locked, it is being written; renamed or replaced meanwhile, the name names another file.
        if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
            ::flock(descriptor, LOCK_EX | LOCK_NB) == 0 && SameFile(descriptor, entry.path()))
            ::unlink(entry.path().c_str());
        ::close(descriptor);
#endif
    }
}

} // namespace libvyrnet
