# Interface targets for warnings and sanitizers, the hardening flags of every target,
# and one helper per kind of test.
# The test and benchmark helpers do nothing when BUILD_TESTING is off, so that a
# folder's test lines need no guard of their own.

add_library(qm_warnings INTERFACE)
target_compile_options(qm_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2
  $<$<BOOL:${QM_WERROR}>:-Werror>)

add_library(qm_sanitizers INTERFACE)
if(QM_SANITIZE)
  target_compile_options(qm_sanitizers INTERFACE
    -fsanitize=${QM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(qm_sanitizers INTERFACE -fsanitize=${QM_SANITIZE})
endif()
if(QM_FUZZ)
  # Coverage feedback from our libraries too, not only from the fuzz targets.
  target_compile_options(qm_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Debian's hardening flags (dpkg-buildflags with hardening=+all) on every target of
# the tree, as the programs parse pages from hostile servers. On in the release preset,
# so in the package; scripts/package-check verifies the programs. The developer presets
# leave it off: asan, tsan and fuzz instrument memory and threads themselves, and the
# default preset builds the benchmarks whose figures compare with earlier runs.
option(QM_HARDEN "Build every target with Debian's hardening flags" OFF)
if(QM_HARDEN)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection
    -Wformat -Werror=format-security)
  # Fortified calls need optimisation; without it glibc warns on every file.
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  # Control-flow protection: CET on x86, branch protection on arm64.
  check_cxx_compiler_flag(-fcf-protection QM_HAVE_CF_PROTECTION)
  check_cxx_compiler_flag(-mbranch-protection=standard QM_HAVE_BRANCH_PROTECTION)
  if(QM_HAVE_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  elseif(QM_HAVE_BRANCH_PROTECTION)
    add_compile_options(-mbranch-protection=standard)
  else()
    message(WARNING "QM_HARDEN: ${CMAKE_CXX_COMPILER_ID} has no control-flow protection for this processor")
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

# qm_library(NAME <name> [DEPS ...] [INCLUDES ...]): every *.cc of the calling folder that is
# not a test, fuzz target or main program.
function(qm_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;INCLUDES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_main)\\.cc$")
  if(NOT srcs)  # a folder still being built up
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${ARG_INCLUDES})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${ARG_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE qm_warnings qm_sanitizers)
  target_link_libraries(${name} INTERFACE qm_sanitizers)
endfunction()

# qm_test(NAME <name> [DEPS ...] [GUI] [SOURCES ...]): a GoogleTest program
# from the calling folder's *_test.cc files (or SOURCES). GUI tests run on
# Qt's offscreen platform, so they need no display.
function(qm_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "GUI" "" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock
    GTest::gtest_main qm_warnings qm_sanitizers)
  set(env "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_GUI)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300)
endfunction()

# qm_tests([DEPS ...] [GUI]): one test program per *_test.cc of the calling
# folder, named after the file, so that a file being written breaks only
# its own program.
function(qm_tests)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "GUI" "" "DEPS" ${ARGN})
  set(gui)
  if(ARG_GUI)
    set(gui GUI)
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(file ${files})
    get_filename_component(stem ${file} NAME_WE)
    qm_test(${stem} DEPS ${ARG_DEPS} ${gui} SOURCES ${file})
  endforeach()
endfunction()

# qm_benchmark(NAME <name> [DEPS ...] SOURCES ...): a Google Benchmark program.
function(qm_benchmark name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark
    qm_warnings qm_sanitizers)
endfunction()

# qm_fuzz(NAME <name> [DEPS ...] SOURCES ...): a libFuzzer target, built only
# with clang and QM_FUZZ=ON (the "fuzz" preset). Each target also runs as a
# test over its corpus folder fuzz/corpus/<name>/ when that folder exists.
# The target fuzz_targets builds them all (scripts/fuzz runs them).
function(qm_fuzz name)
  if(NOT QM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qm_warnings qm_sanitizers)
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(BUILD_TESTING AND EXISTS ${corpus})
    add_test(NAME ${name}.corpus COMMAND ${name} -runs=0 ${corpus})
  endif()
endfunction()
