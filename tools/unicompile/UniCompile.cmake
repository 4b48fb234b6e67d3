# zk_uni_compile(<out-var> NAME <symbol> SOURCES <file.uni>... [NAMESPACE <ns>] [LANGUAGES <tag>...]
#                [HEADER])
#
# Compiles UNI string sources into <binary-dir>/generated/strings/<symbol>.cpp (and, with
# HEADER, the string numbers into <symbol>.h beside it) and appends the .cpp to <out-var>. Call
# it from the top-level directory scope, where the driver libraries that compile the output are
# defined.
include_guard(GLOBAL)
include(${CMAKE_SOURCE_DIR}/tools/HostTools.cmake)
zk_host_tool(unicompile SOURCES tools/unicompile/UniCompile.cpp tools/uni/UniSource.cpp)

function(zk_uni_compile out)
  cmake_parse_arguments(ARG "HEADER" "NAME;NAMESPACE" "SOURCES;LANGUAGES" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/generated/strings)
  set(output ${dir}/${ARG_NAME}.cpp)
  set(outputs ${output})
  set(args --name ${ARG_NAME} -o ${output})
  if(ARG_HEADER)
    list(APPEND args --header ${dir}/${ARG_NAME}.h)
    list(APPEND outputs ${dir}/${ARG_NAME}.h)
  endif()
  if(ARG_NAMESPACE)
    list(APPEND args --namespace ${ARG_NAMESPACE})
  endif()
  if(ARG_LANGUAGES)
    list(JOIN ARG_LANGUAGES "," languages)
    list(APPEND args --languages ${languages})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${ZK_UNICOMPILE_COMMAND} ${args} ${ARG_SOURCES}
    DEPENDS ${ZK_UNICOMPILE_DEPENDS} ${ARG_SOURCES}
    COMMENT "Compiling strings ${ARG_NAME}" VERBATIM)
  set(${out} ${${out}} ${output} PARENT_SCOPE)
endfunction()
