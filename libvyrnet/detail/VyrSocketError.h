#pragma once

#include <asio/error_code.hpp>

#include <string>

namespace libvyrnet {

// Socket errors as the symbolic names log lines carry (ConnectionReset, OperationAborted, Success
// for a normal close, ...), from an Asio or system error code.
class VyrSocketError {
public:
    static std::string Name(const asio::error_code& error);
};

} // namespace libvyrnet
