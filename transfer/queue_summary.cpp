/*
 * Keeps the running counts of a send queue and words them for display. add_file raises the totals,
 * progress replaces the running file's count, and file_ended moves that count into done_bytes.
 * sample turns the growth of bytes_sent() into a smoothed speed, from which text() derives the
 * time left. The free functions format counts and speeds through unit_of and number_in.
 */
#include "transfer/queue_summary.h"

#include <algorithm>
#include <cmath>

#include "common/format_file_size.h"
#include "transfer/transfer_rate.h"

namespace {

const char *const UNITS[] = {"B", "KB", "MB", "GB", "TB", "PB"};
// The last index of UNITS; the two must change together, as unit_of's result is used as an index
// without a check.
constexpr int LAST_UNIT = 5;

// The unit in which `value` is below 1024 (PB at most), and the divisor that goes with it.
int unit_of(double value, double *divisor)
{
    int unit = 0;
    *divisor = 1.0;
    // 1536 gives unit 1 (KB) with divisor 1024, so it shows as 1.5; 1023 stays in bytes.
    while (value >= 1024.0 && unit < LAST_UNIT) {
        value /= 1024.0;
        *divisor *= 1024.0;
        ++unit;
    }
    return unit;
}

QString number_in(double value, double divisor, int unit, int decimals)
{
    return QString::number(value / divisor, 'f', unit == 0 ? 0 : decimals);
}

} // namespace

void QueueSummary::add_file(std::uint64_t size)
{
    ++file_count;
    total_bytes += size;
}

void QueueSummary::progress(std::uint64_t sent, std::uint64_t size)
{
    // `sent` counts from the file's start, so it replaces the former value instead of being added.
    running_bytes = std::min(sent, size);
}

void QueueSummary::file_ended(Outcome outcome, std::uint64_t sent, std::uint64_t size)
{
    // Keeps size - sent below from wrapping round.
    sent = std::min(sent, size);
    switch (outcome) {
    case Outcome::Sent:
        ++sent_count;
        sent = size;
        break;
    case Outcome::Failed:
        ++failed_count;
        break;
    case Outcome::Cancelled:
        ++cancelled_count;
        break;
    }
    // What of the file never went out will not go any more.
    total_bytes -= std::min(total_bytes, size - sent);
    // With a total of 300, a file of 100 that fails after 40 lowers the total to 240 and adds 40
    // here. The running count is then cleared, or those 40 would count twice.
    done_bytes += sent;
    running_bytes = 0;
}

void QueueSummary::sample(std::int64_t now_ms)
{
    const std::uint64_t bytes = bytes_sent();
    // The first sample only sets the starting point; a speed needs two.
    if (!sampled) {
        sampled = true;
        last_ms = now_ms;
        last_bytes = bytes;
        return;
    }
    const std::int64_t elapsed = now_ms - last_ms;
    // last_ms is left alone, so short spans add up: calls at 100, 200 and 300 ms after the last
    // sample measure once, over 300 ms.
    if (elapsed < SAMPLE_MS)
        return;
    // The count can fall when a file ends with fewer bytes than its last progress told; that
    // counts as no movement.
    const double moved = bytes >= last_bytes ? static_cast<double>(bytes - last_bytes) : 0.0;
    const double now_speed = moved * 1000.0 / static_cast<double>(elapsed);
    // Exponential smoothing by elapsed time: an irregular sample weighs what its span is worth.
    const double weight = 1.0 - std::exp(-static_cast<double>(elapsed) / SMOOTHING_MS);
    // After 250 ms the weight is about 0.08, so a speed of 100 that meets a sample of 200 moves to
    // about 108. The first measured speed is taken whole.
    speed = speed ? *speed + weight * (now_speed - *speed) : now_speed;
    last_ms = now_ms;
    last_bytes = bytes;
}

QString QueueSummary::text() const
{
    QString line = QStringLiteral("%1 of %2 files, %3")
                       .arg(ended())
                       .arg(file_count)
                       .arg(bytes_of_text(bytes_sent(), total_bytes));
    if (!speed)
        return line;
    line += QStringLiteral(", ") + speed_text(*speed);
    // Below a byte a second the division would give a huge or infinite time, so none is shown.
    if (*speed >= 1.0) {
        const std::uint64_t left = total_bytes - std::min(total_bytes, bytes_sent());
        line += QStringLiteral(", about %1 left")
                    .arg(time_left_text(static_cast<double>(left) / *speed));
    }
    return line;
}

QString queue_start_text(int files, std::uint64_t bytes)
{
    return QStringLiteral("Sending %1 files (%2)").arg(files).arg(format_unsigned_file_size(bytes));
}

QString queue_end_text(int sent, int failed, int cancelled)
{
    return QStringLiteral("Queue finished: %1 sent, %2 failed, %3 cancelled")
        .arg(sent)
        .arg(failed)
        .arg(cancelled);
}

QString bytes_of_text(std::uint64_t done, std::uint64_t total)
{
    double divisor = 1.0;
    // The larger count picks the unit for both: 512 MB of 2 GB reads "0.5 of 2.0 GB".
    const int unit = unit_of(static_cast<double>(std::max(done, total)), &divisor);
    return QStringLiteral("%1 of %2 %3")
        .arg(number_in(static_cast<double>(done), divisor, unit, 1),
             number_in(static_cast<double>(total), divisor, unit, 1),
             QString::fromLatin1(UNITS[unit]));
}

QString speed_text(double bytes_per_second)
{
    const double value = std::max(0.0, bytes_per_second);
    double divisor = 1.0;
    const int unit = unit_of(value, &divisor);
    // 9.95 rather than 10, because 9.96 with one decimal would round to "10.0"; it shows as "10".
    const int decimals = value / divisor < 9.95 ? 1 : 0;
    return number_in(value, divisor, unit, decimals) + QLatin1Char(' ') +
           QString::fromLatin1(UNITS[unit]) + QStringLiteral("/s");
}
