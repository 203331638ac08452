# The one liblzma that every target links, as the interface library kiv_liblzma: the
# programs, the tests' in-process references, the fuzz drivers and the bench baseline.
#
#   -DKIV_LIBLZMA=pinned (the default): the version that tools/liblzma.sh pins, fetched
#       as Debian's binary packages into KIV_LIBLZMA_CACHE (shared by every build tree of
#       the checkout, fetched once) and linked statically;
#   -DKIV_LIBLZMA=system: the system's liblzma through pkg-config, for distribution
#       packages and machines without the archive; 5.4 or later.
#
# Sets KIV_LIBLZMA_VERSION (5.8.1) for the tests and the bench.

set(KIV_LIBLZMA pinned CACHE STRING
  "liblzma to link: pinned (fetched by tools/liblzma.sh, linked statically) or system")
set_property(CACHE KIV_LIBLZMA PROPERTY STRINGS pinned system)
set(KIV_LIBLZMA_CACHE ${CMAKE_SOURCE_DIR}/.liblzma CACHE PATH
  "Where tools/liblzma.sh keeps the pinned liblzma's packages, shared by the build trees")

# The threaded decoder and its two memory limits (lzma_mt.memlimit_threading) came in
# 5.4.0.
set(KIV_LIBLZMA_MIN 5.4.0)

add_library(kiv_liblzma INTERFACE)

if(KIV_LIBLZMA STREQUAL "pinned")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/liblzma.sh fetch ${KIV_LIBLZMA_CACHE}
    OUTPUT_VARIABLE root RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(FATAL_ERROR "The pinned liblzma could not be had (see above). To build "
      "against the system's liblzma, configure with -DKIV_LIBLZMA=system.")
  endif()
  file(GLOB archive ${root}/usr/lib/*/liblzma.a)
  if(NOT archive)
    message(FATAL_ERROR "No liblzma.a under ${root}")
  endif()
  file(STRINGS ${root}/usr/include/lzma/version.h parts
    REGEX "^#define LZMA_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
  string(REGEX REPLACE "[^;]*MAJOR ([0-9]+);[^;]*MINOR ([0-9]+);[^;]*PATCH ([0-9]+)" "\\1.\\2.\\3"
    KIV_LIBLZMA_VERSION "${parts}")
  set(THREADS_PREFER_PTHREAD_FLAG ON)
  find_package(Threads REQUIRED)
  # Before the system's include directories, which may hold another lzma.h.
  target_include_directories(kiv_liblzma SYSTEM BEFORE INTERFACE ${root}/usr/include)
  target_link_libraries(kiv_liblzma INTERFACE ${archive} Threads::Threads)
  message(STATUS "liblzma ${KIV_LIBLZMA_VERSION}, pinned: ${archive}")
elseif(KIV_LIBLZMA STREQUAL "system")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
  set(KIV_LIBLZMA_VERSION ${LZMA_VERSION})
  if(KIV_LIBLZMA_VERSION VERSION_LESS KIV_LIBLZMA_MIN)
    message(FATAL_ERROR "The system's liblzma is ${KIV_LIBLZMA_VERSION}; kiv needs "
      "${KIV_LIBLZMA_MIN} or later (its threaded decoder and memory limits). Build "
      "without -DKIV_LIBLZMA=system to link the pinned one.")
  endif()
  if(KIV_LIBLZMA_VERSION MATCHES "^5\\.6\\.[01]([^0-9]|$)")
    message(FATAL_ERROR "The system's liblzma is ${KIV_LIBLZMA_VERSION}: the 5.6.0 and "
      "5.6.1 releases carry a backdoor (CVE-2024-3094). Build without "
      "-DKIV_LIBLZMA=system to link the pinned one.")
  endif()
  target_link_libraries(kiv_liblzma INTERFACE PkgConfig::LZMA)
  message(STATUS "liblzma ${KIV_LIBLZMA_VERSION}, the system's")
else()
  message(FATAL_ERROR "KIV_LIBLZMA is pinned or system, not ${KIV_LIBLZMA}")
endif()
