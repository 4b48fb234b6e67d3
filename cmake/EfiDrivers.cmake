# PE32+ boot-service drivers (subsystem 11) built from the same sources as the host modules.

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
zk_efi_objects(efi_setup ${ZK_SETUP_ENTRY} ${ZK_SETUP_SOURCES})

function(zk_efi_image name)
  set(objects)
  foreach(lib IN LISTS ARGN)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  set(image ${CMAKE_BINARY_DIR}/${name}.efi)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${ZK_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:DriverEntryPoint /nodefaultlib
            /machine:x64 /opt:ref /out:${image} ${objects}
    DEPENDS ${ARGN} ${objects}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}.efi" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${image})
endfunction()

zk_efi_image(RecoveryAgentDxe efi_recovery efi_common efi_platform)
zk_efi_image(SetupFormsDxe efi_setup efi_common efi_platform)
