#pragma once

#include <condition_variable>
#include <mutex>

#include <QByteArray>

class FileWriter;

// The file writer as the chunk route sees it (net/chunk_route.h): called on a packet
// listener's thread, for as long as any listener, also one of a connection that has ended,
// may still hold the route, and so possibly after the writer has stopped.
//
// The writer closes it when it stops, and its thread waits, before it ends, for the call
// under way (FileWriter::write_here, which waits only for the disk and the writer's own
// queue), so that the writer is never deleted under it. The window never waits here.
class RoutedWriter {
public:
    explicit RoutedWriter(FileWriter *writer) : writer(writer) {}
    RoutedWriter(const RoutedWriter &) = delete;
    RoutedWriter &operator=(const RoutedWriter &) = delete;

    // The listener's thread: nothing happens once closed. `here`: FileWriter::write_here,
    // else FileWriter::write.
    void write(int transfer_id, const QByteArray &data, bool here);
    // Nothing reaches the writer from here on.
    void close();
    // The writer's thread, as it ends: returns once no call is under way.
    void wait_for_writes();

private:
    std::mutex lock;
    std::condition_variable writes_done;
    FileWriter *writer;
    int writing = 0;
};
