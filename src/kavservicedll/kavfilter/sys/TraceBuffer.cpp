/*
 * Appends trace records to a fixed byte array under one mutex and lets the client drain it from
 * the front. Append drops a record that repeats the last unread one, stores at once when nothing
 * waits and there is room, and otherwise queues a ticket and waits on roomMade_ until Read,
 * Connect or Disconnect wakes it. A wait that ends without room marks the client stalled, so later
 * records are counted lost until the next Read. Each log line is collected under the lock and
 * passed to the reporter only after the lock is released.
 */
#include "kavservicedll/kavfilter/sys/TraceBuffer.h"

#include <algorithm>
#include <cstring>

#include "kavservicedll/kavfilter/sys/interface/LittleEndian.h"
#include "kavservicedll/kavfilter/sys/interface/TraceRecordLayout.h"

namespace kavflt {

namespace {

constexpr std::uint64_t kDuplicateWindow = 10'000'000;  // one second in 100-ns units

// Compares the NUL-terminated file names of two records, each bounded by its record's size.
bool SameFileName(const std::uint8_t* a, std::size_t aSize, const std::uint8_t* b,
                  std::size_t bSize) {
    // The name offset points at the drive characters, so "E:" is compared along with the tracked
    // name.
    std::size_t aAt = le::ReadU16(a + record::kFileNameOffset);
    std::size_t bAt = le::ReadU16(b + record::kFileNameOffset);
    for (;; aAt += 2, bAt += 2) {
        bool aEnded = aAt + 2 > aSize;
        bool bEnded = bAt + 2 > bSize;
        // A name that runs past its record's size without a NUL matches only when the other one
        // runs out at the same character too.
        if (aEnded || bEnded) return aEnded && bEnded;
        char16_t ac = le::ReadU16(a + aAt);
        char16_t bc = le::ReadU16(b + bAt);
        if (ac != bc) return false;
        if (ac == 0) return true;
    }
}

template <typename Duration>
long long MillisecondsOf(Duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::string LostText(std::uint64_t count) {
    return std::to_string(count) +
           (count == 1 ? " trace record was lost" : " trace records were lost");
}

}  // namespace

bool TraceBuffer::RepeatsLastRecord(const std::uint8_t* record, std::size_t size) const {
    // After a read or a reset there is no unread record left to compare with.
    if (lastRecord_ == kNoRecord) return false;
    const std::uint8_t* last = bytes_.data() + lastRecord_;
    const std::size_t lastSize = le::ReadU16(last + record::kSize);
    const std::uint64_t lastTime = le::ReadU64(last + record::kTime);
    const std::uint64_t time = le::ReadU64(record + record::kTime);
    // Signed comparison as the time stamps are: a clock set back still counts as "within".
    if (static_cast<std::int64_t>(time - lastTime) >= static_cast<std::int64_t>(kDuplicateWindow)) {
        return false;
    }
    // The user texts, size and sequence number are not compared: a repeat by another user within
    // the second is dropped as well.
    return le::ReadU16(last + record::kOperations) == le::ReadU16(record + record::kOperations) &&
           SameFileName(last, lastSize, record, size);
}

TraceBuffer::TraceBuffer(Reporter report) : report_(std::move(report)) {}

void TraceBuffer::Report(const std::vector<std::string>& lines) const {
    if (!report_) return;
    for (const std::string& line : lines) report_(line);
}

void TraceBuffer::Store(const std::uint8_t* record, std::size_t size) {
    // Callers check that bytes_.size() - fill_ is at least `size` before this call.
    std::memcpy(bytes_.data() + fill_, record, size);
    lastRecord_ = fill_;
    fill_ += size;
}

void TraceBuffer::CountLoss(const std::uint8_t* record, std::vector<std::string>& lines) {
    ++lostTotal_;
    // Only the first loss since the last read records its sequence number and adds a line; later
    // losses only raise the counters.
    if (lostSinceRead_++ > 0) return;
    firstLostSequence_ = le::ReadU32(record + record::kSequence);
    lines.push_back("the client has not read the trace for " +
                    std::to_string(MillisecondsOf(roomWait_)) + " ms: trace record " +
                    std::to_string(firstLostSequence_) +
                    " is dropped, and so is every record that finds no room until it reads again");
}

void TraceBuffer::Reset(std::vector<std::string>& lines) {
    if (lostSinceRead_ > 0) {
        lines.push_back("the client closed the control device: " + LostText(lostSinceRead_) +
                        " from record " + std::to_string(firstLostSequence_) + " on (" +
                        std::to_string(lostTotal_) + " since the driver started)");
    }
    // Waits started under the old connection number see the change and give up their record.
    ++connection_;
    fill_ = 0;
    lastRecord_ = kNoRecord;
    clientStalled_ = false;
    lostSinceRead_ = 0;
    waitedRecords_ = 0;
    longestWait_ = {};
    roomMade_.notify_all();
}

void TraceBuffer::Connect() {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        Reset(lines);
        clientConnected_ = true;
    }
    Report(lines);
}

void TraceBuffer::Disconnect() {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        Reset(lines);
        clientConnected_ = false;
    }
    Report(lines);
}

