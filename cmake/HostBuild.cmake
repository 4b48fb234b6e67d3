# Host build: the drivers as loadable modules for the emulator, plus the emulator, tools, tests.

set(ZK_WARNINGS -Wall -Wextra -Werror -Wno-attributes)
# GCC 12 at -O2/-O3 reports out-of-bounds and overlap warnings inside the standard library's own
# inlined copies (known false positives); the debug build keeps them.
if(CMAKE_BUILD_TYPE MATCHES "Release|RelWithDebInfo|MinSizeRel" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZK_WARNINGS -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()

# Driver code stays freestanding in the host build too: no C++ standard headers are reachable,
# no exceptions, no RTTI. Unwind tables stay, so that the emulator can end a boot at
# ResetSystem by unwinding through driver frames.
set(ZK_DRIVER_FLAGS -nostdinc++ -fno-exceptions -fno-rtti -funwind-tables -fno-threadsafe-statics
    -fvisibility=hidden)

if(ZK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

function(zk_driver_code target)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${ZK_WARNINGS} ${ZK_DRIVER_FLAGS})
endfunction()

add_library(zk_platform STATIC ${ZK_PLATFORM_SOURCES} ${CMAKE_SOURCE_DIR}/platform/lib/HardwareHost.cpp)
zk_driver_code(zk_platform)

add_library(zk_common STATIC ${ZK_COMMON_SOURCES})
zk_driver_code(zk_common)
target_link_libraries(zk_common PUBLIC zk_platform)

# Generated sources are produced by tools (built first) and registered by tools/.
add_library(zk_recovery STATIC ${ZK_RECOVERY_SOURCES} ${ZK_RECOVERY_GENERATED})
zk_driver_code(zk_recovery)
target_link_libraries(zk_recovery PUBLIC zk_common zk_platform)

add_library(zk_setup STATIC ${ZK_SETUP_SOURCES} ${ZK_SETUP_GENERATED})
zk_driver_code(zk_setup)
target_link_libraries(zk_setup PUBLIC zk_common zk_platform)

# The drivers as modules: each emulated boot loads a fresh copy, so driver-wide state starts
# from zero exactly as after a reset.
add_library(RecoveryAgentDxe MODULE ${ZK_RECOVERY_ENTRY})
zk_driver_code(RecoveryAgentDxe)
target_link_libraries(RecoveryAgentDxe PRIVATE zk_recovery -Wl,--no-undefined)
set_target_properties(RecoveryAgentDxe PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/drivers)

add_library(SetupFormsDxe MODULE ${ZK_SETUP_ENTRY})
zk_driver_code(SetupFormsDxe)
target_link_libraries(SetupFormsDxe PRIVATE zk_setup -Wl,--no-undefined)
set_target_properties(SetupFormsDxe PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/drivers)

# Driver folders must never include a standard-library header.
add_custom_target(check_freestanding ALL
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-freestanding.sh ${CMAKE_SOURCE_DIR}
  COMMENT "Checking that driver code is freestanding" VERBATIM)
