# Shared build settings and helpers for every target of the tree.

# Designated initializers that leave members at their defaults are the norm here.
set(ZELK_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2)
if(ZELK_WERROR)
  list(APPEND ZELK_WARNINGS -Werror)
endif()

if(ZELK_SANITIZE AND ZELK_SANITIZE_THREAD)
  message(FATAL_ERROR "ZELK_SANITIZE and ZELK_SANITIZE_THREAD cannot be combined")
endif()
# Undefined behaviour traps instead of calling the UBSan runtime. With the runtime every check site
# carries a descriptor that AddressSanitizer pads and registers as a global: the libraries grew to
# millions of relocations and each test process spent one to three seconds being loaded. A trap stops
# the process with "AddressSanitizer: ILL" and the stack (handle_sigill, set by scripts/test). The
# dynamic-type (vptr) check has no trap form, so it is not done.
if(ZELK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fsanitize-undefined-trap-on-error -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZELK_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Shipped programs carry the project's code themselves (see ZELK_SHARED_LIBRARIES): functions and
# data nothing calls are left out, and release code is optimised as the distribution builds it
# (-O2, not -O3). The code's resident pages are a good part of the running application's memory.
if(NOT ZELK_SHARED_LIBRARIES)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
  string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
  string(REPLACE "-O3" "-O2" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")
  # Optimised builds are also optimised across files at link time: the application's code is a third
  # smaller and its window shows sooner. Debug and fuzzing builds link plainly.
  if(NOT ZELK_FUZZ AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    include(CheckIPOSupported)
    check_ipo_supported(RESULT ZELK_HAVE_IPO LANGUAGES C CXX)
    if(ZELK_HAVE_IPO)
      set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
    endif()
  endif()
endif()

# Test builds link a hundred-odd sanitizer programs with full debug information: lld does that
# several times faster than the default linker. Shipped builds keep the default.
if(ZELK_BUILD_TESTS)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ZELK_HAVE_LLD)
  if(ZELK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Every test binary, to build the tests alone: cmake --build <dir> --target zelk_tests
if(ZELK_BUILD_TESTS)
  add_custom_target(zelk_tests)
endif()

# zelk_add_subdirectories(<dir>): add every direct subfolder of <dir> that has a CMakeLists.txt.
function(zelk_add_subdirectories parent)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${parent}
       ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/${child}/CMakeLists.txt)
      add_subdirectory(${parent}/${child})
    endif()
  endforeach()
endfunction()

# zelk_own_headers(<target> <PUBLIC|PRIVATE>): the target's headers are
# included by path from the tree's root (#include "platform/dispatch/DispatchQueue.h"),
# but its include folder holds only the folder of its own CMakeLists.txt (a
# link under the build's include/<target>/), so a target sees the headers of
# what it links and no others.
function(zelk_own_headers name scope)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  get_filename_component(parent ${root}/${relative} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${root}/${relative})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${relative} SYMBOLIC)
  endif()
  target_include_directories(${name} ${scope} ${root})
endfunction()

# zelk_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(zelk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ZELK_SHARED_LIBRARIES)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  zelk_own_headers(${name} PUBLIC)
  target_compile_options(${name} PRIVATE ${ZELK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# zelk_executable(<name> [TEST] [SELF_CONTAINED] SOURCES ... [LIBS ...])
# A program sees its own folder and what it links; a TEST program (a peer or
# tool the tests start) sees the whole tree, as the tests do. A SELF_CONTAINED
# program links static copies of the project's libraries, as the root binaries
# do: the tests run it as other users, who cannot reach the build tree.
function(zelk_executable name)
  cmake_parse_arguments(ARG "TEST;SELF_CONTAINED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_TEST)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  else()
    zelk_own_headers(${name} PRIVATE)
  endif()
  target_compile_options(${name} PRIVATE ${ZELK_WARNINGS})
  if(ARG_SELF_CONTAINED)
    zelk_link_static_copies_later(${name} ${ARG_LIBS})
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()
endfunction()

# zelk_test(<name> LABEL unit|integration|e2e SOURCES ... [LIBS ...] [TIMEOUT s])
# A GoogleTest binary whose cases are registered with CTest under the label.
function(zelk_test name)
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZELK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ZelkTestSupport GTest::gtest GTest::gmock GTest::gtest_main)
  # A binary left out by ZELK_TESTS_ONLY still exists (other lists refer to
  # it), but is neither built by default nor registered.
  if(ZELK_TESTS_ONLY AND NOT name IN_LIST ZELK_TESTS_ONLY)
    set_property(TARGET ${name} PROPERTY EXCLUDE_FROM_ALL ON)
    return()
  endif()
  add_dependencies(zelk_tests ${name})
  # Listing the cases of a sanitizer build takes seconds on a loaded machine.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# zelk_bench(<name> SOURCES ... [LIBS ...])
function(zelk_bench name)
  if(NOT ZELK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZELK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY ZELK_BENCHMARKS ${name})
endfunction()

# Root binaries (the helper daemon and the DNS tool) are hardened and carry
# the project's code inside them: they link static copies of the project's
# libraries, compiled with the hardening flags, so that nothing they load
# comes from a library search path.
set(ZELK_HARDENING_COMPILE
  -fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2
  # _FORTIFY_SOURCE needs optimisation, also in debug builds.
  $<$<NOT:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>>:-O1>)
if(ZELK_SANITIZE OR ZELK_SANITIZE_THREAD)
  # g++ 12 sees uninitialised members inside libstdc++'s std::regex once the
  # sanitizers instrument optimised code: a known false positive.
  list(APPEND ZELK_HARDENING_COMPILE -Wno-maybe-uninitialized)
endif()
set(ZELK_HARDENING_LINK -pie -Wl,-z,relro -Wl,-z,now)

# The outside libraries the root binaries' code links, found here so that
# the static copies (made at the top level) see their imported targets.
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(LIBXSLT REQUIRED IMPORTED_TARGET libxslt)

# zelk_root_executable(<name> SOURCES ... [LIBS ...])
# Like zelk_executable, hardened; project libraries in LIBS (and what they
# link) are replaced by their static copies once every target is known.
function(zelk_root_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zelk_own_headers(${name} PRIVATE)
  target_compile_options(${name} PRIVATE ${ZELK_WARNINGS} ${ZELK_HARDENING_COMPILE})
  target_link_options(${name} PRIVATE ${ZELK_HARDENING_LINK})
  zelk_link_static_copies_later(${name} ${ARG_LIBS})
endfunction()

# The project libraries among the links are replaced by their static copies
# once every target is known (zelk_link_root_executables).
function(zelk_link_static_copies_later name)
  set_property(TARGET ${name} PROPERTY POSITION_INDEPENDENT_CODE ON)
  set_property(TARGET ${name} PROPERTY ZELK_ROOT_LIBS ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ZELK_ROOT_EXECUTABLES ${name})
endfunction()

# zelk_hardened_copy(<item> <out variable>): the static, hardened copy of a
# library built in this tree (made once); any other link item unchanged.
function(zelk_hardened_copy item out)
  set(${out} ${item} PARENT_SCOPE)
  if(NOT TARGET ${item})
    return()
  endif()
  get_target_property(imported ${item} IMPORTED)
  get_target_property(type ${item} TYPE)
  if(imported OR NOT type MATCHES "^(SHARED|STATIC)_LIBRARY$")
    return()
  endif()
  set(copy ${item}_hardened)
  set(${out} ${copy} PARENT_SCOPE)
  if(TARGET ${copy})
    return()
  endif()
  get_target_property(sourceDir ${item} SOURCE_DIR)
  get_target_property(sources ${item} SOURCES)
  set(absoluteSources)
  foreach(source ${sources})
    if(IS_ABSOLUTE ${source})
      list(APPEND absoluteSources ${source})
    else()
      list(APPEND absoluteSources ${sourceDir}/${source})
    endif()
  endforeach()
  add_library(${copy} STATIC EXCLUDE_FROM_ALL ${absoluteSources})
  set_property(TARGET ${copy} PROPERTY POSITION_INDEPENDENT_CODE ON)
  foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(value ${item} ${property})
    if(value)
      set_property(TARGET ${copy} PROPERTY ${property} ${value})
    endif()
  endforeach()
  target_compile_options(${copy} PRIVATE ${ZELK_HARDENING_COMPILE})
  get_target_property(links ${item} LINK_LIBRARIES)
  if(links)
    foreach(link ${links})
      zelk_hardened_copy(${link} mapped)
      target_link_libraries(${copy} PUBLIC ${mapped})
    endforeach()
  endif()
endfunction()

# Runs once every directory has been read.
function(zelk_link_root_executables)
  get_property(executables GLOBAL PROPERTY ZELK_ROOT_EXECUTABLES)
  foreach(executable ${executables})
    get_target_property(libs ${executable} ZELK_ROOT_LIBS)
    foreach(lib ${libs})
      zelk_hardened_copy(${lib} mapped)
      target_link_libraries(${executable} PRIVATE ${mapped})
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zelk_link_root_executables)
