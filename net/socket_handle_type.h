#pragma once

#include <QMetaType>

#include "net/direct_socket.h"

// A connection handed from the listen server's thread to the GUI thread in queued signals.
Q_DECLARE_METATYPE(DirectSocketPtr)
