/*
 * Maps an Asio error code to the name of a socket error. No error and end of file both give
 * "Success". Four resolver errors have names of their own. A system error is looked up by its
 * errno value in a table, and anything else is "SocketError". Several errno values share one name,
 * and the table is searched first to last.
 */
#include "VyrSocketError.h"

#include <asio/error.hpp>

#include <cerrno>

namespace libvyrnet {

namespace {

// One table row: an errno value and the name returned for it.
struct ErrnoName {
    int Code;
    const char* Name;
};

// errno values and the socket error each one stands for.
constexpr ErrnoName ErrnoNames[] = {
    {ECANCELED, "OperationAborted"},
    {EBADF, "OperationAborted"},
    {EINPROGRESS, "InProgress"},
    {EALREADY, "AlreadyInProgress"},
    {EINTR, "Interrupted"},
    {EACCES, "AccessDenied"},
    {EPERM, "AccessDenied"},
    {EFAULT, "Fault"},
    {EINVAL, "InvalidArgument"},
    {EMFILE, "TooManyOpenSockets"},
    {ENFILE, "TooManyOpenSockets"},
    {EWOULDBLOCK, "WouldBlock"},
    {ENOTSOCK, "NotSocket"},
    {EDESTADDRREQ, "DestinationAddressRequired"},
    {EMSGSIZE, "MessageSize"},
    {EPROTOTYPE, "ProtocolType"},
    {ENOPROTOOPT, "ProtocolOption"},
    {EPROTONOSUPPORT, "ProtocolNotSupported"},
    {ESOCKTNOSUPPORT, "SocketNotSupported"},
    {EOPNOTSUPP, "OperationNotSupported"},
    {EPFNOSUPPORT, "ProtocolFamilyNotSupported"},
    {EAFNOSUPPORT, "AddressFamilyNotSupported"},
    {EADDRINUSE, "AddressAlreadyInUse"},
    {EADDRNOTAVAIL, "AddressNotAvailable"},
    {ENETDOWN, "NetworkDown"},
    {ENETUNREACH, "NetworkUnreachable"},
    {ENETRESET, "NetworkReset"},
    {ECONNABORTED, "ConnectionAborted"},
    {ECONNRESET, "ConnectionReset"},
    {EPIPE, "Shutdown"},
    {ENOBUFS, "NoBufferSpaceAvailable"},
    {ENOMEM, "NoBufferSpaceAvailable"},
    {EISCONN, "IsConnected"},
    {ENOTCONN, "NotConnected"},
    {ESHUTDOWN, "Shutdown"},
    {ETIMEDOUT, "TimedOut"},
    {ECONNREFUSED, "ConnectionRefused"},
    {EHOSTDOWN, "HostDown"},
    {EHOSTUNREACH, "HostUnreachable"},
};

} // namespace

std::string VyrSocketError::Name(const asio::error_code& error)
{
    if (!error) return "Success";
    // The peer's orderly close reaches Asio as end of file; the platform reports it as a receive of
    // zero bytes that succeeded.
    if (error == asio::error::eof) return "Success";
    // Compared through the error code's operator==, so value and category must both match.
    if (error == asio::error::host_not_found) return "HostNotFound";
    if (error == asio::error::host_not_found_try_again) return "TryAgain";
    if (error == asio::error::no_recovery) return "NoRecovery";
    if (error == asio::error::no_data) return "NoData";
    // Only system-category codes are looked up, so a code of another category whose number equals
    // an errno value gets no name from the table. For example, a system code equal to ECONNRESET
    // gives "ConnectionReset".
    if (error.category() == asio::system_category()) {
        for (const ErrnoName& entry : ErrnoNames)
            if (entry.Code == error.value()) return entry.Name;
    }
    // Reached by codes of other categories and by errno values missing from the table, such as
    // ENOENT.
    return "SocketError";
}

} // namespace libvyrnet
