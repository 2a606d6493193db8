# Every subsystem is an object library. Only inc/ is public; src/ (the library's sources and
# private headers) is on the library's own include path alone, and scripts/check-layers keeps
# each library to its own private headers and to the layers below it. A library names the lower
# libraries it uses (DEPENDS), in the order of the layers.
#
# Object libraries pass on their usage requirements but not their objects, so executables and
# tests link every library directly (KESTRO_LIBS): objects that only register themselves with a
# factory during static initialisation are never dropped by the linker, whatever the link order.
set_property(GLOBAL PROPERTY KESTRO_LIBS "")

function(kestro_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A subsystem folder without sources yet contributes nothing.
    return()
  endif()
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/inc PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC Threads::Threads ${CMAKE_DL_LIBS} ${ARG_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY KESTRO_LIBS ${name})
endfunction()

# Links every subsystem library into an executable target.
function(kestro_link_all target)
  get_property(libs GLOBAL PROPERTY KESTRO_LIBS)
  target_link_libraries(${target} PRIVATE ${libs})
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()
