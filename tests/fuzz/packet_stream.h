#pragma once

// Splits a byte stream into packets the way the packet reader does, for checking the reader
// and the bytes that a window sends back.

#include <cstddef>
#include <string_view>
#include <vector>

#include "net/packet.h"

struct StreamPacket {
    packet::Header header;
    std::string_view payload;
};

struct SplitStream {
    std::vector<StreamPacket> packets;
    // Bytes taken by the whole packets above.
    std::size_t consumed = 0;
    // The walk stopped at a header that announces more than the reader accepts.
    bool over_limit = false;
};

// Walks complete packets; stops at the first over-limit header or at a packet cut short.
inline SplitStream split_stream(std::string_view bytes)
{
    SplitStream result;
    while (bytes.size() - result.consumed >= packet::HEADER_SIZE) {
        const char *at = bytes.data() + result.consumed;
        const packet::Header header = packet::decode_header(at);
        if (header.length > packet::MAX_PAYLOAD) {
            result.over_limit = true;
            break;
        }
        const std::size_t left = bytes.size() - result.consumed - packet::HEADER_SIZE;
        if (header.length > left)
            break;
        result.packets.push_back(
            {header, std::string_view(at + packet::HEADER_SIZE, header.length)});
        result.consumed += packet::HEADER_SIZE + header.length;
    }
    return result;
}
