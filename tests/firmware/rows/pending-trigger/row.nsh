# a boot-failure request pending from the previous boot
setvar OsRecoveryPendingTrigger -guid B4D7EC15-4C55-44CF-8F08-7DE5C20E4ED0 -nv -bs -rt =02
load fs0:\RecoveryAgentDxe.efi
load fs0:\SetupFormsDxe.efi
