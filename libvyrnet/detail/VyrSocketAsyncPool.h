#pragma once

#include "VyrBase.h"
#include "detail/VyrUninitialisedAllocator.h"

#include <asio/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace libvyrnet {

class VyrTcpSocket;

// A bounded set of send records, each with its own buffer, so a connection sends a frame without
// allocating once warm and with a hard bound on its sends in flight. A record is made when it is
// first needed (an idle connection owns none) and its buffer when a send first copies bytes into
// it (a record that only sends shared texts never has one); the record freed last is the next one
// used, so sends come from a buffer still in the cache. When no record is idle the caller drops
// the frame; the pool never waits and never makes more records than its count.
class VyrSocketAsyncPool : public VyrBase, public std::enable_shared_from_this<VyrSocketAsyncPool> {
public:
    // One send record: its buffer, the window of it to send and, once done, how the send ended.
    struct Operation {
        // Not zero-filled: every send writes the bytes it sends first.
        std::vector<uint8_t, VyrUninitialisedAllocator<uint8_t>> Buffer;
        // Bytes shared with other connections' records (one text sent to many); sent in place of
        // Buffer while set, and held until the send completes.
        std::shared_ptr<const std::vector<uint8_t>> Shared;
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

        const uint8_t* Bytes() const { return Shared ? Shared->data() : Buffer.data(); }
    };
    using OperationPtr = std::unique_ptr<Operation>;

    static std::shared_ptr<VyrSocketAsyncPool> Create(int32_t count);

    // The idle record freed last (or a new one, without a buffer, while fewer than the count were
    // made) with its window set to its whole buffer; none when no record is idle or the pool is
    // released.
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
    explicit VyrSocketAsyncPool(int32_t count);
    void DisposeInternal() override;

private:
    // Re-entrant: a send that completes at once returns its record inside SendAsync.
    std::recursive_mutex PoolLock;
    // The idle records, the one freed last at the back; emptied once the pool is released.
    std::vector<OperationPtr> IdleOperations;
    // Records not made yet.
    int32_t Unmade = 0;
    bool Released = false;
};

} // namespace libvyrnet
