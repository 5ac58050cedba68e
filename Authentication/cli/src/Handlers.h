// Command handlers of joqat: int handler(argc, argv), argv[1] the command.
#pragma once

typedef int (*JoqHandler)(int argc, char** argv);

int fnshowversion(int argc, char** argv);
int fnauthenticate(int argc, char** argv);
int fnshowcredstore(int argc, char** argv);
int fnsetcredstore(int argc, char** argv);
int fnshowsecuritylevel(int argc, char** argv);
int fnsetsecuritylevel(int argc, char** argv);
int fnshowcred(int argc, char** argv);
int fndeletecred(int argc, char** argv);
int fndeleteexpiredcreds(int argc, char** argv);
int fnrenewcredential(int argc, char** argv);
int fnsetpdr(int argc, char** argv);
int fnshowpdr(int argc, char** argv);
int fncreatepd(int argc, char** argv);
int fnshowpd(int argc, char** argv);
int fnsetpd(int argc, char** argv);
int fndeletepd(int argc, char** argv);
int fnlistpd(int argc, char** argv);
int fnlistpdprincipals(int argc, char** argv);
int fnshowprpl(int argc, char** argv);
int fncreateprpl(int argc, char** argv);
int fndeleteprpl(int argc, char** argv);
int fnupdateprpl(int argc, char** argv);
int fnchangepasswd(int argc, char** argv);
int fnresetpasswd(int argc, char** argv);
int fncreatepkg(int argc, char** argv);
int fnexecpkg(int argc, char** argv);
int fnshowcredinfo(int argc, char** argv);
// Named by no table entry; reached only by a direct call.
int fnshowallcred(int argc, char** argv);
