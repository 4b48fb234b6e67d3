# zk_uni_compile(<out-var> NAME <symbol> SOURCE <file.uni> [NAMESPACE <ns>] [LANGUAGES <tag>...])
#
# Compiles a UNI string source into <binary-dir>/generated/strings/<symbol>.cpp and appends that
# file to <out-var>. Call it from the top-level directory scope, where the driver libraries that
# compile the output are defined.
#
# The host build runs the unicompile target of tools/unicompile. The firmware build cross-compiles
# everything else, so it builds the tool with the host's C++ compiler first.

if(ZK_EFI_BUILD)
  find_program(ZK_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
  set(ZK_UNICOMPILE ${CMAKE_BINARY_DIR}/host-tools/unicompile)
  add_custom_command(
    OUTPUT ${ZK_UNICOMPILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
    COMMAND ${ZK_HOST_CXX} -std=c++20 -O1 -I${CMAKE_SOURCE_DIR} -o ${ZK_UNICOMPILE}
            ${CMAKE_SOURCE_DIR}/tools/unicompile/UniCompile.cpp
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/unicompile/UniCompile.cpp ${CMAKE_SOURCE_DIR}/tools/common/Ucs2Text.h
    COMMENT "Building the host string compiler" VERBATIM)
  set(ZK_UNICOMPILE_DEPENDS ${ZK_UNICOMPILE})
else()
  set(ZK_UNICOMPILE unicompile)
  set(ZK_UNICOMPILE_DEPENDS unicompile)
endif()

function(zk_uni_compile out)
  cmake_parse_arguments(ARG "" "NAME;SOURCE;NAMESPACE" "LANGUAGES" ${ARGN})
  set(output ${CMAKE_BINARY_DIR}/generated/strings/${ARG_NAME}.cpp)
  set(args --name ${ARG_NAME} -o ${output})
  if(ARG_NAMESPACE)
    list(APPEND args --namespace ${ARG_NAMESPACE})
  endif()
  if(ARG_LANGUAGES)
    list(JOIN ARG_LANGUAGES "," languages)
    list(APPEND args --languages ${languages})
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/strings
    COMMAND ${ZK_UNICOMPILE} ${args} ${ARG_SOURCE}
    DEPENDS ${ZK_UNICOMPILE_DEPENDS} ${ARG_SOURCE}
    COMMENT "Compiling strings ${ARG_NAME}" VERBATIM)
  set(${out} ${${out}} ${output} PARENT_SCOPE)
endfunction()
