/*
 * Stands in for the platform's DNS-SD service calls, built where _WIN32 is absent or
 * VYR_DNSAPI_SUBSTITUTE is defined, as one process-wide instance. Every service call is recorded
 * in Made under Lock. A starting call that answers RequestPending keeps what it needs to finish
 * later: a browse keeps its callback and context, and a register or deregister joins Requests with
 * a token written into its cancel buffer. Complete, Browse or a register cancel takes that state
 * out under the lock, builds a calloc'ed instance or record list, and runs the callback after
 * releasing the lock. The free calls decrement the unfreed counters, so a test can check that each
 * handed-out object came back.
 */
#if !defined(_WIN32) || defined(VYR_DNSAPI_SUBSTITUTE)

#include "win32/DnsApiSubstitute.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace libvyrnet::win32 {

namespace {

// Tokens travel in the cancel buffer's reserved pointer; since NextToken starts at 1, a zero token
// stands for none and never matches a live request.
void* TokenValue(uintptr_t token) { return reinterpret_cast<void*>(token); }

// Runs a platform callback on a thread of its own, as the platform does, and waits for it.
template <typename Function>
void OnAnotherThread(Function&& function)
{
    // join blocks the caller until the callback returns, so callers must not hold Lock here: the
    // callback may call DnsServiceFreeInstance or DnsFree, which take Lock on the other thread and
    // would then wait forever.
    std::thread(std::forward<Function>(function)).join();
}

} // namespace

// Created on first call; the function-local static makes that first initialisation thread-safe.
DnsApiSubstitute& DnsApiSubstitute::GetInstance()
{
    static auto* instance = new DnsApiSubstitute; // never destroyed, like the platform service
    return *instance;
}

void DnsApiSubstitute::Reset()
{
    std::scoped_lock lock(Lock);
    // NextToken, Instances and RecordLists are left alone, so tokens are never reused across
    // resets and unfreed counts carry over between tests.
    Made.clear();
    Requests.clear();
    BrowseCallback = nullptr;
    BrowseContext = nullptr;
    BrowseToken = 0;
    BrowseStatus = DnsApi::RequestPending;
    RegisterStatus = DnsApi::RequestPending;
    DeRegisterStatus = DnsApi::RequestPending;
}

std::vector<DnsApiSubstitute::Call> DnsApiSubstitute::Calls() const
{
    std::scoped_lock lock(Lock);
    return Made;
}

std::vector<DnsApiSubstitute::Call> DnsApiSubstitute::Pending() const
{
    std::scoped_lock lock(Lock);
    std::vector<Call> pending;
    // Only the Call part is copied out; callbacks and tokens stay private.
    for (const Request& request : Requests) pending.push_back(request.Made);
    return pending;
}

bool DnsApiSubstitute::Complete(const std::string& function, const std::string& instanceName, uint32_t status,
                                bool withInstance, const std::optional<std::string>& reportedName)
{
    Request request;
    DnsApi::DNS_SERVICE_INSTANCE* instance = nullptr;
    {
        std::scoped_lock lock(Lock);
        // Requests are appended in start order, so find_if picks the oldest match when two share
        // function and name.
        const auto found = std::find_if(Requests.begin(), Requests.end(), [&](const Request& candidate) {
            return candidate.Made.Function == function && candidate.Made.Name == instanceName;
        });
        if (found == Requests.end()) return false;
        // Copied and erased while locked, so the callback runs without Lock held and a second
        // Complete cannot finish the same request.
        request = *found;
        Requests.erase(found);
        // Example: Complete("DnsServiceRegister", "Cam", 0, true, "Cam (2)") hands the callback an
        // instance named "Cam (2)" with the request's host name and port; withInstance false
        // passes nullptr and leaves Instances unchanged.
        if (withInstance) instance = NewInstance(reportedName.value_or(instanceName), request.Made);
    }
    OnAnotherThread([&] { request.Callback(status, request.Made.Context, instance); });
    return true;
}

bool DnsApiSubstitute::Browse(const std::vector<Record>& records)
{
    DnsApi::DnsServiceBrowseCallback callback = nullptr;
    void* context = nullptr;
    DnsApi::DNS_RECORD* list = nullptr;
    {
        std::scoped_lock lock(Lock);
        if (!BrowseCallback) return false;
        callback = BrowseCallback;
        context = BrowseContext;
        // An empty records vector yields nullptr, which is not counted, so the callback receives a
        // null list that UnfreedRecordLists never expects back.
        list = NewRecordList(records);
        if (list) ++RecordLists;
    }
    // Browse results always report status 0.
    OnAnotherThread([&] { callback(0, context, list); });
    return true;
}

