#pragma once

// The sends that ended without their end (the connection was lost, the program was closed),
// per peer: their rows offer "Retry", and when the same peer connects again they continue by
// themselves. Kept in one small file beside the settings, so that they outlive the program.
// GUI thread only.

#include <cstdint>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

struct UnfinishedSend {
    QByteArray peer; // the peer's instance id
    QString path;    // the local file
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    // A file (or empty folder) of a chosen folder: where it lies, so that it goes on arriving
    // in the same tree. Empty for a file chosen alone.
    QString folder = QString();
    QString relative_path = QString();
    std::uint32_t tree = 0;
    bool is_folder = false;

    bool operator==(const UnfinishedSend &other) const
    {
        return peer == other.peer && path == other.path && size == other.size &&
               mtime_ms == other.mtime_ms && folder == other.folder &&
               relative_path == other.relative_path && tree == other.tree &&
               is_folder == other.is_folder;
    }
};

class UnfinishedSends {
public:
    static constexpr std::size_t MAX_SENDS = 1000;
    static constexpr qint64 MAX_FILE_BYTES = 4 << 20;

    // `file` keeps them; an empty name keeps them in memory only.
    explicit UnfinishedSends(const QString &file);
    UnfinishedSends(const UnfinishedSends &) = delete;
    UnfinishedSends &operator=(const UnfinishedSends &) = delete;

    // "unfinished_sends.json" under the application's data location.
    static QString default_file();

    // Reads the file; one that cannot be trusted is removed with a console line, and so is
    // any entry in it that is not valid.
    void load();

    // The send on the row of transfer_id ended without its end. Beyond MAX_SENDS, the oldest
    // go.
    void remember(int transfer_id, const UnfinishedSend &send);
    // That file's send has ended for good (delivered, cancelled by a user, refused).
    void forget(const UnfinishedSend &send);

    struct Taken {
        UnfinishedSend send;
        std::vector<int> rows; // the rows of this run that offered "Retry" for it
    };
    // The user's "Retry" on the row of transfer_id: taken out (a send that fails again is
    // remembered again).
    std::optional<Taken> take_row(int transfer_id);
    // The same peer is back: its unfinished sends, oldest first, taken out.
    std::vector<Taken> take_peer(const QByteArray &peer);

    bool offers_retry(int transfer_id) const;
    std::size_t size() const { return sends.size(); }

private:
    void persist() const;

    const QString file;
    std::vector<Taken> sends; // oldest first
};
