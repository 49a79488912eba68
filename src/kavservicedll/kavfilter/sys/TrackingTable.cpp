/*
 * Keeps per-open entries in 128 buckets of doubly linked lists, each bucket under its own mutex.
 * Each TrackedFile stores its name right after the object in one raw allocation, and Deleter
 * undoes exactly that. Insert, Remove and Clear take entries out under the lock and free them only
 * after it is released, so a destructor never runs under a bucket lock.
 */
#include "kavservicedll/kavfilter/sys/TrackingTable.h"

#include <memory>
#include <new>

namespace kavflt {

void TrackedFile::Deleter::operator()(TrackedFile* file) const {
    // The destructor and raw operator delete pair with the placement new and raw operator new in
    // Make.
    file->~TrackedFile();
    ::operator delete(static_cast<void*>(file));
}

TrackedFile::Ptr TrackedFile::Make(std::uint64_t key, std::u16string_view name,
                                   std::uint16_t operations, std::uint64_t logonId) {
    // The name is written right after the object, so the object's size must keep char16_t aligned
    // there.
    static_assert(sizeof(TrackedFile) % alignof(char16_t) == 0);
    // Example: a 2-character name gets sizeof(TrackedFile) plus 4 bytes.
    void* memory = ::operator new(sizeof(TrackedFile) + name.size() * sizeof(char16_t));
    auto* file = new (memory) TrackedFile(key, name.size(), operations, logonId);
    std::uninitialized_copy(name.begin(), name.end(), reinterpret_cast<char16_t*>(file + 1));
    return Ptr(file);
}

TrackedFile* TrackingTable::Find(const Bucket& bucket, std::uint64_t key) {
    // The lookup is linear in the bucket's list.
    for (TrackedFile* file = bucket.head; file != nullptr; file = file->next_) {
        if (file->key_ == key) return file;
    }
    return nullptr;
}

TrackedFile::Ptr TrackingTable::Unlink(Bucket& bucket, TrackedFile* file) {
    if (file->previous_ != nullptr) {
        file->previous_->next_ = file->next_;
    } else {
        bucket.head = file->next_;
    }
    if (file->next_ != nullptr) file->next_->previous_ = file->previous_;
    file->previous_ = file->next_ = nullptr;
    --bucket.count;
    // The unlinked entry comes back owned, so whoever holds it decides when it is freed.
    return TrackedFile::Ptr(file);
}

void TrackingTable::Insert(TrackedFile::Ptr file) {
    Bucket& bucket = BucketOf(file->key_);
    TrackedFile::Ptr replaced;  // freed after the lock is released
    std::lock_guard lock(bucket.mutex);
    if (TrackedFile* old = Find(bucket, file->key_)) replaced = Unlink(bucket, old);
    TrackedFile* added = file.release();
    // New entries go at the head of the list.
    added->next_ = bucket.head;
    if (bucket.head != nullptr) bucket.head->previous_ = added;
    bucket.head = added;
    ++bucket.count;
}

TrackedFile::Ptr TrackingTable::Remove(std::uint64_t key) {
    Bucket& bucket = BucketOf(key);
    std::lock_guard lock(bucket.mutex);
    TrackedFile* file = Find(bucket, key);
    // The entry is freed by the caller after this lock is released.
    return file != nullptr ? Unlink(bucket, file) : nullptr;
}

void TrackingTable::Clear() {
    for (Bucket& bucket : buckets_) {
        TrackedFile* list = nullptr;
        {
            std::lock_guard lock(bucket.mutex);
            // The list is detached under the lock and freed outside it.
            list = bucket.head;
            bucket.head = nullptr;
            bucket.count = 0;
        }
        while (list != nullptr) {
            TrackedFile* next = list->next_;
            TrackedFile::Deleter{}(list);
            list = next;
        }
    }
}

std::size_t TrackingTable::Count() const {
    std::size_t count = 0;
    // Each bucket is locked on its own, so the sum is not one moment's count when entries change
    // meanwhile.
    for (const Bucket& bucket : buckets_) {
        std::lock_guard lock(bucket.mutex);
        count += bucket.count;
    }
    return count;
}

}  // namespace kavflt