int DnsApiSubstitute::UnfreedInstances() const
{
    std::scoped_lock lock(Lock);
    return Instances;
}

int DnsApiSubstitute::UnfreedRecordLists() const
{
    std::scoped_lock lock(Lock);
    return RecordLists;
}

uint32_t DnsApiSubstitute::DnsServiceBrowse(DnsApi::DNS_SERVICE_BROWSE_REQUEST* request,
                                            DnsApi::DNS_SERVICE_CANCEL* cancel)
{
    std::scoped_lock lock(Lock);
    // Recorded even when the configured status fails the call at once, so a test sees failed
    // starts too.
    Made.push_back(Call{"DnsServiceBrowse", DnsApi::ReadString(request->QueryName), {}, 0, request->pQueryContext,
                        cancel != nullptr});
    const uint32_t status = BrowseStatus;
    // A failing start keeps no callback and leaves the cancel buffer untouched; a pending one
    // replaces any earlier browse, since only one is tracked.
    if (status != DnsApi::RequestPending) return status;
    BrowseCallback = request->pBrowseCallback;
    BrowseContext = request->pQueryContext;
    BrowseToken = NextToken++;
    if (cancel) cancel->reserved = TokenValue(BrowseToken);
    return status;
}

uint32_t DnsApiSubstitute::DnsServiceBrowseCancel(DnsApi::DNS_SERVICE_CANCEL* cancel)
{
    std::scoped_lock lock(Lock);
    Made.push_back(Call{"DnsServiceBrowseCancel", {}, {}, 0, nullptr, cancel != nullptr});
    // Only a buffer carrying the running browse's token stops it; no callback runs, and the answer
    // is 0 either way.
    if (cancel && BrowseToken != 0 && cancel->reserved == TokenValue(BrowseToken)) {
        BrowseCallback = nullptr;
        BrowseContext = nullptr;
        BrowseToken = 0;
    }
    return 0;
}

uint32_t DnsApiSubstitute::DnsServiceRegister(DnsApi::DNS_SERVICE_REGISTER_REQUEST* request,
                                              DnsApi::DNS_SERVICE_CANCEL* cancel)
{
    return Start("DnsServiceRegister", request, cancel, RegisterStatus);
}

uint32_t DnsApiSubstitute::DnsServiceDeRegister(DnsApi::DNS_SERVICE_REGISTER_REQUEST* request,
                                                DnsApi::DNS_SERVICE_CANCEL* cancel)
{
    return Start("DnsServiceDeRegister", request, cancel, DeRegisterStatus);
}

uint32_t DnsApiSubstitute::DnsServiceRegisterCancel(DnsApi::DNS_SERVICE_CANCEL* cancel)
{
    Request request;
    DnsApi::DNS_SERVICE_INSTANCE* instance = nullptr;
    {
        std::scoped_lock lock(Lock);
        Made.push_back(Call{"DnsServiceRegisterCancel", {}, {}, 0, nullptr, cancel != nullptr});
        const auto found = std::find_if(Requests.begin(), Requests.end(), [&](const Request& candidate) {
            // Requests started without a cancel buffer have token zero and cannot be matched here.
            return cancel && candidate.CancelToken != 0 && cancel->reserved == TokenValue(candidate.CancelToken);
        });
        // An unknown or already completed token is answered 0 with no callback.
        if (found == Requests.end()) return 0;
        request = *found;
        Requests.erase(found);
        // The cancelled request's callback receives an instance rebuilt from the recorded name,
        // host and port, counted as unfreed until it is freed.
        instance = NewInstance(request.Made.Name, request.Made);
    }
    OnAnotherThread([&] { request.Callback(DnsApi::RequestCancelled, request.Made.Context, instance); });
    return 0;
}

void DnsApiSubstitute::DnsServiceFreeInstance(DnsApi::DNS_SERVICE_INSTANCE* instance)
{
    // A null pointer is ignored and does not touch the counter.
    if (!instance) return;
    DnsApi::FreeString(instance->pszInstanceName);
    DnsApi::FreeString(instance->pszHostName);
    std::free(instance);
    // The strings and block are released before Lock is taken; only the counter needs it.
    std::scoped_lock lock(Lock);
    --Instances;
}

