# Every *_test.cpp of the calling directory is built twice: against the
# threaded and against the single-threaded archive of the library.
function(authbase_add_tests prefix)
  if(NOT TARGET zelkat_internal_t)
    return()
  endif()
  set(extra)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/Authentication/client/logging/CMakeLists.txt)
    set(extra ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/trace_fallback.cpp)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    foreach(kind t st)
      zeb_add_gtest(${prefix}_${kind}_${stem} SOURCES ${t} ${extra}
        LIBS zelkat_internal_${kind} $<TARGET_NAME_IF_EXISTS:zeb_test_support> OpenSSL::Crypto)
    endforeach()
  endforeach()
endfunction()
