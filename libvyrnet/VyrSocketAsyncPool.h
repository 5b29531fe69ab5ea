#pragma once

#include "VyrBase.h"
#include "VyrFifo.h"

#include <asio/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace libvyrnet {

class VyrTcpSocket;

// A fixed set of preallocated send records, each with its own buffer, so a connection sends a frame
// without allocating and with a hard bound on its sends in flight. When no record is idle the
// caller drops the frame; the pool never waits and never grows in count.
class VyrSocketAsyncPool : public VyrBase, public std::enable_shared_from_this<VyrSocketAsyncPool> {
public:
    // One send record: its buffer, the window of it to send and, once done, how the send ended.
    struct Operation {
        std::vector<uint8_t> Buffer;
        int32_t Offset = 0;
        int32_t Count = 0;
        asio::error_code SocketError;
        size_t BytesTransferred = 0;

        // Set while the record is in flight: the completion reaches its pool through it, so the
        // pool outlives the last of its sends.
        std::shared_ptr<VyrSocketAsyncPool> Pool;
        // Bytes of the window already written, and the link in the socket's queue of waiting sends.
        size_t Sent = 0;
        std::unique_ptr<Operation> Next;
    };
    using OperationPtr = std::unique_ptr<Operation>;

    static std::shared_ptr<VyrSocketAsyncPool> Create(int32_t count, int32_t bufferSize);

    // The oldest idle record with its window set to its whole buffer; none when no record is idle
    // or the pool is released.
    OperationPtr GetEventArgs();
    // Gives the record a buffer of exactly length bytes when its own is shorter; never shrinks.
    static void Resize(Operation* record, int32_t length);
    // Starts sending the record's window. Without a socket nothing is sent and the record is gone.
    void SendAsync(const std::shared_ptr<VyrTcpSocket>& socket, OperationPtr record);
    // The completion of a send: logs an error, then returns the record.
    virtual void OnCompleted(OperationPtr record);
    void ReturnEventArgs(OperationPtr record);

    int32_t IdleCount();

protected:
    VyrSocketAsyncPool(int32_t count, int32_t bufferSize);
    void DisposeInternal() override;

private:
    // Re-entrant: a send that completes at once returns its record inside SendAsync.
    std::recursive_mutex PoolLock;
    // The idle records, oldest first; gone (Released) once the pool is disposed.
    VyrFifo<OperationPtr> IdleOperations;
    bool Released = false;
    int32_t BufferSize;
};

} // namespace libvyrnet
