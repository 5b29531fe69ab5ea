# How the library is compiled on each platform, kept in one place: the build includes this file, and
# the Windows compile check (scripts/windows-compile.sh) runs it as a script
#   cmake -DVYR_PLATFORM=Windows -P cmake/VyrLibraryBuild.cmake
# which prints one line per item: "source <path>", "skipped <path>", "define <name>", "option <flag>".
#
# Every .cpp under libvyrnet/ belongs to the library, less what another platform's back-end needs:
# Avahi (linux/) only on Linux; dns_sd (mac/) on macOS and on Linux, whose tests run it over Avahi's
# compatibility library; the Windows back-end (win32/) on Windows and on Linux, whose tests run it
# over the substitute DnsApi, which Windows itself does not build.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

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

# The paths, relative to libvyrnet/, that a platform (a CMAKE_SYSTEM_NAME) does not build.
function(vyr_library_excluded platform out)
  if(platform STREQUAL "Windows")
    set(excluded linux/ mac/ win32/DnsApiSubstitute.cpp)
  elseif(platform STREQUAL "Darwin")
    set(excluded linux/ win32/)
  else()
    set(excluded "")
  endif()
  set(${out} ${excluded} PARENT_SCOPE)
endfunction()

# The library sources (absolute paths, sorted) that the platform builds into `built`; when a third
# name is given, the others into it.
function(vyr_library_sources platform built)
  if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB_RECURSE all ${VYR_LIBRARY_DIR}/*.cpp)
  else()
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${VYR_LIBRARY_DIR}/*.cpp)
  endif()
  list(SORT all)
  vyr_library_excluded(${platform} excluded)
  set(in "")
  set(out "")
  foreach(source ${all})
    file(RELATIVE_PATH relative ${VYR_LIBRARY_DIR} ${source})
    set(keep TRUE)
    foreach(prefix ${excluded})
      string(FIND "${relative}" "${prefix}" at)
      if(at EQUAL 0)
        set(keep FALSE)
      endif()
    endforeach()
    if(keep)
      list(APPEND in ${source})
    else()
      list(APPEND out ${source})
    endif()
  endforeach()
  set(${built} ${in} PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} ${out} PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT VYR_PLATFORM)
    message(FATAL_ERROR "Give the platform: -DVYR_PLATFORM=Windows|Darwin|Linux")
  endif()
  vyr_library_sources(${VYR_PLATFORM} built skipped)
  set(definitions ${VYR_LIBRARY_DEFINITIONS})
  if(VYR_PLATFORM STREQUAL "Windows")
    list(APPEND definitions ${VYR_LIBRARY_WINDOWS_DEFINITIONS} ${VYR_LIBRARY_WINDOWS_PRIVATE_DEFINITIONS})
  endif()
  set(options ${VYR_WARNING_OPTIONS})
  list(TRANSFORM built PREPEND "source ")
  list(TRANSFORM skipped PREPEND "skipped ")
  list(TRANSFORM definitions PREPEND "define ")
  list(TRANSFORM options PREPEND "option ")
  foreach(line ${built} ${skipped} ${definitions} ${options})
    message("${line}")
  endforeach()
endif()
