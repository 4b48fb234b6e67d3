# The setup driver's four form sets and their strings, compiled into constant arrays that both
# builds link into the driver (declared in setup/forms/FormSets.h).
#
# Each language's strings are a file of their own, strings/<tag>.uni, so that translations are
# made one language a file. The package order is fixed below; a language whose file is not there
# yet is left out of the string packages (the build says which), and a file for a tag outside the
# list is refused.
include(${CMAKE_SOURCE_DIR}/tools/unicompile/UniCompile.cmake)
include(${CMAKE_SOURCE_DIR}/tools/vfrcompile/VfrCompile.cmake)

set(ZK_SETUP_LANGUAGE_ORDER en-US da-DA de-DE es-ES fi-FI fr-FR it-IT ja-JA nl-BE no-NO pt-PT sv-SV zh-CN zh-TW
    ru-RU)
set(ZK_SETUP_STRINGS_DIR ${CMAKE_SOURCE_DIR}/setup/forms/strings)
file(GLOB ZK_SETUP_STRING_FILES CONFIGURE_DEPENDS ${ZK_SETUP_STRINGS_DIR}/*.uni)
foreach(file IN LISTS ZK_SETUP_STRING_FILES)
  get_filename_component(tag ${file} NAME_WE)
  if(NOT tag IN_LIST ZK_SETUP_LANGUAGE_ORDER)
    message(FATAL_ERROR "${file}: ${tag} is not one of the setup languages (${ZK_SETUP_LANGUAGE_ORDER})")
  endif()
endforeach()
set(ZK_SETUP_LANGUAGES)
set(ZK_SETUP_STRING_SOURCES)
set(missing)
foreach(tag IN LISTS ZK_SETUP_LANGUAGE_ORDER)
  if(EXISTS ${ZK_SETUP_STRINGS_DIR}/${tag}.uni)
    list(APPEND ZK_SETUP_LANGUAGES ${tag})
    list(APPEND ZK_SETUP_STRING_SOURCES ${ZK_SETUP_STRINGS_DIR}/${tag}.uni)
  else()
    list(APPEND missing ${tag})
  endif()
endforeach()
if(missing)
  message(STATUS "Setup strings not translated yet (left out of the packages): ${missing}")
endif()

zk_uni_compile(ZK_SETUP_GENERATED NAME SetupStrings NAMESPACE zk::setup HEADER
               SOURCES ${ZK_SETUP_STRING_SOURCES} LANGUAGES ${ZK_SETUP_LANGUAGES})
foreach(formset UefiDrivers Advanced Security Main)
  zk_vfr_compile(ZK_SETUP_GENERATED NAME ${formset}Forms NAMESPACE zk::setup
                 SOURCE ${CMAKE_SOURCE_DIR}/setup/forms/${formset}.vfr STRINGS ${ZK_SETUP_STRINGS_DIR}/en-US.uni)
endforeach()
