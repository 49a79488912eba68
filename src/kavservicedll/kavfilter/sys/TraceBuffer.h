// The records waiting for the service: packed back to back, read from the front as a byte
// stream. A record that repeats the last one within a second is dropped.
//
// While a client holds the control device, a record that does not fit waits, in the order the
// records came, for the client's reads to make room: a burst of file operations is slowed to
// the pace of the reader instead of losing records. The wait is bounded, so that a client that
// stops reading cannot stop file operations: a record still without room when its wait ends is
// dropped, and so is every record that finds no room until the client reads again. With no
// client nothing waits. Waits and losses are told to the reporter, never silently.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {

// Long enough for a reader that loses the processor for a while on a loaded machine, short
// enough that file operations go on soon after the client stopped reading.
inline constexpr std::chrono::milliseconds kDefaultTraceRoomWait{5000};

class TraceBuffer {
public:
    enum class Outcome {
        Appended,
        Duplicate,  // repeats the last record within a second
        NoRoom,     // the buffer stayed full: the record is lost
    };
    // Takes one line for the driver's log; called with no lock of the buffer held.
    using Reporter = std::function<void(const std::string& line)>;

    explicit TraceBuffer(Reporter report = {});

    // A client opened the control device: the buffer starts empty, and records that find no
    // room wait for its reads.
    void Connect();
    // The client closed the device: the buffer is emptied, the records waiting for room are
    // dropped and nothing waits any more.
    void Disconnect();
    // How long a record waits for room at most.
    void SetRoomWait(std::chrono::milliseconds wait);

    Outcome Append(const std::uint8_t* record, std::size_t size);
    // Moves up to `size` bytes from the front into `output`; a read may end inside a record.
    std::size_t Read(std::uint8_t* output, std::size_t size);

private:
    bool RepeatsLastRecord(const std::uint8_t* record, std::size_t size) const;
    void Store(const std::uint8_t* record, std::size_t size);
    // Counts a record lost while the client does not read; the first loss since its last read
    // adds a line to `lines`.
    void CountLoss(const std::uint8_t* record, std::vector<std::string>& lines);
    // Ends what the connection left: empties the buffer and forgets its waits and losses,
    // reporting losses no read has reported yet.
    void Reset(std::vector<std::string>& lines);
    void Report(const std::vector<std::string>& lines) const;

    static constexpr std::size_t kNoRecord = SIZE_MAX;

    const Reporter report_;
    std::mutex mutex_;
    std::condition_variable roomMade_;
    std::chrono::milliseconds roomWait_ = kDefaultTraceRoomWait;
    std::array<std::uint8_t, kTraceBufferSize> bytes_{};
    std::size_t fill_ = 0;
    // Offset of the last record appended since the last read; reads clear it, so a record is
    // only compared with records the service has not taken yet.
    std::size_t lastRecord_ = kNoRecord;

    bool clientConnected_ = false;
    std::uint64_t connection_ = 0;  // counts the opens and closes of the control device
    // The records waiting for room, oldest first; only the oldest may take room.
    std::deque<std::uint64_t> waiting_;
    std::uint64_t nextTicket_ = 0;
    // A wait ran out without the client reading: records are dropped at once until it reads.
    bool clientStalled_ = false;

    // Since the buffer was last emptied with nobody waiting: records that waited, and for how
    // long at most.
    std::uint64_t waitedRecords_ = 0;
    std::chrono::steady_clock::duration longestWait_{};
    // Since the client's last read: the records lost and the sequence number of the first.
    std::uint64_t lostSinceRead_ = 0;
    std::uint32_t firstLostSequence_ = 0;
    std::uint64_t lostTotal_ = 0;
};

}  // namespace kavflt
