#pragma once

#include "detail/VyrSocketAsyncPool.h"

#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace libvyrnet {

// One connected TCP socket shared by a channel's receive side and its two send pools. An Asio
// socket is not safe for calls from several threads, so every call on it goes through here under
// one lock. Sends go out whole and in the order they were started, whichever pool they come from:
// a send that cannot be written at once waits in a queue behind the one being written.
class VyrTcpSocket : public std::enable_shared_from_this<VyrTcpSocket> {
public:
    static std::shared_ptr<VyrTcpSocket> Create(asio::ip::tcp::socket socket);

    bool IsConnected();
    void Close();

    // Reads what has arrived without waiting; asio::error::would_block when nothing has.
    size_t TryReceive(uint8_t* data, size_t size, asio::error_code& error);

    // Starts a receive that completes later on a pool thread with (error, bytes).
    template <typename Handler>
    void AsyncReceive(uint8_t* data, size_t size, Handler&& handler)
    {
        std::scoped_lock lock(Lock);
        Socket.async_read_some(asio::buffer(data, size), std::forward<Handler>(handler));
    }

    // Starts sending the record's window. Returns the record, its outcome filled in, when the send
    // completed at once; otherwise the record is kept and its pool's OnCompleted gets it later.
    VyrSocketAsyncPool::OperationPtr Send(VyrSocketAsyncPool::OperationPtr record);

private:
    explicit VyrTcpSocket(asio::ip::tcp::socket socket);
    void StartWrite();
    void WriteCompleted(const asio::error_code& error, size_t transferred);

    std::mutex Lock;
    asio::ip::tcp::socket Socket;
    // Sends not yet written whole, oldest first; the head is the one being written.
    VyrSocketAsyncPool::OperationPtr Head;
    VyrSocketAsyncPool::Operation* Tail = nullptr;
};

} // namespace libvyrnet
