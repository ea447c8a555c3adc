#pragma once

// The decisions of a resume, as pure functions: what offset a receiver answers an announced
// file with, whether a sender accepts the offset it is given, and what the rows say.

#include <cstdint>
#include <optional>

#include <QString>

#include "net/extension_packet.h"
#include "transfer/resume_records.h"

namespace resume {

// A partial file is the final name with this suffix until it is complete and confirmed.
QString part_name(const QString &final_name);

// The size of `part` in `folder` when it is a regular file there (not a link, not a folder);
// nothing otherwise.
std::optional<std::uint64_t> part_size_on_disk(const QString &folder, const QString &part);

// The receiver's offset for `start`: the bytes its matching part holds (`part_size`: nothing
// when no record matches or its part is gone), never more than the announced size; 0 when the
// sender asks for no resume or announces a modification time that no file system holds.
std::uint64_t receiver_offset(const extension::FileStart &start,
                              std::optional<std::uint64_t> part_size);

// What the receiver does with an announced file: go on with a part it holds, or start a new
// one.
struct ReceivePlan {
    std::uint64_t offset = 0; // the XFILE_ACK's offset
    QString part;             // offset above 0: the part to reopen in the download folder
    // The record the file is kept under while it comes in; nothing for a peer without an
    // instance id or a modification time that no file system holds (never resumed).
    std::optional<ResumeKey> key;
    // A record that no longer leads anywhere (its part is gone, or the sender asked for no
    // resume): to be removed.
    bool drop_record = false;
};
ReceivePlan plan_receive(const ResumeRecords &records, const QByteArray &peer_instance,
                         const extension::FileStart &start, const QString &download_folder);

// The sender's check of the receiver's offset for a file of `size` bytes.
struct OffsetCheck {
    bool ok = true;
    QString console; // not ok: the console line
    QString reason;  // not ok: the row's reason ("Failed: " in front)
};
OffsetCheck check_ack_offset(const QString &name, std::uint64_t offset, std::uint64_t size);

// "Resumed at 2.10 GB".
QString resumed_text(std::uint64_t offset);

} // namespace resume
