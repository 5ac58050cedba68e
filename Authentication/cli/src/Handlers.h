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
int fnsetuptrust(int argc, char** argv);
int fnremovetrust(int argc, char** argv);
int fnimportrootcred(int argc, char** argv);
int fnexportrootcred(int argc, char** argv);
// Named by no table entry; reached only by a direct call.
int fnshowallcred(int argc, char** argv);
int fnaddtrust(int argc, char** argv);
