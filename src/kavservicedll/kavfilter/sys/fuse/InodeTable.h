// The objects of the backing folder that the kernel currently knows by inode number. Each holds
// an O_PATH descriptor of the backing object, so that it keeps being found after a rename and
// its current name can be read back; the kernel's lookup count decides how long it lives.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kavflt {

struct Inode {
    int fd = -1;  // O_PATH, owned
    dev_t device = 0;
    ino_t number = 0;
    std::uint64_t lookups = 0;  // guarded by the table's lock
};

class InodeTable {
public:
    // The kernel's number of the root directory.
    static constexpr std::uint64_t kRootId = 1;

    // Takes ownership of `rootFd` (O_PATH of the backing folder).
    InodeTable(int rootFd, const struct stat& rootStat);
    ~InodeTable();
    InodeTable(const InodeTable&) = delete;
    InodeTable& operator=(const InodeTable&) = delete;

    Inode& Root() { return root_; }
    // The inode behind a number the kernel got from Remember (or the root's). The kernel only
    // uses numbers it still holds a lookup on, so no lock is needed to reach it.
    Inode& Get(std::uint64_t id);
    std::uint64_t IdOf(const Inode& inode) const;

    // Counts one lookup of the object `fd` (O_PATH) refers to, and takes ownership of `fd`: a
    // known object keeps its first descriptor and `fd` is closed.
    Inode& Remember(int fd, const struct stat& st);
    // Counts one lookup of the object `st` describes when the table holds it already; null
    // when it does not (it then needs a descriptor of its own, see Remember).
    Inode* RememberKnown(const struct stat& st);
    // The kernel dropped `count` lookups; the inode goes away with the last.
    void Forget(std::uint64_t id, std::uint64_t count);

private:
    Inode root_;
    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, std::unique_ptr<Inode>> inodes_;
};

}  // namespace kavflt
