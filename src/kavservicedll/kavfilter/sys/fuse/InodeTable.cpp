/*
 * Keeps one Inode per backing object the kernel has looked up, keyed by device and inode number,
 * with the root held apart. The kernel's number for an inode is its address, so Get maps a number
 * back with no search; Remember and RememberKnown count lookups, and Forget drops them.
 */
#include "kavservicedll/kavfilter/sys/fuse/InodeTable.h"

#include <unistd.h>

namespace kavflt {

InodeTable::InodeTable(int rootFd, const struct stat& rootStat) {
    root_.fd = rootFd;
    root_.device = rootStat.st_dev;
    root_.number = rootStat.st_ino;
}

InodeTable::~InodeTable() {
    for (auto& [key, inode] : inodes_) close(inode->fd);
    close(root_.fd);
}

Inode& InodeTable::Get(std::uint64_t id) {
    if (id == kRootId) return root_;
    return *reinterpret_cast<Inode*>(static_cast<std::uintptr_t>(id));
}

std::uint64_t InodeTable::IdOf(const Inode& inode) const {
    if (&inode == &root_) return kRootId;
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&inode));
}

Inode& InodeTable::Remember(int fd, const struct stat& st) {
    if (st.st_dev == root_.device && st.st_ino == root_.number) {
        close(fd);
        return root_;  // the root is never forgotten, so its lookups are not counted
    }
    std::lock_guard lock(mutex_);
    auto& slot = inodes_[{st.st_dev, st.st_ino}];
    // Found by device and inode number, a second descriptor of the same object is closed, so each
    // object keeps one descriptor however many names reach it.
    if (slot) {
        close(fd);
    } else {
        slot = std::make_unique<Inode>();
        slot->fd = fd;
        slot->device = st.st_dev;
        slot->number = st.st_ino;
    }
    ++slot->lookups;
    return *slot;
}

Inode* InodeTable::RememberKnown(const struct stat& st) {
    if (st.st_dev == root_.device && st.st_ino == root_.number) return &root_;
    std::lock_guard lock(mutex_);
    const auto known = inodes_.find({st.st_dev, st.st_ino});
    if (known == inodes_.end()) return nullptr;
    ++known->second->lookups;
    return known->second.get();
}

void InodeTable::Forget(std::uint64_t id, std::uint64_t count) {
    if (id == kRootId) return;
    std::lock_guard lock(mutex_);
    Inode& inode = Get(id);
    // Example: with 3 lookups, a Forget of 2 leaves 1; a later Forget of 1 reaches the last,
    // closes the descriptor and erases the entry.
    if (inode.lookups > count) {
        inode.lookups -= count;
        return;
    }
    close(inode.fd);
    inodes_.erase({inode.device, inode.number});
}

}  // namespace kavflt
