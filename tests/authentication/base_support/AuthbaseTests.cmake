# Every *_test.cpp of the calling directory is built twice: against the
# threaded and against the single-threaded archive of the library.
# SHARDS <stem> <n> ... splits the named long programs into n CTest tests each
# (zeb_add_gtest's SHARDS).
function(authbase_add_tests prefix)
  if(NOT TARGET zelkat_internal_t)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SHARDS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    set(opt)
    list(FIND A_SHARDS ${stem} at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET A_SHARDS ${at} n)
      set(opt SHARDS ${n})
    endif()
    foreach(kind t st)
      zeb_add_gtest(${prefix}_${kind}_${stem} SOURCES ${t}
        LIBS zelkat_internal_${kind} $<TARGET_NAME_IF_EXISTS:zeb_test_support> OpenSSL::Crypto ${opt})
      target_include_directories(${prefix}_${kind}_${stem} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    endforeach()
  endforeach()
endfunction()