void DnsApiSubstitute::DnsFree(void* data, int32_t freeType)
{
    // Only whole record lists are freed; other free types and null are ignored, and one call
    // decrements the count once for the whole chain.
    if (!data || freeType != DnsApi::DnsFreeRecordList) return;
    auto* record = static_cast<DnsApi::DNS_RECORD*>(data);
    while (record) {
        // Read before the record is freed.
        DnsApi::DNS_RECORD* next = record->pNext;
        DnsApi::FreeString(record->pName);
        // Only PTR records own a second string; the other union members hold plain values.
        if (record->wType == DnsApi::TypePTR) DnsApi::FreeString(record->Data.PTR.pNameHost);
        std::free(record);
        record = next;
    }
    std::scoped_lock lock(Lock);
    --RecordLists;
}

DnsApiSubstitute::Call DnsApiSubstitute::Describe(const std::string& function,
                                                  const DnsApi::DNS_SERVICE_REGISTER_REQUEST* request,
                                                  DnsApi::DNS_SERVICE_CANCEL* cancel)
{
    Call call{function, {}, {}, 0, request->pQueryContext, cancel != nullptr};
    // A request without an instance is recorded with empty name and host and port 0.
    if (const DnsApi::DNS_SERVICE_INSTANCE* instance = request->pServiceInstance) {
        call.Name = DnsApi::ReadString(instance->pszInstanceName);
        call.HostName = DnsApi::ReadString(instance->pszHostName);
        call.Port = instance->wPort;
    }
    return call;
}

uint32_t DnsApiSubstitute::Start(const std::string& function, DnsApi::DNS_SERVICE_REGISTER_REQUEST* request,
                                 DnsApi::DNS_SERVICE_CANCEL* cancel, uint32_t status)
{
    std::scoped_lock lock(Lock);
    Made.push_back(Describe(function, request, cancel));
    // A non-pending status returns straight away, so nothing is kept and no callback will follow.
    if (status != DnsApi::RequestPending) return status;
    // The Call is copied from Made, so Pending and Calls show the same texts.
    Request started{Made.back(), request->pRegisterCompletionCallback, 0};
    // Without a cancel buffer the request keeps token 0 and only Complete can finish it.
    if (cancel) {
        started.CancelToken = NextToken++;
        cancel->reserved = TokenValue(started.CancelToken);
    }
    Requests.push_back(started);
    return status;
}

DnsApi::DNS_SERVICE_INSTANCE* DnsApiSubstitute::NewInstance(const std::string& instanceName, const Call& call)
{
    // calloc zeroes every field not set below, such as priority, weight and interface index.
    auto* instance = static_cast<DnsApi::DNS_SERVICE_INSTANCE*>(std::calloc(1, sizeof(DnsApi::DNS_SERVICE_INSTANCE)));
    if (!instance) throw std::bad_alloc();
    instance->pszInstanceName = DnsApi::CopyString(instanceName);
    instance->pszHostName = DnsApi::CopyString(call.HostName);
    instance->wPort = call.Port;
    // Counted here; DnsServiceFreeInstance undoes it.
    ++Instances;
    return instance;
}

DnsApi::DNS_RECORD* DnsApiSubstitute::NewRecordList(const std::vector<Record>& records)
{
    DnsApi::DNS_RECORD* first = nullptr;
    // link always points at the pNext slot still to fill, so records keep the vector's order; an
    // empty vector returns nullptr.
    DnsApi::DNS_RECORD** link = &first;
    for (const Record& described : records) {
        auto* record = static_cast<DnsApi::DNS_RECORD*>(std::calloc(1, sizeof(DnsApi::DNS_RECORD)));
        if (!record) throw std::bad_alloc();
        record->pName = DnsApi::CopyString(described.Name);
        record->wType = described.Type;
        record->dwTtl = described.Ttl;
        if (described.Type == DnsApi::TypePTR) record->Data.PTR.pNameHost = DnsApi::CopyString(described.Target);
        if (described.Type == DnsApi::TypeSRV) record->Data.SRV.wPort = described.Port;
        if (described.Type == DnsApi::TypeA && described.Address) {
            // asio's to_v4 throws if the test gave an IPv6 address for an A record.
            const auto bytes = described.Address->to_v4().to_bytes();
            std::memcpy(record->Data.A.IpAddress, bytes.data(), bytes.size());
        }
        if (described.Type == DnsApi::TypeAAAA && described.Address) {
            const auto bytes = described.Address->to_v6().to_bytes();
            std::memcpy(record->Data.AAAA.Ip6Address, bytes.data(), bytes.size());
        }
        *link = record;
        link = &record->pNext;
    }
    return first;
}

} // namespace libvyrnet::win32

#endif
