/*
 * Opens sockets that child processes cannot inherit, and marks accepted sockets the same way. On
 * Windows the no-inherit flag is passed at creation. On POSIX, SOCK_CLOEXEC is passed when the
 * platform defines it; otherwise close-on-exec is set with fcntl right after socket() returns.
 */
#include "detail/VyrNoInherit.h"

#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#endif

namespace libvyrnet {

namespace {

#ifndef _WIN32
void SetCloseOnExec(int descriptor)
{
    // Reads the current descriptor flags first so the other flags are kept; if the read fails, the
    // descriptor is left as it was.
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}
#endif

} // namespace

VyrNoInherit::NativeSocket VyrNoInherit::OpenNative(int family, int type, int protocol)
{
#ifdef _WIN32
    const SOCKET handle =
        ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // The error carries the system's code: WSAGetLastError here, errno on the other branches.
    if (handle == INVALID_SOCKET) throw std::system_error(std::error_code(::WSAGetLastError(), std::system_category()), "open");
    return handle;
#elif defined(SOCK_CLOEXEC)
    // SOCK_CLOEXEC sets close-on-exec in the same call that creates the descriptor.
    const int descriptor = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (descriptor < 0) throw std::system_error(std::error_code(errno, std::generic_category()), "open");
    return descriptor;
#else
    const int descriptor = ::socket(family, type, protocol);
    if (descriptor < 0) throw std::system_error(std::error_code(errno, std::generic_category()), "open");
    SetCloseOnExec(descriptor);
    return descriptor;
#endif
}

void VyrNoInherit::Mark(asio::ip::tcp::socket& socket)
{
    // A closed socket has no handle to mark.
    if (!socket.is_open()) return;
#ifdef _WIN32
    ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle())), HANDLE_FLAG_INHERIT, 0);
#else
    // Failures of fcntl are ignored, so Mark never throws on this path.
    SetCloseOnExec(socket.native_handle());
#endif
}

} // namespace libvyrnet
