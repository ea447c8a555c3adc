/*
 * Measures speed as the bytes gained since a mark that moves on after a full second, and divides
 * the bytes still to come by it for the time left.
 */
#include "transfer/transfer_rate.h"

#include <cmath>

#include "common/format_file_size.h"

namespace {

// The first estimate comes after a quarter of a second; then the speed of each full second.
constexpr std::int64_t FIRST_ESTIMATE_MS = 250;
constexpr std::int64_t WINDOW_MS = 1000;

} // namespace

void TransferRate::add(std::uint64_t done, std::int64_t now_ms)
{
    // A count below the mark sets a new mark, since the unsigned subtraction below would wrap.
    if (!started || done < mark_bytes) {
        started = true;
        mark_ms = now_ms;
        mark_bytes = done;
        return;
    }
    const std::int64_t elapsed = now_ms - mark_ms;
    if (elapsed < FIRST_ESTIMATE_MS || (speed && elapsed < WINDOW_MS))
        return;
    speed = static_cast<double>(done - mark_bytes) * 1000.0 / static_cast<double>(elapsed);
    // The early estimate leaves the mark: 500000 bytes at 250 ms give 2000000 per second, and the
    // next speed covers the whole second from the same mark.
    if (elapsed >= WINDOW_MS) {
        mark_ms = now_ms;
        mark_bytes = done;
    }
}

QString TransferRate::tooltip(std::uint64_t done, std::uint64_t total) const
{
    if (!speed)
        return QString();
    const QString rate =
        format_unsigned_file_size(static_cast<std::uint64_t>(std::llround(*speed))) +
        QStringLiteral("/s");
    // A stalled transfer has speed 0, which must not be divided by.
    if (*speed < 1.0)
        return QStringLiteral("Speed: %1, time left unknown").arg(rate);
    const double left = total > done ? static_cast<double>(total - done) / *speed : 0.0;
    return QStringLiteral("Speed: %1, about %2 left").arg(rate, time_left_text(left));
}

QString time_left_text(double seconds)
{
    // Rounded before the units are chosen, so 59.2 gives "1 min 0 s", not "60 s".
    const auto whole = static_cast<long long>(std::ceil(seconds));
    if (whole < 60)
        return QStringLiteral("%1 s").arg(whole);
    if (whole < 3600)
        return QStringLiteral("%1 min %2 s").arg(whole / 60).arg(whole % 60);
    return QStringLiteral("%1 h %2 min").arg(whole / 3600).arg(whole % 3600 / 60);
}
