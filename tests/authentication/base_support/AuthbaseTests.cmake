# Every *_test.cpp of the calling directory is built twice: against the
# threaded and against the single-threaded archive of the library.
function(authbase_add_tests prefix)
  if(NOT TARGET zelkat_internal_t)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    foreach(kind t st)
      zeb_add_gtest(${prefix}_${kind}_${stem} SOURCES ${t}
        LIBS zelkat_internal_${kind} $<TARGET_NAME_IF_EXISTS:zeb_test_support> OpenSSL::Crypto)
      target_include_directories(${prefix}_${kind}_${stem} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    endforeach()
  endforeach()
endfunction()
