# OsRecoveryNeeded set: the pending marker is installed (Fast Boot reads as set)
setvar OsRecoveryNeeded -guid B4D7EC15-4C55-44CF-8F08-7DE5C20E4ED0 -nv -bs -rt =01
load fs0:\RecoveryAgentDxe.efi
load fs0:\SetupFormsDxe.efi
