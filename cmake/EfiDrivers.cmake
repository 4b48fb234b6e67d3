# PE32+ boot-service drivers (subsystem 11) built from the same sources as the host modules.

# CMake gives clang no dependency-file flags for a Windows target on a generic system; without
# them a changed header rebuilds nothing and the link meets stale objects.
set(CMAKE_DEPFILE_FLAGS_C "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")

find_program(ZK_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(ZK_EFI_FLAGS --target=x86_64-unknown-windows -O2 -ffreestanding -nostdinc++ -fno-exceptions -fno-rtti -mno-red-zone -fno-stack-protector
    -mno-stack-arg-probe -fno-builtin -fno-threadsafe-statics -Wall -Wextra -Werror
    -Wglobal-constructors -Wno-unknown-attributes)

function(zk_efi_objects target)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${ZK_EFI_FLAGS})
endfunction()

zk_efi_objects(efi_platform ${ZK_PLATFORM_SOURCES} ${CMAKE_SOURCE_DIR}/platform/lib/HardwareEfi.cpp
               ${CMAKE_SOURCE_DIR}/platform/crt/Crt.cpp)
zk_efi_objects(efi_common ${ZK_COMMON_SOURCES})
zk_efi_objects(efi_recovery ${ZK_RECOVERY_ENTRY} ${ZK_RECOVERY_SOURCES} ${ZK_RECOVERY_GENERATED})
zk_efi_objects(efi_setup ${ZK_SETUP_ENTRY} ${ZK_SETUP_SOURCES} ${ZK_SETUP_GENERATED})

# zk_efi_image(NAME [SUBSYSTEM s] [ENTRY symbol] [DIRECTORY dir] object-libraries...): a boot
# service driver entered at DriverEntryPoint unless told otherwise.
function(zk_efi_image name)
  cmake_parse_arguments(ARG "" "SUBSYSTEM;ENTRY;DIRECTORY" "" ${ARGN})
  if(NOT ARG_SUBSYSTEM)
    set(ARG_SUBSYSTEM efi_boot_service_driver)
  endif()
  if(NOT ARG_ENTRY)
    set(ARG_ENTRY DriverEntryPoint)
  endif()
  if(NOT ARG_DIRECTORY)
    set(ARG_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
  set(objects)
  foreach(lib IN LISTS ARG_UNPARSED_ARGUMENTS)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  set(image ${ARG_DIRECTORY}/${name}.efi)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${ZK_LLD_LINK} /nologo /subsystem:${ARG_SUBSYSTEM} /entry:${ARG_ENTRY} /nodefaultlib
            /machine:x64 /opt:ref /out:${image} ${objects}
    DEPENDS ${ARG_UNPARSED_ARGUMENTS} ${objects}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}.efi" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${image})
endfunction()

zk_efi_image(RecoveryAgentDxe efi_recovery efi_common efi_platform)
zk_efi_image(SetupFormsDxe efi_setup efi_common efi_platform)
