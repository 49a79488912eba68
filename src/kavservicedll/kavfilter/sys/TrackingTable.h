// The open files of one volume filter that may end in a trace record: what was done through
// each, by whom. Spread over 128 buckets, each with its own lock, so that requests on
// different files rarely wait for each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace kavflt {

// One open file. The name is kept in the same allocation as the entry, so tracking an open
// costs one allocation.
class TrackedFile {
public:
    struct Deleter {
        void operator()(TrackedFile* file) const;
    };
    using Ptr = std::unique_ptr<TrackedFile, Deleter>;

    static Ptr Make(std::uint64_t key, std::u16string_view name, std::uint16_t operations,
                    std::uint64_t logonId);

    std::uint64_t key() const { return key_; }
    std::u16string_view name() const { return {nameChars(), nameLength_}; }
    std::uint64_t logonId() const { return logonId_; }
    std::uint16_t operations = 0;
    // The file's first write was shown to be a white-listed file: its writes go through on a
    // white-list volume from then on.
    bool whiteListPassed = false;

private:
    friend class TrackingTable;
    TrackedFile(std::uint64_t key, std::size_t nameLength, std::uint16_t ops, std::uint64_t logonId)
        : operations(ops), key_(key), logonId_(logonId), nameLength_(nameLength) {}
    const char16_t* nameChars() const { return reinterpret_cast<const char16_t*>(this + 1); }

    std::uint64_t key_;
    std::uint64_t logonId_;
    std::size_t nameLength_;
    TrackedFile* previous_ = nullptr;
    TrackedFile* next_ = nullptr;
};

class TrackingTable {
public:
    TrackingTable() = default;
    ~TrackingTable() { Clear(); }
    TrackingTable(const TrackingTable&) = delete;
    TrackingTable& operator=(const TrackingTable&) = delete;

    // Takes the entry of a new open; an older entry with the same key is discarded.
    void Insert(TrackedFile::Ptr file);
    // Runs `visit` on the entry of `key` under its bucket's lock; false when there is none.
    template <typename Visitor>
    bool Visit(std::uint64_t key, Visitor&& visit);
    // Takes the entry of `key` out of the table (null when there is none).
    TrackedFile::Ptr Remove(std::uint64_t key);
    // Discards every entry.
    void Clear();
    std::size_t Count() const;

private:
    struct Bucket {
        mutable std::mutex mutex;
        TrackedFile* head = nullptr;
        std::size_t count = 0;
    };
    static constexpr std::size_t kBuckets = 128;

    Bucket& BucketOf(std::uint64_t key) { return buckets_[(key / 256) % kBuckets]; }
    static TrackedFile* Find(const Bucket& bucket, std::uint64_t key);
    static TrackedFile::Ptr Unlink(Bucket& bucket, TrackedFile* file);

    std::array<Bucket, kBuckets> buckets_;
};

template <typename Visitor>
bool TrackingTable::Visit(std::uint64_t key, Visitor&& visit) {
    Bucket& bucket = BucketOf(key);
    std::lock_guard lock(bucket.mutex);
    TrackedFile* file = Find(bucket, key);
    if (file == nullptr) return false;
    visit(*file);
    return true;
}

}  // namespace kavflt
