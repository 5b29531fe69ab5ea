// The compiled part of Boost.URL, built into the library once, so that it needs no Boost library of
// the system's (Windows has none); the library's and Keelset's URL parsing use it.
#include <boost/url/src.hpp>
