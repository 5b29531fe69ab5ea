#include "detail/VyrSocketError.h"

#include <asio/error.hpp>

#ifdef _WIN32
#include <winerror.h>
#include <winsock2.h>
#else
#include <cerrno>
#endif

namespace libvyrnet {

namespace {

struct CodeName {
    int Code;
    const char* Name;
};

#ifdef _WIN32
// Winsock's error codes and the socket error each one stands for; a cancelled overlapped operation
// ends with the system's ERROR_OPERATION_ABORTED, which WSA_OPERATION_ABORTED equals. An overlapped
// operation that completes through the I/O completion port carries a system error code instead of
// Winsock's: a keepalive or retransmission time-out, an abort and a reset look like these there.
constexpr CodeName CodeNames[] = {
    {ERROR_SEM_TIMEOUT, "TimedOut"},
    {ERROR_CONNECTION_ABORTED, "ConnectionAborted"},
    {ERROR_NETNAME_DELETED, "ConnectionReset"},
    {ERROR_CONNECTION_REFUSED, "ConnectionRefused"},
    {ERROR_NETWORK_UNREACHABLE, "NetworkUnreachable"},
    {ERROR_HOST_UNREACHABLE, "HostUnreachable"},
    {WSA_OPERATION_ABORTED, "OperationAborted"},
    {WSA_IO_PENDING, "IOPending"},
    {WSAEINTR, "Interrupted"},
    {WSAEACCES, "AccessDenied"},
    {WSAEFAULT, "Fault"},
    {WSAEINVAL, "InvalidArgument"},
    {WSAEMFILE, "TooManyOpenSockets"},
    {WSAEWOULDBLOCK, "WouldBlock"},
    {WSAEINPROGRESS, "InProgress"},
    {WSAEALREADY, "AlreadyInProgress"},
    {WSAENOTSOCK, "NotSocket"},
    {WSAEDESTADDRREQ, "DestinationAddressRequired"},
    {WSAEMSGSIZE, "MessageSize"},
    {WSAEPROTOTYPE, "ProtocolType"},
    {WSAENOPROTOOPT, "ProtocolOption"},
    {WSAEPROTONOSUPPORT, "ProtocolNotSupported"},
    {WSAESOCKTNOSUPPORT, "SocketNotSupported"},
    {WSAEOPNOTSUPP, "OperationNotSupported"},
    {WSAEPFNOSUPPORT, "ProtocolFamilyNotSupported"},
    {WSAEAFNOSUPPORT, "AddressFamilyNotSupported"},
    {WSAEADDRINUSE, "AddressAlreadyInUse"},
    {WSAEADDRNOTAVAIL, "AddressNotAvailable"},
    {WSAENETDOWN, "NetworkDown"},
    {WSAENETUNREACH, "NetworkUnreachable"},
    {WSAENETRESET, "NetworkReset"},
    {WSAECONNABORTED, "ConnectionAborted"},
    {WSAECONNRESET, "ConnectionReset"},
    {WSAENOBUFS, "NoBufferSpaceAvailable"},
    {WSAEISCONN, "IsConnected"},
    {WSAENOTCONN, "NotConnected"},
    {WSAESHUTDOWN, "Shutdown"},
    {WSAETIMEDOUT, "TimedOut"},
    {WSAECONNREFUSED, "ConnectionRefused"},
    {WSAEHOSTDOWN, "HostDown"},
    {WSAEHOSTUNREACH, "HostUnreachable"},
    {WSAEPROCLIM, "ProcessLimit"},
    {WSASYSNOTREADY, "SystemNotReady"},
    {WSAVERNOTSUPPORTED, "VersionNotSupported"},
    {WSANOTINITIALISED, "NotInitialized"},
    {WSAEDISCON, "Disconnecting"},
    {WSATYPE_NOT_FOUND, "TypeNotFound"},
};
#else
// errno values and the socket error each one stands for.
constexpr CodeName CodeNames[] = {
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
#endif

} // namespace

std::string VyrSocketError::Name(const asio::error_code& error)
{
    if (!error) return "Success";
    // The peer's orderly close reaches Asio as end of file; the platform reports it as a receive of
    // zero bytes that succeeded.
    if (error == asio::error::eof) return "Success";
    if (error == asio::error::host_not_found) return "HostNotFound";
    if (error == asio::error::host_not_found_try_again) return "TryAgain";
    if (error == asio::error::no_recovery) return "NoRecovery";
    if (error == asio::error::no_data) return "NoData";
    if (error.category() == asio::system_category()) {
        for (const CodeName& entry : CodeNames)
            if (entry.Code == error.value()) return entry.Name;
    }
    return "SocketError";
}

} // namespace libvyrnet
