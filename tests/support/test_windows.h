#pragma once

#include <memory>

#include <QString>

#include "app/quillmoor.h"
// The owners of the window's widgets and state, which the tests read.
#include "connection/chat_tab.h"
#include "connection/connection_panel.h"
#include "connection/listen_server.h"
#include "transfer/file_transfer_tab.h"
#include "transfer/transfers_table.h"

// A real main window on a free port with its own nickname and download folder, created the
// way the program creates it (from the settings store), with its listen server up. Only in an
// isolated test environment (QUILLMOOR_TEST_MAIN): it stops the test otherwise.
std::unique_ptr<Quillmoor> open_test_window(const QString &nickname, const QString &download_dir,
                                            int port = 0);

// `from` connects to `to` with "Connect to Peer"; waits until both sides are connected and
// have each other's nickname.
bool connect_windows(Quillmoor &from, Quillmoor &to);

// Closes the window as the user does, answering "Yes" if it asks whether to stop a running
// transfer; returns whether it asked.
bool close_answering_yes(Quillmoor &window);

// True once the window's listen server thread runs.
bool server_running(const Quillmoor &window);
