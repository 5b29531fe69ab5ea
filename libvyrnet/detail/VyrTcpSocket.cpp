/*
 * Puts every call on one TCP socket under one mutex, and keeps sends in order through a queue of
 * operation records. Send tries a non-blocking write at once when nothing is queued. A record not
 * written whole joins a list that Head owns through Next, with Tail pointing at the last record.
 * Only the head is written asynchronously. WriteCompleted pops it when it is done or has failed,
 * starts the next, and passes it to its pool outside the lock.
 */
#include "detail/VyrTcpSocket.h"

namespace libvyrnet {

std::shared_ptr<VyrTcpSocket> VyrTcpSocket::Create(asio::ip::tcp::socket socket)
{
    // The constructor is private, so std::make_shared cannot reach it; the shared_ptr that
    // shared_from_this needs is made here.
    return std::shared_ptr<VyrTcpSocket>(new VyrTcpSocket(std::move(socket)));
}

VyrTcpSocket::VyrTcpSocket(asio::ip::tcp::socket socket)
    : Socket(std::move(socket))
{
    // Reads and writes tried at once must never block the caller: they report would_block and the
    // asynchronous form takes over.
    asio::error_code ignored;
    Socket.non_blocking(true, ignored);
}

bool VyrTcpSocket::IsConnected()
{
    std::scoped_lock lock(Lock);
    return Socket.is_open();
}

void VyrTcpSocket::Close()
{
    std::scoped_lock lock(Lock);
    asio::error_code ignored;
    Socket.close(ignored);
}

size_t VyrTcpSocket::TryReceive(uint8_t* data, size_t size, asio::error_code& error)
{
    std::scoped_lock lock(Lock);
    return Socket.read_some(asio::buffer(data, size), error);
}

VyrSocketAsyncPool::OperationPtr VyrTcpSocket::Send(VyrSocketAsyncPool::OperationPtr record)
{
    std::scoped_lock lock(Lock);
    record->Sent = 0;
    record->SocketError.clear();
    record->BytesTransferred = 0;
    // A direct write while earlier sends are queued would put its bytes ahead of theirs.
    if (!Head) {
        asio::error_code error;
        const size_t written =
            Socket.write_some(asio::buffer(record->Bytes() + record->Offset, static_cast<size_t>(record->Count)), error);
        if (error && error != asio::error::would_block) {
            record->SocketError = error;
            return record;
        }
        record->Sent = written;
        if (record->Sent == static_cast<size_t>(record->Count)) {
            record->BytesTransferred = record->Sent;
            return record;
        }
    }
    VyrSocketAsyncPool::Operation* added = record.get();
    if (Head)
        Tail->Next = std::move(record);
    else
        Head = std::move(record);
    Tail = added;
    // For example, 40 of 100 bytes written leaves Sent at 40, and StartWrite sends the other 60.
    if (Head.get() == added) StartWrite();
    return nullptr;
}

// Caller holds Lock and Head is set.
void VyrTcpSocket::StartWrite()
{
    VyrSocketAsyncPool::Operation& head = *Head;
    Socket.async_write_some(
        asio::buffer(head.Bytes() + head.Offset + head.Sent, static_cast<size_t>(head.Count) - head.Sent),
        [self = shared_from_this()](const asio::error_code& error, size_t transferred) {
            self->WriteCompleted(error, transferred);
        });
}

void VyrTcpSocket::WriteCompleted(const asio::error_code& error, size_t transferred)
{
    VyrSocketAsyncPool::OperationPtr done;
    {
        std::scoped_lock lock(Lock);
        Head->Sent += transferred;
        if (!error && Head->Sent < static_cast<size_t>(Head->Count)) {
            StartWrite();
            return;
        }
        done = std::move(Head);
        Head = std::move(done->Next);
        if (!Head) Tail = nullptr;
        done->SocketError = error;
        done->BytesTransferred = done->Sent;
        // A failed write leaves the socket unusable; the sends behind it fail the same way.
        if (Head) StartWrite();
    }
    // The local copy keeps the pool alive during OnCompleted, which runs unlocked so it may call
    // Send again.
    std::shared_ptr<VyrSocketAsyncPool> pool = done->Pool;
    pool->OnCompleted(std::move(done));
}

} // namespace libvyrnet
