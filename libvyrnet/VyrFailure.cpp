/*
 * Builds the log text of a caught failure from its demangled dynamic type, its message, and the
 * function, file and line where it was caught.
 */
#include "VyrFailure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace libvyrnet {

namespace {

std::string TypeName(const std::exception& failure)
{
    const char* mangled = typeid(failure).name();
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    // A nonzero status or a null result means demangling failed, so the raw type name is used as
    // it stands.
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

} // namespace

std::string VyrFailure::Text(const std::exception& failure, std::source_location where)
{
    std::string text = TypeName(failure);
    text += ": ";
    text += failure.what();
    text += "\n   at ";
    text += where.function_name();
    text += " in ";
    text += where.file_name();
    text += ':';
    text += std::to_string(where.line());
    return text;
}

} // namespace libvyrnet
