#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace libvyrnet {

// A new file beside a target file, named "<target>.<random number>.tmp", that takes the target's
// place once it is complete. While the object lives it holds an advisory lock on the file, which
// tells every other process, in whatever pid namespace, that the file is being written; a file of
// that form that nobody holds a lock on was left by a killed process and may go (RemoveStale).
// Owned by one thread at a time; the destructor removes the file unless it replaced the target,
// and releases the lock.
class VyrTemporaryFile {
public:
    // Creates and locks the file. A refusal by the folder (no permission to add a file, a
    // read-only file system) throws std::system_error naming the folder; any other failure throws
    // std::system_error whose text is the target path.
    explicit VyrTemporaryFile(const std::filesystem::path& target);
    ~VyrTemporaryFile();

    VyrTemporaryFile(const VyrTemporaryFile&) = delete;
    VyrTemporaryFile& operator=(const VyrTemporaryFile&) = delete;

    // Gives the file the owner, group and permissions of the file it replaces (when it exists and
    // its owner can be given), then writes the bytes and flushes them to the disk.
    void Write(std::string_view bytes);

    // Puts the complete file in the target's place in one step: the target holds either its old or
    // its new content, never a part. Failures throw std::system_error naming the target.
    void ReplaceTarget();

    // Removes the files of this form beside the target that nobody holds a lock on.
    static void RemoveStale(const std::filesystem::path& target);

private:
    [[noreturn]] void Fail(int error) const;

    const std::filesystem::path Target;
    std::filesystem::path Path;
    int Descriptor = -1;
    bool Replaced = false;
};

} // namespace libvyrnet
