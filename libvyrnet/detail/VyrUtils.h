#pragma once

#include <asio/ip/address.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libvyrnet {

// Stateless helpers: UTF-8 texts in native memory for platform APIs and as paths, host-name
// resolution and the IPv4 test. Every function may run on any thread.
class VyrUtils {
public:
    VyrUtils() = delete;

    // A malloc'ed copy of the text as valid UTF-8 (malformed sequences become U+FFFD) with one zero
    // byte after it. The caller owns it and releases it with FreeXMLIntPtr.
    static char* StringToPtrUTF8(std::string_view text);

    // The bytes at the pointer up to the first zero byte, malformed sequences decoded as U+FFFD.
    // A null pointer reads as the empty text.
    static std::string PtrToStringUTF8(const char* pointer);

    // The bytes, zero bytes included, decoded as UTF-8 with malformed sequences as U+FFFD.
    static std::string BytesToStringUTF8(std::string_view bytes);

    // The path that the UTF-8 text names: a plain std::string would be read in the ANSI code page
    // on Windows.
    static std::filesystem::path PathFromUTF8(std::string_view text);

    // Releases memory from StringToPtrUTF8 and the other native buffers of the library; null is ignored.
    static void FreeXMLIntPtr(void* pointer);

    // The host's addresses of both families in the resolver's order; an address literal gives
    // itself without a lookup. Failures are logged and give no result.
    static std::optional<std::vector<asio::ip::address>> ResolveHostname(std::string_view host);
    // The same lookup, failures thrown: for callers that log them under their own source.
    static std::vector<asio::ip::address> LookUpHost(std::string_view host);

    // True for an IPv4 address and for an IPv4-mapped IPv6 address.
    static bool IsIPv4(const asio::ip::address& address);
};

} // namespace libvyrnet
