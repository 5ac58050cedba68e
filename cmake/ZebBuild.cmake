# Common compile settings and helpers for every target.

add_compile_options(-Wall -Wextra)

if(ZEB_FUZZ)
  # A fuzz build is a sanitizer build too (shared libraries then leave the
  # sanitizer runtime undefined, like in the sanitizer tree).
  set(ZEB_SANITIZE ON)
endif()

if(ZEB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(ZEB_SANITIZED=1)
endif()

if(ZEB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZEB_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Instrument everything for coverage; only the fuzz targets get the libFuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(ZEB_SANITIZED=1 ZEB_FUZZING=1)
endif()

function(zeb_add_subdirectory_if_present dir)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
  elseif(IS_ABSOLUTE ${dir} AND EXISTS ${dir}/CMakeLists.txt)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
  endif()
endfunction()

# zeb_add_gtest(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [LABELS <l...>] [PRIVATE_NETWORK]
#               [SHARDS <n>] [COST <c>])
# One test executable, registered with CTest as one test. PRIVATE_NETWORK runs
# it in a network namespace of its own with only loopback up, for tests that
# pick a free port and bind it later: no other test can take it in between.
# SHARDS registers it as the tests <name>/0 .. <name>/<n-1> instead, each
# running its share of the cases by GoogleTest's own sharding, so that a long
# program's cases run side by side (a shard left without cases passes). Its
# cases must then not share names, ports or files outside the process, and a
# case that runs the program again must clear GTEST_TOTAL_SHARDS and
# GTEST_SHARD_INDEX for it, or the child runs only its shard of the filter.
# Without timing data from an earlier run (a fresh tree), CTest starts the
# tests of the highest COST first: a sharded program's have 100 unless given.
function(zeb_add_gtest name)
  cmake_parse_arguments(A "PRIVATE_NETWORK" "TIMEOUT;SHARDS;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(A_PRIVATE_NETWORK)
    set(command /usr/bin/unshare --net -- /bin/sh -c "/usr/sbin/ip link set lo up && exec \"$0\" \"$@\""
        $<TARGET_FILE:${name}> --gtest_brief=1)
  else()
    set(command ${name} --gtest_brief=1)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT A_SHARDS OR A_SHARDS LESS 2)
    set(tests ${name})
    add_test(NAME ${name} COMMAND ${command})
  else()
    set(tests)
    math(EXPR last "${A_SHARDS} - 1")
    foreach(k RANGE ${last})
      add_test(NAME ${name}/${k} COMMAND ${command})
      set_tests_properties(${name}/${k} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${k}")
      list(APPEND tests ${name}/${k})
    endforeach()
    if(NOT A_COST)
      set(A_COST 100)
    endif()
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_COST)
    set_tests_properties(${tests} PROPERTIES COST ${A_COST})
  endif()
  if(A_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# zeb_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(zeb_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# zeb_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> [CORPUS <dir>])
# Registers the target (and its seed corpus) in build-dir/fuzzers.txt, which scripts/test runs;
# the target zeb_fuzzers builds them all and only what they need.
function(zeb_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(A_CORPUS AND NOT IS_ABSOLUTE ${A_CORPUS})
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZEB_FUZZ_LINES "$<TARGET_FILE:${name}> ${A_CORPUS}")
  set_property(GLOBAL APPEND PROPERTY ZEB_FUZZ_TARGETS ${name})
endfunction()

# Adds every immediate subdirectory of the current directory that has a CMakeLists.txt.
function(zeb_add_all_subdirectories)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# zeb_add_gtest_dir(PREFIX <p> LIBS <targets...> [TIMEOUT <s>] [PRIVATE_NETWORK])
# Every *_test.cpp in the current source directory becomes its own test
# executable <p>_<file stem>, so several authors can add tests to one area
# without touching this list.
function(zeb_add_gtest_dir)
  cmake_parse_arguments(A "PRIVATE_NETWORK" "PREFIX;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    set(opt)
    if(A_TIMEOUT)
      set(opt TIMEOUT ${A_TIMEOUT})
    endif()
    if(A_PRIVATE_NETWORK)
      list(APPEND opt PRIVATE_NETWORK)
    endif()
    zeb_add_gtest(${A_PREFIX}_${stem} SOURCES ${t} LIBS ${A_LIBS} ${opt})
  endforeach()
endfunction()
