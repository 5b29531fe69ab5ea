# How the library is compiled on each platform, kept in one place: the build includes this file.
#
# The library is the shared code (everything outside linux/, mac/, win32/ and src/mdns/) and the one
# platform folder of the platform it is built for: linux/ (Avahi) on Linux, mac/ (dns_sd) on macOS,
# win32/ (the Windows DNS API, with the multicast DNS query sender of src/mdns/) on Windows. Each
# platform folder has one choice file (LinuxChoice.cpp, MacChoice.cpp, Win32Choice.cpp) that names
# its platform class and back-end; the shared code names none.
# On Linux the other two back-ends build into a test-only library, so that their tests run here:
# the dns_sd one over Avahi's compatibility library, the Windows one over the substitute DNS API,
# which Windows itself does not build.

# The warnings of every build.
set(VYR_WARNING_OPTIONS -Wall -Wextra)

get_filename_component(VYR_LIBRARY_DIR ${CMAKE_CURRENT_LIST_DIR}/../libvyrnet ABSOLUTE)

# Asio decides between aligned_alloc and operator new from a libstdc++ macro that is only defined
# once some standard header has been read: a file that includes Asio first would pick the other
# allocator than the rest and free one kind of block with the other. One choice for every file.
set(VYR_LIBRARY_DEFINITIONS ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
# Windows 10 is the oldest that has the DNS-SD calls; Asio's choices depend on it, so users of the
# library see it too. windows.h keeps out of the way of Winsock 2 and of std::min and std::max.
set(VYR_LIBRARY_WINDOWS_DEFINITIONS _WIN32_WINNT=0x0A00)
set(VYR_LIBRARY_WINDOWS_PRIVATE_DEFINITIONS WIN32_LEAN_AND_MEAN NOMINMAX)

# The part of the library tree a source belongs to: shared, linux, mac, win32 (src/mdns/ with it),
# substitute (the test double of the Windows DNS API) or choice (a platform folder's choice file).
function(vyr_library_part relative out)
  if(relative MATCHES "^(linux|mac|win32)/[A-Za-z0-9]+Choice\\.cpp$")
    set(part choice)
  elseif(relative STREQUAL "win32/DnsApiSubstitute.cpp")
    set(part substitute)
  elseif(relative MATCHES "^(linux|mac|win32)/")
    set(part ${CMAKE_MATCH_1})
  elseif(relative MATCHES "^src/mdns/")
    set(part win32)
  else()
    set(part shared)
  endif()
  set(${out} ${part} PARENT_SCOPE)
endfunction()

# The library sources (absolute paths, sorted) that the platform (a CMAKE_SYSTEM_NAME) builds into
# `built`; when a third name is given, those of its test-only library into it.
function(vyr_library_sources platform built)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${VYR_LIBRARY_DIR}/*.cpp)
  list(SORT all)
  if(platform STREQUAL "Windows")
    set(own win32)
    set(test_parts substitute)
  elseif(platform STREQUAL "Darwin")
    set(own mac)
    set(test_parts "")
  else()
    set(own linux)
    set(test_parts mac win32 substitute)
  endif()
  set(in "")
  set(test "")
  foreach(source ${all})
    file(RELATIVE_PATH relative ${VYR_LIBRARY_DIR} ${source})
    vyr_library_part(${relative} part)
    if(part STREQUAL "choice")
      string(REGEX REPLACE "/.*" "" part ${relative})
      set(choice TRUE)
    else()
      set(choice FALSE)
    endif()
    if(part STREQUAL "shared" OR part STREQUAL own)
      list(APPEND in ${source})
    elseif(part IN_LIST test_parts AND NOT choice)
      list(APPEND test ${source})
    endif()
  endforeach()
  set(${built} ${in} PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} ${test} PARENT_SCOPE)
  endif()
endfunction()
