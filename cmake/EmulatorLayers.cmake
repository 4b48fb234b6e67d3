# The emulator's layers. Each target is an OBJECT library over one or more folders of emulator/
# and belongs to one layer; it may depend only on targets of its own layer or below:
#
#   core      the Machine interface, trace, virtual clock, text/status/GUID/hash helpers,
#             scenario settings readers
#   firmware  boot and runtime services (the EFIAPI tables and the objects behind them)
#   services  machine services: platform, storage, HII, regex, dialog, vendor stand-ins, ...
#   scenario  scenario files, the builder and the runner; the test fixtures
#   cli       the zkemu command
#
# A dependency on a higher layer fails at configure time; an #include of a folder the target does
# not depend on fails the build (scripts/check-layers.sh, run before any emulator code compiles).
#
# OBJECT libraries keep static registration (ZKEMU_REGISTER_SERVICE, ZKEMU_REGISTER_COMMAND)
# working without a central list: zkemu_emulator carries the objects of every target, so each
# registrar is linked into the command and every test executable.

set(ZKEMU_LAYERS core firmware services scenario cli)
set(ZKEMU_MAP_FILE ${CMAKE_BINARY_DIR}/emulator-layers.txt)

add_library(zkemu_emulator INTERFACE)
add_custom_target(check_layers ALL
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-layers.sh ${ZKEMU_MAP_FILE} ${CMAKE_SOURCE_DIR}
  COMMENT "Checking that emulator code includes only the layers below it" VERBATIM)

# zkemu_target(NAME LAYER layer FOLDERS folder... [HEADERS_ONLY] [DEPENDS target...] [LIBS library...])
#   FOLDERS  folders of emulator/ whose .cpp files the target compiles (a folder of headers only
#            gives an INTERFACE target, as does HEADERS_ONLY for a folder whose .cpp files are
#            driver modules built on their own)
#   DEPENDS  emulator targets whose headers it includes
#   LIBS     outside libraries (yaml-cpp, driver libraries...)
function(zkemu_target name)
  cmake_parse_arguments(ARG "HEADERS_ONLY" "LAYER" "FOLDERS;DEPENDS;LIBS" ${ARGN})
  list(FIND ZKEMU_LAYERS "${ARG_LAYER}" rank)
  if(rank LESS 0)
    message(FATAL_ERROR "${name}: unknown layer '${ARG_LAYER}' (one of ${ZKEMU_LAYERS})")
  endif()
  foreach(dep IN LISTS ARG_DEPENDS)
    get_property(depRank GLOBAL PROPERTY ZKEMU_RANK_${dep})
    if("${depRank}" STREQUAL "")
      message(FATAL_ERROR "${name}: depends on ${dep}, which is not an emulator target declared before it")
    endif()
    if(depRank GREATER rank)
      list(GET ZKEMU_LAYERS ${depRank} depLayer)
      message(FATAL_ERROR "${name} (layer ${ARG_LAYER}) may not depend on ${dep} (layer ${depLayer}, above it)")
    endif()
  endforeach()

  set(sources)
  foreach(folder IN LISTS ARG_FOLDERS)
    if(ARG_HEADERS_ONLY)
      break()
    endif()
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/emulator/${folder}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/emulator/cli/main\\.cpp$")

  if(sources)
    add_library(${name} OBJECT ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${ZK_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} ${ARG_LIBS})
    add_dependencies(${name} check_layers)
    target_link_libraries(zkemu_emulator INTERFACE ${name} $<TARGET_OBJECTS:${name}>)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS} ${ARG_LIBS})
    target_link_libraries(zkemu_emulator INTERFACE ${name})
  endif()

  # What the include check needs: the folders of this target and of everything below it.
  set(allowed ${ARG_FOLDERS})
  foreach(dep IN LISTS ARG_DEPENDS)
    get_property(depAllowed GLOBAL PROPERTY ZKEMU_ALLOWED_${dep})
    list(APPEND allowed ${depAllowed})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY ZKEMU_RANK_${name} ${rank})
  set_property(GLOBAL PROPERTY ZKEMU_ALLOWED_${name} ${allowed})
  list(JOIN allowed " " allowedText)
  foreach(folder IN LISTS ARG_FOLDERS)
    set_property(GLOBAL APPEND_STRING PROPERTY ZKEMU_MAP "${folder}\t${name}\t${ARG_LAYER}\t${allowedText}\n")
  endforeach()
endfunction()

# Writes the folder -> allowed folders map the include check reads; call after the last target.
function(zkemu_write_layer_map)
  get_property(map GLOBAL PROPERTY ZKEMU_MAP)
  file(CONFIGURE OUTPUT ${ZKEMU_MAP_FILE} CONTENT "${map}")
endfunction()
