#pragma once

#include <cstdint>

#include <QString>

// Byte count as text: "0.00 B", "1.50 KB", ... up to "PB"; negative counts give "0 B".
QString format_file_size(std::int64_t size);
