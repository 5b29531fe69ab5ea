// The query packet and the wire form of names; nothing here opens a socket.
#include "src/mdns/MDNSClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using libvyrnet::src::mdns::MDNSClient;

namespace {

std::vector<uint8_t> Bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

TEST(MDNSClientQuery, ServiceTypeGivesTheWholePacket)
{
    // The 12-byte header is all zero except the question count of 1 in bytes 4 and 5; the name
    // then follows as pieces, each led by its length.
    std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const uint8_t byte : Bytes("\x04_vyr\x04_tcp\x05local"))
        expected.push_back(byte);
    // The zero that ends the name, then query type 12 (PTR) and class 1, each as two big-endian
    // bytes.
    expected.insert(expected.end(), {0, 0, 12, 0, 1});
    EXPECT_EQ(MDNSClient::CreateDNSQuery("_vyr._tcp.local"), expected);
    // 12 header bytes, 16 name bytes (5 + 5 + 6) and 5 closing bytes give 33.
    EXPECT_EQ(expected.size(), 33u);
}

TEST(MDNSClientQuery, NamesInWireForm)
{
    // Each dot ends a piece, so n dots give n + 1 pieces, some of them empty: "" gives one empty
    // piece and the end zero, and "." gives two empty pieces and the end zero.
    const struct {
        std::string Name;
        std::vector<uint8_t> Wire;
    } cases[] = {
        {"", {0, 0}},
        {"local.", Bytes(std::string("\x05local\x00\x00", 8))},
        {"a..b", Bytes(std::string("\x01" "a\x00\x01" "b\x00", 6))},
        {".", {0, 0, 0}},
        // One '?' per character outside ASCII, however many bytes it takes in UTF-8.
        {"caf\xC3\xA9.\xF0\x9F\x8E\xA5", Bytes(std::string("\x04" "caf?\x01?\x00", 8))},
    };
    for (const auto& [name, wire] : cases)
        EXPECT_EQ(MDNSClient::StringToDNS(name), wire) << name;
}

TEST(MDNSClientQuery, LongPieceKeepsTheLowByteOfItsLength)
{
    const std::string piece(300, 'x');
    const std::vector<uint8_t> wire = MDNSClient::StringToDNS(piece);
    // 300 piece bytes, one length byte and the end zero.
    ASSERT_EQ(wire.size(), 302u);
    // 300 & 0xFF is 44: the length is cut to one byte, not refused or split.
    EXPECT_EQ(wire.front(), 300 & 0xFF);
    EXPECT_EQ(wire.back(), 0);
}

} // namespace
