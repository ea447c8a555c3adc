#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <QByteArray>

// Hands a file's chunks from the packet listener straight to the file's writer, so that the
// window's thread is not woken for each chunk of a large file, and the chunk is written from
// the buffer it was just received into: a wake-up of the window and then of the writer per
// chunk cost the receiver more than the copy itself.
//
// The window opens the route once it has created the file being received, and closes it
// whenever that file ends on its side. The listener routes a chunk only while the route is
// open and nothing it handed to the window is still unhandled (while the route is open, it
// waits for the window's handlers first): every packet before the chunk has then had its
// effect on the writer (a file's creation, a resumed part's prefix) and on the route (a newer
// FILE_START has closed the route of the file before it), so the writer gets everything in
// the stream's order. Any other chunk goes to the window as before.
//
// Waits: the sink is called on the listener's thread, outside this route's lock, and may
// wait for the disk; close() does not wait for it. So a chunk being routed while the window
// drops its file may reach the sink after close(): the sink lets such a chunk go, and must
// stay callable for as long as the listener may call it (FileWriter::listener_gate).
class ChunkRoute {
public:
    // `here`: the chunk may be written on the listener's thread, from the buffer it was
    // received into; otherwise it is queued to the writer's own thread.
    using Sink = std::function<void(const QByteArray &, bool here)>;
    // Routed chunks ask the window to show their file's progress at most this often.
    static constexpr std::int64_t PROGRESS_INTERVAL_MS = 100;
    enum class Taken { No, Yes, ShowProgress };

    // Set by the listener before it starts. An encrypted connection's listener decrypts each
    // chunk, which costs more than writing it: the writer's thread then writes beside it
    // instead of after it.
    void set_write_here(bool here) { write_here = here; }

    // The listener's thread.
    // A chunk read after everything the listener handed to the window was handled (`idle`):
    // given to the sink when the route is open. ShowProgress: it was, and the window should
    // show the file's progress.
    Taken take(const QByteArray &chunk, bool idle);

    // The window's thread.
    // The chunks that follow go to `sink`; the byte count starts at zero.
    void open(Sink sink);
    // Ends the route; returns the bytes routed since open(), with a chunk being routed.
    std::uint64_t close();
    // Routed since open(); 0 when closed.
    std::uint64_t bytes() const;
    bool is_open() const;

private:
    mutable std::mutex lock;
    bool opened = false;
    bool write_here = true;
    std::shared_ptr<const Sink> sink;
    std::uint64_t routed = 0;
    std::chrono::steady_clock::time_point shown{};
};
