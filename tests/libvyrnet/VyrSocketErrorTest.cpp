#include "detail/VyrSocketError.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>

#ifdef _WIN32
#include <winerror.h>
#endif

#include <cerrno>
#include <utility>

using namespace libvyrnet;

TEST(VyrSocketError, NamesAsLogLinesCarryThem)
{
    const std::pair<asio::error_code, const char*> cases[] = {
        {asio::error_code(), "Success"},
        {asio::error::eof, "Success"},
        {asio::error::connection_reset, "ConnectionReset"},
        {asio::error::operation_aborted, "OperationAborted"},
        {asio::error::connection_refused, "ConnectionRefused"},
        {asio::error::address_in_use, "AddressAlreadyInUse"},
        {asio::error::timed_out, "TimedOut"},
        {asio::error::would_block, "WouldBlock"},
        {asio::error::shut_down, "Shutdown"},
#ifndef _WIN32
        // A send after the peer's close; Winsock reports that as shut_down, a broken pipe is no
        // socket error there.
        {asio::error::broken_pipe, "Shutdown"},
#endif
        {asio::error::host_not_found, "HostNotFound"},
        {asio::error_code(EDOM, asio::system_category()), "SocketError"},
    };
    for (const auto& [error, name] : cases) EXPECT_EQ(VyrSocketError::Name(error), name) << error.message();
}

#ifdef _WIN32
// What an overlapped receive or send completes with through the completion port: the system's own
// codes, not Winsock's.
TEST(VyrSocketError, CompletionPortCodesAreNamedAsTheSocketErrorsTheyStandFor)
{
    const std::pair<int, const char*> cases[] = {
        {ERROR_SEM_TIMEOUT, "TimedOut"},
        {ERROR_CONNECTION_ABORTED, "ConnectionAborted"},
        {ERROR_NETNAME_DELETED, "ConnectionReset"},
        {ERROR_CONNECTION_REFUSED, "ConnectionRefused"},
        {ERROR_NETWORK_UNREACHABLE, "NetworkUnreachable"},
        {ERROR_HOST_UNREACHABLE, "HostUnreachable"},
        {ERROR_OPERATION_ABORTED, "OperationAborted"},
        {ERROR_FILE_NOT_FOUND, "SocketError"},
    };
    for (const auto& [code, name] : cases)
        EXPECT_EQ(VyrSocketError::Name(asio::error_code(code, asio::system_category())), name) << code;
}
#endif
