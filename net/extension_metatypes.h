#pragma once

// The extension's packets as arguments of queued signals. Every header whose signals carry
// them includes this one, so that the declarations come before any use.

#include <QMetaType>

#include "net/extension_packet.h"

Q_DECLARE_METATYPE(extension::FileStart)
Q_DECLARE_METATYPE(extension::FileAck)
Q_DECLARE_METATYPE(extension::FileDigest)
Q_DECLARE_METATYPE(extension::FileCancel)
Q_DECLARE_METATYPE(extension::FileConfirm)
Q_DECLARE_METATYPE(extension::QueueState)
