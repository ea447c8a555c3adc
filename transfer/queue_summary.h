#pragma once

#include <cstdint>
#include <optional>

#include <QString>

// The numbers of one run of the send queue, from the moment it leaves idle until it is idle
// again, for the line above the transfers table: how many files have ended of how many, how
// many bytes have gone of how many will go, and the speed. A file that ends unsent (failed,
// cancelled) takes its unsent bytes out of the total, so that the byte count reads "sent of
// still to send" and the time left is that of the bytes that will really go. Pure: the clock
// is given by the caller.
class QueueSummary {
public:
    enum class Outcome { Sent, Failed, Cancelled };

    // A file joins the run.
    void add_file(std::uint64_t size);
    // The running file has sent `sent` bytes of its `size` so far (never counted beyond it).
    void progress(std::uint64_t sent, std::uint64_t size);
    // A file has ended; `sent` is what of it went out (its size when it was sent whole; 0 for a
    // file that never started).
    void file_ended(Outcome outcome, std::uint64_t sent, std::uint64_t size);
    // Takes the speed at `now_ms` of a monotonic clock; samples closer than SAMPLE_MS to the
    // last one are ignored. The speed is smoothed over about SMOOTHING_MS.
    void sample(std::int64_t now_ms);

    int files() const { return file_count; }
    int ended() const { return sent_count + failed_count + cancelled_count; }
    int sent() const { return sent_count; }
    int failed() const { return failed_count; }
    int cancelled() const { return cancelled_count; }
    std::uint64_t bytes_sent() const { return done_bytes + running_bytes; }
    std::uint64_t bytes_total() const { return total_bytes; }
    std::optional<double> bytes_per_second() const { return speed; }

    // "12 of 40 files, 1.2 of 3.4 GB, 85 MB/s, about 30 s left"; the speed once one is known,
    // the time left once the speed is at least a byte a second.
    QString text() const;

    static constexpr std::int64_t SAMPLE_MS = 250;
    static constexpr double SMOOTHING_MS = 3000.0;

private:
    int file_count = 0;
    int sent_count = 0;
    int failed_count = 0;
    int cancelled_count = 0;
    std::uint64_t total_bytes = 0;   // sent so far plus what the unended files still hold
    std::uint64_t done_bytes = 0;    // sent by the files that have ended
    std::uint64_t running_bytes = 0; // sent by the running file so far
    bool sampled = false;
    std::int64_t last_ms = 0;
    std::uint64_t last_bytes = 0;
    std::optional<double> speed;
};

// The chat's lines of a queue: "Sending 40 files (3.40 GB)" at its start, "Queue finished: 38
// sent, 1 failed, 1 cancelled" at its end.
QString queue_start_text(int files, std::uint64_t bytes);
QString queue_end_text(int sent, int failed, int cancelled);

// "1.2 of 3.4 GB": both counts in the unit of the larger, one decimal (whole bytes in B).
QString bytes_of_text(std::uint64_t done, std::uint64_t total);
// "85 MB/s", "8.5 MB/s", "512 B/s": one decimal below 10 of its unit, whole numbers above.
QString speed_text(double bytes_per_second);
