# zk_host_tool(<name> SOURCES <file>...)
#
# A build-time tool run by custom commands. Sets ZK_<NAME>_COMMAND (what to run) and
# ZK_<NAME>_DEPENDS (what a command running it depends on) in the caller's scope. The host build
# uses the tool's own target (tools/<name>/); the firmware build cross-compiles everything else,
# so it builds the tool with the host's C++ compiler from the same sources first.
function(zk_host_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  string(TOUPPER ${name} upper)
  if(ZK_EFI_BUILD)
    find_program(ZK_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
    set(exe ${CMAKE_BINARY_DIR}/host-tools/${name})
    set(sources)
    foreach(source IN LISTS ARG_SOURCES)
      list(APPEND sources ${CMAKE_SOURCE_DIR}/${source})
    endforeach()
    file(GLOB headers ${CMAKE_SOURCE_DIR}/tools/common/*.h ${CMAKE_SOURCE_DIR}/tools/uni/*.h
         ${CMAKE_SOURCE_DIR}/tools/${name}/*.h ${CMAKE_SOURCE_DIR}/platform/uefi/*.h)
    add_custom_command(
      OUTPUT ${exe}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
      COMMAND ${ZK_HOST_CXX} -std=c++20 -O1 -I${CMAKE_SOURCE_DIR} -o ${exe} ${sources}
      DEPENDS ${sources} ${headers}
      COMMENT "Building the host tool ${name}" VERBATIM)
    set(ZK_${upper}_COMMAND ${exe} PARENT_SCOPE)
    set(ZK_${upper}_DEPENDS ${exe} PARENT_SCOPE)
  else()
    set(ZK_${upper}_COMMAND ${name} PARENT_SCOPE)
    set(ZK_${upper}_DEPENDS ${name} PARENT_SCOPE)
  endif()
endfunction()
