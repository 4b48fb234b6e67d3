# The recovery driver's three string sets, compiled into constant package arrays that both
# builds link into the driver (declared in recovery/ui/StringSets.h).
include(${CMAKE_SOURCE_DIR}/tools/unicompile/UniCompile.cmake)

set(ZK_RECOVERY_LANGUAGES en-US da-DA de-DE es-ES fi-FI fr-FR it-IT ja-JA nl-BE no-NO pt-PT sv-SV zh-CN zh-TW ru-RU)
foreach(set RecoveryUiStrings ButtonCaptionStrings SecureBootPromptStrings)
  zk_uni_compile(ZK_RECOVERY_GENERATED NAME ${set} NAMESPACE zk::recovery
                 SOURCES ${CMAKE_SOURCE_DIR}/recovery/ui/strings/${set}.uni LANGUAGES ${ZK_RECOVERY_LANGUAGES})
endforeach()
