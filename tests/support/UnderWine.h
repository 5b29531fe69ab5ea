#pragma once

namespace vyrtest {

// True when the Windows test program runs under Wine rather than on Windows; false elsewhere.
bool UnderWine();

} // namespace vyrtest
