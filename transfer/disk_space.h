#pragma once

// Room on the download folder's volume: a file that cannot fit is refused before it is
// acknowledged, and one whose write meets a full disk does not stay behind half written.

#include <cstdint>
#include <optional>

#include <QString>

class QFileDevice;

namespace disk_space {

// The refusal of a file of `size` bytes on a volume with `free_bytes` free for us:
// "not enough space: needs 50.00 MB, 19.80 MB free". Empty when it fits, or when the free
// space is not known.
QString refusal(std::uint64_t size, std::optional<std::int64_t> free_bytes);

// The bytes free for this user on the volume of `folder`; nothing when the system cannot tell
// (the folder is missing, or its volume does not say).
std::optional<std::int64_t> free_bytes(const QString &folder);

// Whether a write on `file` that failed with the system's error number `code` (errno, or
// 0 when unknown) failed for want of room: ENOSPC, EDQUOT; ERROR_DISK_FULL,
// ERROR_HANDLE_DISK_FULL on Windows, where the C runtime reports these as ENOSPC.
bool full(const QFileDevice &file, int code);

// The row's reason for a write that failed for want of room and whose file was removed:
// "No space left on device - the partial file was removed".
QString removed_reason(const QString &error);

} // namespace disk_space
