# PlatformLang fr-FR: the notice is shown in French
setvar PlatformLang -guid 8BE4DF61-93CA-11D2-AA0D-00E098032B8C -nv -bs -rt =66722D465200
load fs0:\RecoveryAgentDxe.efi
load fs0:\SetupFormsDxe.efi
