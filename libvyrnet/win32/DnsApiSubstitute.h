#pragma once

#if !defined(_WIN32) || defined(VYR_DNSAPI_SUBSTITUTE)

#include "win32/DnsApi.h"

#include <asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace libvyrnet::win32 {

// Answers DnsApi's calls where dnsapi.dll does not exist, as the back-end relies on the platform to:
// a starting call answers 9506 (or the status a test sets) and its callback comes later on another
// thread; a cancelled registration completes with 1223; instances and record lists handed to the
// callbacks are the callbacks' to free. Tests script it: they complete requests, deliver browse
// results and read what was called and what is still unfreed. Every member may run on any thread.
class DnsApiSubstitute {
public:
    // One call that the back-end made, with the texts of its request.
    struct Call {
        std::string Function;
        // The browse's query name, or the request's instance name.
        std::string Name;
        std::string HostName;
        uint16_t Port = 0;
        void* Context = nullptr;
        // Whether the call passed a cancel buffer.
        bool WithCancel = false;
    };

    // One record of a browse result, as a test describes it.
    struct Record {
        uint16_t Type = 0;
        // The owner name.
        std::string Name;
        uint32_t Ttl = 0;
        // PTR: the target name.
        std::string Target;
        // SRV: the port.
        uint16_t Port = 0;
        // A or AAAA: the address.
        std::optional<asio::ip::address> Address;
    };

    static DnsApiSubstitute& GetInstance();

    // What the next starting calls answer; 9506 until a test sets otherwise.
    std::atomic<uint32_t> BrowseStatus{DnsApi::RequestPending};
    std::atomic<uint32_t> RegisterStatus{DnsApi::RequestPending};
    std::atomic<uint32_t> DeRegisterStatus{DnsApi::RequestPending};

    // Forgets every call, pending request and browse, and sets the answers back to 9506.
    void Reset();

    std::vector<Call> Calls() const;
    // Register and deregister requests that started and have not completed, oldest first.
    std::vector<Call> Pending() const;

    // Completes the oldest pending request of that function ("DnsServiceRegister" or
    // "DnsServiceDeRegister") and instance name: its callback runs on another thread before this
    // returns, with the request's own instance unless another instance name is given, or none when
    // withInstance is false. False when no such request is pending.
    bool Complete(const std::string& function, const std::string& instanceName, uint32_t status,
                  bool withInstance = true, const std::optional<std::string>& reportedName = std::nullopt);

    // Delivers one browse result to the running browse's callback on another thread and returns
    // when the callback has. False when no browse runs.
    bool Browse(const std::vector<Record>& records);

    // Instances and record lists handed to callbacks and not freed yet.
    int UnfreedInstances() const;
    int UnfreedRecordLists() const;

    uint32_t DnsServiceBrowse(DnsApi::DNS_SERVICE_BROWSE_REQUEST* request, DnsApi::DNS_SERVICE_CANCEL* cancel);
    uint32_t DnsServiceBrowseCancel(DnsApi::DNS_SERVICE_CANCEL* cancel);
    uint32_t DnsServiceRegister(DnsApi::DNS_SERVICE_REGISTER_REQUEST* request, DnsApi::DNS_SERVICE_CANCEL* cancel);
    uint32_t DnsServiceRegisterCancel(DnsApi::DNS_SERVICE_CANCEL* cancel);
    uint32_t DnsServiceDeRegister(DnsApi::DNS_SERVICE_REGISTER_REQUEST* request, DnsApi::DNS_SERVICE_CANCEL* cancel);
    void DnsServiceFreeInstance(DnsApi::DNS_SERVICE_INSTANCE* instance);
    void DnsFree(void* data, int32_t freeType);

private:
    struct Request {
        Call Made;
        DnsApi::DnsServiceRegisterComplete Callback = nullptr;
        // The token written into the cancel buffer; zero for none.
        uintptr_t CancelToken = 0;
    };

    DnsApiSubstitute() = default;

    static Call Describe(const std::string& function, const DnsApi::DNS_SERVICE_REGISTER_REQUEST* request,
                DnsApi::DNS_SERVICE_CANCEL* cancel);
    uint32_t Start(const std::string& function, DnsApi::DNS_SERVICE_REGISTER_REQUEST* request,
                   DnsApi::DNS_SERVICE_CANCEL* cancel, uint32_t status);
    // Callers hold Lock.
    DnsApi::DNS_SERVICE_INSTANCE* NewInstance(const std::string& instanceName, const Call& call);
    static DnsApi::DNS_RECORD* NewRecordList(const std::vector<Record>& records);

    mutable std::mutex Lock;
    std::vector<Call> Made;
    std::vector<Request> Requests;
    DnsApi::DnsServiceBrowseCallback BrowseCallback = nullptr;
    void* BrowseContext = nullptr;
    uintptr_t BrowseToken = 0;
    uintptr_t NextToken = 1;
    int Instances = 0;
    int RecordLists = 0;
};

} // namespace libvyrnet::win32

#endif