void TraceBuffer::SetRoomWait(std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    roomWait_ = wait;
}

TraceBuffer::Outcome TraceBuffer::Append(const std::uint8_t* record, std::size_t size) {
    // A record shorter than the header or larger than the whole buffer could never be stored, so
    // it is refused without waiting.
    if (size < record::kHeaderSize || size > bytes_.size()) return Outcome::NoRoom;
    std::vector<std::string> lines;
    Outcome outcome = Outcome::NoRoom;
    {
        std::unique_lock lock(mutex_);
        if (RepeatsLastRecord(record, size)) return Outcome::Duplicate;
        // Taking room at once only when no record waits keeps records in the order they came.
        if (waiting_.empty() && bytes_.size() - fill_ >= size) {
            Store(record, size);
            return Outcome::Appended;
        }
        // With no client the records are not read before the next open empties the buffer.
        if (!clientConnected_) return Outcome::NoRoom;
        if (clientStalled_) {
            CountLoss(record, lines);
        } else {
            // Tickets grow without end, so each waiting record has its own place in waiting_.
            const std::uint64_t ticket = nextTicket_++;
            const std::uint64_t connection = connection_;
            waiting_.push_back(ticket);
            const auto start = std::chrono::steady_clock::now();
            const auto deadline = start + roomWait_;
            if (waitedRecords_++ == 0) {
                // Told before the wait, which may be long; the loop below looks at everything
                // again once the lock is back.
                lock.unlock();
                // The lock is released while reporting so the reporter can never run under the
                // buffer's mutex.
                Report(
                    {"the trace buffer is full: file operations wait for the client to read "
                     "it"});
                lock.lock();
            }
            bool waitEnded = false;
            for (;;) {
                // Closed: the record goes with the buffer, even when a new client came before
                // this wait saw the close, as that client's trace starts empty.
                if (!clientConnected_ || connection_ != connection) break;
                if (!clientStalled_ && waiting_.front() == ticket) {
                    if (RepeatsLastRecord(record, size)) {
                        outcome = Outcome::Duplicate;
                        break;
                    }
                    if (bytes_.size() - fill_ >= size) {
                        Store(record, size);
                        outcome = Outcome::Appended;
                        break;
                    }
                }
                // waitEnded is checked only after one more attempt at room, so a read just at the
                // deadline still lets the record in.
                if (clientStalled_ || waitEnded) {
                    // The first record to wait in vain ends every other wait too: the client
                    // that made no room for it will not make room for those behind it.
                    clientStalled_ = true;
                    CountLoss(record, lines);
                    break;
                }
                // Example: with a 5000 ms wait and no read, the timeout sets waitEnded, the loop
                // tries once more, then stalls the client.
                waitEnded = roomMade_.wait_until(lock, deadline) == std::cv_status::timeout;
            }
            longestWait_ = std::max(longestWait_, std::chrono::steady_clock::now() - start);
            // The ticket is removed even when it was not at the front, so records that leave
            // through a close or a stall do not block those behind them.
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
            // The next record in line may fit now, or has to learn that the client stalled.
            roomMade_.notify_all();
        }
    }
    Report(lines);
    return outcome;
}

std::size_t TraceBuffer::Read(std::uint8_t* output, std::size_t size) {
    std::vector<std::string> lines;
    std::size_t taken = 0;
    {
        std::lock_guard lock(mutex_);
        lastRecord_ = kNoRecord;
        if (output == nullptr) return 0;
        // Whatever is left of a record cut by this read stays at the front for the next read.
        taken = std::min(size, fill_);
        std::memcpy(output, bytes_.data(), taken);
        // The unread bytes are moved to the front so fill_ stays the single end marker.
        std::memmove(bytes_.data(), bytes_.data() + taken, fill_ - taken);
        fill_ -= taken;
        if (lostSinceRead_ > 0) {
            lines.push_back("the client reads the trace again: " + LostText(lostSinceRead_) +
                            " from record " + std::to_string(firstLostSequence_) + " on (" +
                            std::to_string(lostTotal_) + " since the driver started)");
            lostSinceRead_ = 0;
        }
        // A read clears the stall, so the next record that finds no room waits again rather than
        // being dropped.
        clientStalled_ = false;
        // The wait summary is told only once the buffer is empty and nobody waits, so one burst
        // gives one line.
        if (fill_ == 0 && waiting_.empty() && waitedRecords_ > 0) {
            lines.push_back(std::to_string(waitedRecords_) +
                            (waitedRecords_ == 1 ? " file operation" : " file operations") +
                            " waited for room in the trace buffer, the longest " +
                            std::to_string(MillisecondsOf(longestWait_)) + " ms");
            waitedRecords_ = 0;
            longestWait_ = {};
        }
        // Waiting records recheck for room, and ones dropped under the stall can now wait again.
        roomMade_.notify_all();
    }
    Report(lines);
    return taken;
}

}  // namespace kavflt
