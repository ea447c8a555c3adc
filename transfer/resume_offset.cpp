/*
 * Works out where a broken-off transfer goes on, for both ends. On the receiving side
 * plan_receive() looks up the record of the announced file, checks and measures its part again,
 * and lets receiver_offset() turn that into an offset. On the sending side check_ack_offset()
 * judges the offset that comes back. Nothing here changes a record or a file: the caller has to
 * act on the plan, drop_record included.
 */
#include "transfer/resume_offset.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

#include "common/console.h"
#include "common/format_file_size.h"
#include "transfer/part_file.h"

namespace resume {

QString part_name(const QString &final_name)
{
    return final_name + QStringLiteral(".part");
}

std::optional<std::uint64_t> part_size_on_disk(const QString &folder, const QString &part)
{
    const QFileInfo info(part_path(folder, part));
    if (info.isSymLink() || !info.isFile())
        return std::nullopt;
    return static_cast<std::uint64_t>(std::max<qint64>(0, info.size()));
}

std::uint64_t receiver_offset(const extension::FileStart &start,
                              std::optional<std::uint64_t> part_size)
{
    if ((start.flags & extension::FileStart::NO_RESUME) || !part_size ||
        !extension::plausible_mtime(start.mtime_ms))
        return 0;
    // A part of 700 bytes for a file announced with 500 gives 500, which check_ack_offset() still
    // accepts.
    return std::min(*part_size, start.size);
}

ReceivePlan plan_receive(const ResumeRecords &records, const QByteArray &peer_instance,
                         const extension::FileStart &start, const QString &download_folder)
{
    ReceivePlan plan;
    if (peer_instance.size() != static_cast<int>(extension::INSTANCE_BYTES) ||
        !extension::plausible_mtime(start.mtime_ms))
        return plan;
    // Set before the look-up, so that a plan without a record still carries the key under which a
    // new one can be kept.
    plan.key =
        ResumeKey{peer_instance, QString::fromStdString(start.path), start.size, start.mtime_ms};
    const std::optional<ResumeRecord> record = records.find(*plan.key);
    if (!record)
        return plan;
    // Judged again now: a link may have taken a folder's place since the record was read.
    const std::optional<std::uint64_t> held =
        part_name_problem(record->part, download_folder).isEmpty()
            ? part_size_on_disk(download_folder, record->part)
            : std::nullopt;
    plan.offset = receiver_offset(start, held);
    // A part that exists but is empty also ends here: offset 0, its record dropped.
    if (plan.offset > 0)
        plan.part = record->part;
    else
        plan.drop_record = true;
    return plan;
}

OffsetCheck check_ack_offset(const QString &name, std::uint64_t offset, std::uint64_t size)
{
    OffsetCheck check;
    // An offset equal to the size passes: the receiver holds every byte already.
    if (offset <= size)
        return check;
    check.ok = false;
    check.console =
        QStringLiteral("FILE SEND: Refused to resume %1 at %2 bytes: it has only %3 bytes")
            .arg(console_escaped(name))
            .arg(offset)
            .arg(size);
    check.reason = QStringLiteral("the receiver asked to resume beyond the end of the file");
    return check;
}

QString resumed_text(std::uint64_t offset)
{
    return QStringLiteral("Resumed at ") + format_file_size(offset);
}

} // namespace resume
