/*
 * Converts text between UTF-8 strings, native buffers and paths, resolves host names to addresses
 * and tests addresses for IPv4. Every text read from or handed to native memory goes through
 * ToValidUtf8, so malformed bytes come out as U+FFFD instead of failing. LookUpHost throws on a
 * resolver failure, and ResolveHostname wraps it, logging the failure and returning no value.
 */
#include "detail/VyrUtils.h"

#include "VyrFailure.h"
#include "VyrLogging.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/system_error.hpp>
#include <unicode/utf8.h>

#include <cstdlib>
#include <cstring>

namespace libvyrnet {

namespace {

// Copies the text, replacing every malformed UTF-8 sequence with U+FFFD.
std::string ToValidUtf8(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t index = 0;
    while (index < length) {
        const int32_t start = index;
        UChar32 c;
        // U8_NEXT moves index past one sequence. On a malformed one it leaves c negative and has
        // still moved at least one byte, so the loop goes on after the bad bytes with one U+FFFD
        // for that sequence.
        U8_NEXT(bytes, index, length, c);
        if (c < 0) {
            result += "\xEF\xBF\xBD";
            continue;
        }
        // A valid sequence is copied byte for byte from the input, not re-encoded from c.
        result.append(text.data() + start, static_cast<size_t>(index - start));
    }
    return result;
}

} // namespace

char* VyrUtils::StringToPtrUTF8(std::string_view text)
{
    const std::string utf8 = ToValidUtf8(text);
    // One extra byte for the terminating zero. The buffer comes from malloc because FreeXMLIntPtr
    // releases it with free.
    auto* buffer = static_cast<char*>(std::malloc(utf8.size() + 1));
    if (buffer == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(buffer, utf8.data(), utf8.size());
    buffer[utf8.size()] = '\0';
    return buffer;
}

std::filesystem::path VyrUtils::PathFromUTF8(std::string_view text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string VyrUtils::PtrToStringUTF8(const char* pointer)
{
    if (pointer == nullptr) {
        return {};
    }
    return ToValidUtf8(pointer);
}

std::string VyrUtils::BytesToStringUTF8(std::string_view bytes)
{
    return ToValidUtf8(bytes);
}

void VyrUtils::FreeXMLIntPtr(void* pointer)
{
    std::free(pointer);
}

std::vector<asio::ip::address> VyrUtils::LookUpHost(std::string_view host)
{
    const std::string name(host);
    asio::error_code error;
    const asio::ip::address literal = asio::ip::make_address(name, error);
    if (!error) {
        return {literal};
    }
    // Each call has its own io_context. resolve is the synchronous form, so the lookup blocks the
    // calling thread.
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    // No address-configured filter: both families, whatever this machine's interfaces hold.
    const auto results = resolver.resolve(name, "", asio::ip::resolver_base::flags());
    std::vector<asio::ip::address> addresses;
    for (const auto& entry : results) {
        addresses.push_back(entry.endpoint().address());
    }
    return addresses;
}

std::optional<std::vector<asio::ip::address>> VyrUtils::ResolveHostname(std::string_view host)
{
    try {
        return LookUpHost(host);
    } catch (const std::exception& failure) {
        VyrLogging::Write(VyrFailure::Text(failure), "VyrUtils.ResolveHostname");
        return std::nullopt;
    }
}

bool VyrUtils::IsIPv4(const asio::ip::address& address)
{
    return address.is_v4() || address.to_v6().is_v4_mapped();
}

} // namespace libvyrnet
