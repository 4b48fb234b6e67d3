# Source lists of driver code, shared by the host and the firmware build. Folders are globbed so
# that a new file in a subsystem folder needs no edit here.

function(zk_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

zk_glob_sources(ZK_PLATFORM_SOURCES platform/lib)
list(FILTER ZK_PLATFORM_SOURCES EXCLUDE REGEX "/Hardware(Efi|Host)\\.cpp$")
zk_glob_sources(ZK_COMMON_SOURCES common)
zk_glob_sources(ZK_RECOVERY_SOURCES recovery)
zk_glob_sources(ZK_SETUP_SOURCES setup)

# Each driver's entry point lives in its entry file; everything else is a library that host
# tests may link directly for the pure format logic.
set(ZK_RECOVERY_ENTRY ${CMAKE_SOURCE_DIR}/recovery/core/RecoveryAgentEntry.cpp)
set(ZK_SETUP_ENTRY ${CMAKE_SOURCE_DIR}/setup/entry/SetupFormsEntry.cpp)
list(REMOVE_ITEM ZK_RECOVERY_SOURCES ${ZK_RECOVERY_ENTRY})
list(REMOVE_ITEM ZK_SETUP_SOURCES ${ZK_SETUP_ENTRY})

# Generated sources (string packages and the like) are added by the folders that own them
# through these hooks, so that both builds compile them.
set(ZK_RECOVERY_GENERATED "" CACHE INTERNAL "")
set(ZK_SETUP_GENERATED "" CACHE INTERNAL "")
include(${CMAKE_SOURCE_DIR}/recovery/ui/strings/StringSets.cmake)
include(${CMAKE_SOURCE_DIR}/setup/forms/Forms.cmake)
