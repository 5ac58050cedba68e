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
int fnaddldapdomain(int argc, char** argv);
int fnremoveldapdomain(int argc, char** argv);
int fnlistldapdomains(int argc, char** argv);
int fnshowbackuplist(int argc, char** argv);
int fnpullbrokerattribs(int argc, char** argv);
int fnpushbrokerattribs(int argc, char** argv);
int fnsetmaxlogfilesize(int argc, char** argv);
int fnsetmaxlogfiles(int argc, char** argv);
int fnsetloglevel(int argc, char** argv);
int fnsetbrokerlog(int argc, char** argv);
int fnrestorebroker(int argc, char** argv);
// Named by no table entry; reached only by a direct call.
int fnshowallcred(int argc, char** argv);
