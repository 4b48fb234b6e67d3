# zk_vfr_compile(<out-var> NAME <symbol> SOURCE <file.vfr> STRINGS <file.uni>... [NAMESPACE <ns>])
#
# Compiles a VFR form set into <binary-dir>/generated/forms/<symbol>.cpp and appends that file to
# <out-var>. STRING_TOKEN names resolve against the given string sources (reference language
# first). Call it from the top-level directory scope.
include_guard(GLOBAL)
include(${CMAKE_SOURCE_DIR}/tools/HostTools.cmake)
zk_host_tool(vfrcompile SOURCES tools/vfrcompile/VfrCompile.cpp tools/vfrcompile/VfrCompiler.cpp
             tools/vfrcompile/VfrLexer.cpp tools/uni/UniSource.cpp)

function(zk_vfr_compile out)
  cmake_parse_arguments(ARG "" "NAME;SOURCE;NAMESPACE" "STRINGS" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/generated/forms)
  set(output ${dir}/${ARG_NAME}.cpp)
  set(args --name ${ARG_NAME} -o ${output})
  if(ARG_NAMESPACE)
    list(APPEND args --namespace ${ARG_NAMESPACE})
  endif()
  foreach(strings IN LISTS ARG_STRINGS)
    list(APPEND args --strings ${strings})
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${ZK_VFRCOMPILE_COMMAND} ${args} ${ARG_SOURCE}
    DEPENDS ${ZK_VFRCOMPILE_DEPENDS} ${ARG_SOURCE} ${ARG_STRINGS}
    COMMENT "Compiling forms ${ARG_NAME}" VERBATIM)
  set(${out} ${${out}} ${output} PARENT_SCOPE)
endfunction()
