#include "detail/VyrSocketAsyncPool.h"

#include "VyrLogging.h"
#include "detail/VyrSocketError.h"
#include "detail/VyrTcpSocket.h"

#include <string>

namespace libvyrnet {

std::shared_ptr<VyrSocketAsyncPool> VyrSocketAsyncPool::Create(int32_t count)
{
    return std::shared_ptr<VyrSocketAsyncPool>(new VyrSocketAsyncPool(count));
}

VyrSocketAsyncPool::VyrSocketAsyncPool(int32_t count) : Unmade(count > 0 ? count : 0) {}

VyrSocketAsyncPool::OperationPtr VyrSocketAsyncPool::GetEventArgs()
{
    std::scoped_lock lock(PoolLock);
    if (Released) return nullptr;
    OperationPtr record;
    if (!IdleOperations.empty()) {
        record = std::move(IdleOperations.back());
        IdleOperations.pop_back();
    } else if (Unmade > 0) {
        --Unmade;
        record = std::make_unique<Operation>();
    } else {
        return nullptr;
    }
    record->Offset = 0;
    record->Count = static_cast<int32_t>(record->Buffer.size());
    return record;
}

void VyrSocketAsyncPool::Resize(Operation* record, int32_t length)
{
    if (!record || length < 0) return;
    if (record->Buffer.size() >= static_cast<size_t>(length)) return;
    // A fresh buffer: the old bytes are of no use to the next frame, so they are not copied.
    record->Buffer = decltype(record->Buffer)(static_cast<size_t>(length));
    record->Offset = 0;
    record->Count = length;
}

void VyrSocketAsyncPool::SendAsync(const std::shared_ptr<VyrTcpSocket>& socket, OperationPtr record)
{
    std::scoped_lock lock(PoolLock);
    if (!socket || !record) return;
    record->Pool = shared_from_this();
    OperationPtr done = socket->Send(std::move(record));
    if (done) OnCompleted(std::move(done));
}

void VyrSocketAsyncPool::OnCompleted(OperationPtr record)
{
    // Keeps the pool alive while the record comes home, also when this was its last reference.
    std::shared_ptr<VyrSocketAsyncPool> self = std::move(record->Pool);
    if (record->SocketError)
        VyrLogging::Write("Socket Pool Error: " + VyrSocketError::Name(record->SocketError) + "," +
                              std::to_string(record->BytesTransferred),
                          "VyrSocketAsyncPool");
    ReturnEventArgs(std::move(record));
}

void VyrSocketAsyncPool::ReturnEventArgs(OperationPtr record)
{
    std::scoped_lock lock(PoolLock);
    if (!record) return;
    record->Pool.reset();
    record->Shared.reset();
    if (Released) return; // the record is released here
    IdleOperations.push_back(std::move(record));
}

int32_t VyrSocketAsyncPool::IdleCount()
{
    std::scoped_lock lock(PoolLock);
    return static_cast<int32_t>(IdleOperations.size()) + Unmade;
}

void VyrSocketAsyncPool::DisposeInternal()
{
    std::scoped_lock lock(PoolLock);
    // Records in flight are not here; each is released when its completion comes back.
    IdleOperations = std::vector<OperationPtr>();
    Unmade = 0;
    Released = true;
}

} // namespace libvyrnet
