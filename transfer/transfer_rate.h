#pragma once

#include <cstdint>
#include <optional>

#include <QString>

// The current speed of one transfer, measured over about the last second, for the tooltip
// of its row's progress bar.
class TransferRate {
public:
    // `done` bytes so far at `now_ms` of a monotonic clock.
    void add(std::uint64_t done, std::int64_t now_ms);
    std::optional<double> bytes_per_second() const { return speed; }
    // "Speed: 1.50 MB/s, about 2 min 5 s left"; empty while no speed is known yet.
    QString tooltip(std::uint64_t done, std::uint64_t total) const;

private:
    bool started = false;
    std::int64_t mark_ms = 0;
    std::uint64_t mark_bytes = 0;
    std::optional<double> speed;
};

// "45 s", "2 min 5 s", "3 h 20 min"; whole seconds, rounded up.
QString time_left_text(double seconds);
