# Every subsystem is an object library. Only inc/ is public; src/ (the library's sources and
# private headers) is on the library's own include path alone, and scripts/check-layers keeps
# each library to its own private headers and to the layers below it. A library names the lower
# libraries it uses (DEPENDS), in the order of the layers.
#
# Object libraries pass on their usage requirements but not their objects, so executables and
# tests link every library directly (KESTRO_LIBS): objects that only register themselves with a
# factory during static initialisation are never dropped by the linker, whatever the link order.
set_property(GLOBAL PROPERTY KESTRO_LIBS "")

# With KESTRO_UNITY_SOURCES a library's sources are compiled eight to a translation unit (CMake's
# unity build), in the order of their paths; both sanitizer builds of scripts/test use it, in
# about two thirds of the CPU time, since each source spends most of its compile time on the
# same headers and templates as its neighbours. Names at a file's namespace scope (anonymous
# namespaces too) then meet those of the files before it in its unit: the files below, whose
# names did, compile alone. A clash mostly fails to compile, but an unqualified call can also
# find a neighbour's function of the same name before the one it meant, so the default builds
# keep one unit per source: a source that compiles only beside its neighbours fails there, and
# the tests run on them as well.
set(KESTRO_UNITY_ALONE
    arch/Configuration.cpp
    isa/zorn/DisasmOperationGroups.cpp
    isa/zorn/DisasmVector.cpp
    isa/zorn/DspOperations.cpp
    isa/zorn/Formats16.cpp
    isa/zorn/GeneralOperations.cpp
    isa/zorn/MemoryOperations.cpp
    isa/zorn/VectorDecodeTasks.cpp
    sys/cpu/cache/CacheCoherency.cpp
    sys/cpu/exc/Actionpoints.cpp
    sys/cpu/exc/ExceptionHandlerFinch.cpp
    sys/cpu/exc/ExceptionHandlerHeron10.cpp
    sys/cpu/exc/ExceptionHandlerTwoLevel.cpp
    sys/cpu/exc/ExceptionHandlerWren10.cpp
    sys/cpu/exc/ExceptionHandlerWren11.cpp
    sys/cpu/ext/ZornV2DspExtension.cpp
    sys/cpu/irq/InterruptHeron10.cpp
    sys/cpu/irq/InterruptPlover.cpp
    sys/cpu/irq/InterruptTwoLevel.cpp
    sys/cpu/irq/InterruptWren10.cpp
    sys/cpu/irq/InterruptWren11.cpp
    sys/cpu/map/MemoryMapRegion.cpp
    sys/cpu/mmu/MemoryManagementUnitHeron.cpp
    sys/cpu/mmu/MemoryProtectionUnit.cpp
    sys/cpu/regs/Status32Wren.cpp
    sys/cpu/timer/ZornInstTimer.cpp
    sys/cpu/timer/ZornMetronTimer.cpp
    sys/cpu/uarch/BranchPredictorTwoLevel.cpp
    sys/cpu/uarch/PipelineTarpon.cpp
    sys/cpu/xy/XyMemoryV2.cpp
    translate/CompilerMemory.cpp
    translate/CompilerMultiply.cpp
    translate/CompilerSystem.cpp
    translate/StateLayoutProbe.cpp
    translate/TranslationContext.cpp)

function(kestro_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A subsystem folder without sources yet contributes nothing.
    return()
  endif()
  add_library(${name} OBJECT ${ARG_SOURCES})
  if(KESTRO_UNITY_SOURCES)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    foreach(source ${ARG_SOURCES})
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src ${source})
      if(relative IN_LIST KESTRO_UNITY_ALONE)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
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
