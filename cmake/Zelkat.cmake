# The authentication library is built twice from the same sources: the threaded
# form (libzelkat_t) and the single-threaded form (libzelkat), in which
# ZELKAT_SINGLE_THREADED turns every thread lock into nothing.
#
# zelkat_component(<name> SOURCES <files...> [COMPONENTS <other components...>] [LIBS <external targets...>])
# creates two position-independent object libraries, <name>_t and <name>_st,
# compiled with hidden visibility, and records the component so that the shared
# libraries take its objects. Tests link <name>_t / <name>_st directly to reach
# internal functions.

set(ZELKAT_COMPILE_OPTIONS -fvisibility=hidden -fvisibility-inlines-hidden)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Unique symbols would keep the library mapped after dlclose.
  list(APPEND ZELKAT_COMPILE_OPTIONS $<$<COMPILE_LANGUAGE:CXX>:-fno-gnu-unique>)
endif()

function(zelkat_component name)
  cmake_parse_arguments(A "" "" "SOURCES;COMPONENTS;LIBS;INCLUDES" ${ARGN})
  foreach(kind t st)
    set(tgt ${name}_${kind})
    add_library(${tgt} OBJECT ${A_SOURCES})
    set_target_properties(${tgt} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${tgt} PRIVATE ${ZELKAT_COMPILE_OPTIONS})
    target_include_directories(${tgt} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${A_INCLUDES})
    if(kind STREQUAL "st")
      target_compile_definitions(${tgt} PUBLIC ZELKAT_SINGLE_THREADED=1)
    endif()
    foreach(dep IN LISTS A_COMPONENTS)
      target_link_libraries(${tgt} PUBLIC ${dep}_${kind})
    endforeach()
    target_link_libraries(${tgt} PUBLIC ${A_LIBS})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZELKAT_COMPONENTS ${name})
endfunction()
