/*
 * Builds shell command lines for the cluster commands and the perl scripts and starts them in the
 * background. A CmdOperator first generates a full path and, for kvgrp, an argument text; both are
 * kept and reused by dispatch, dispatch_via_cmdexec and log_to_kvrec. A TierOperation only formats
 * its fields into options, which exec_tier_cmd appends to its script's launcher. Background starts
 * report whether the process began, not how it ended; read_cmd_output is the call that hands back
 * a wait status.
 */
#include "CmdOperator.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "ArgValue.h"
#include "PlatformLog.h"
#include "PlatformStr.h"
#include "TAQProcess.h"
#include "TAQShellWord.h"
#include "TAQStrBuffer.h"
#include "VList.h"

const char* const CmdOperator::kvgrp_cmd = "kvgrp";
const char* const CmdOperator::kvrec_cmd = "kvrec";
const char* const CmdOperator::log_msg = "Kestrove Quillon Services invoked the following command: ";

namespace {

const char kPerl[] = "/opt/ZELKkolqh/bin/perl";

// The whole value: a cut home directory would name another program.
std::string homeDir(const char* var, const char* def) {
    // Only an unset variable takes the default; one set to empty text is used as it is.
    const char* v = std::getenv(var);
    return v ? v : def;
}

// The cluster product's command path: $TAQ_HOME/bin/<command>.
std::string clusterCommandPath(const char* command) {
    return homeDir("TAQ_HOME", "/opt/ZELKtaq") + "/bin/" + (command ? command : "");
}

// Adds the separating blank first, so it suits every word but the first of a text.
void word(std::string& out, const char* value) {
    out += ' ';
    TAQAppendShellWord(out, value);
}

// Starts the text in the background: 1 when started, else 0 (a text too
// long to run whole is refused by the process layer).
s32 startBackground(const std::string& cmd, const char* args) {
    return TAQCreateProcess(cmd.c_str(), args, 0, 0, nullptr, nullptr, nullptr) ? 1 : 0;
}

// The perl interpreter and the script under $ZEB_HOME/bin as two words.
std::string perlLauncher(const char* script) {
    std::string words;
    TAQAppendShellWord(words, kPerl);
    word(words, (homeDir("ZEB_HOME", "/opt/ZELKzeb") + "/bin/" + (script ? script : "")).c_str());
    return words;
}

}  // namespace

CmdOperator::CmdOperator(const char* command_, const char* operation_, const char* obj_name_, bool ref_)
    : operation(operation_), command(command_), obj_name(obj_name_), fq_cmd(nullptr), args(nullptr), ref(ref_) {}

CmdOperator::~CmdOperator() {
    // With ref true the texts stay the caller's and must outlive the object, since a later
    // dispatch may call generate, which reads them.
    if (!ref) {
        delete[] operation;
        delete[] command;
        delete[] obj_name;
    }
    delete[] fq_cmd;
    delete[] args;
}

CmdOperator* CmdOperator::create(const char* command, const char* operation, const char* obj_name, bool ref) {
    CmdOperator* p = new CmdOperator(command, operation, obj_name, ref);
    p->generate();
    return p;
}

void CmdOperator::remove(CmdOperator*& p) {
    delete p;
    p = nullptr;
}

void CmdOperator::generate() {
    // Each part is built only when missing, so repeated calls neither leak nor change an earlier
    // result.
    if (!fq_cmd) fq_cmd = zebplat::newText(clusterCommandPath(command).c_str());
    if (args || !command || std::strcmp(command, kvgrp_cmd) != 0) return;

    std::string a;
    switch (operation ? argvalue(operation) : ARG_ERROR) {
    case ARG_ONLINE:
    case ARG_OFFLINE:
        // The operation's own text serves as the option here, while takeover and switch below
        // write fixed options.
        TAQAppendShellWord(a, operation);
        word(a, obj_name);
        a += " -any";
        break;
    case ARG_CLEAR:
        TAQAppendShellWord(a, operation);
        word(a, obj_name);
        break;
    case ARG_TAKEOVER:
        // Takeover is expressed as a forced online: for object rg1 the text is -online -force
        // "rg1" -any.
        a = "-online -force";
        word(a, obj_name);
        a += " -any";
        break;
    case ARG_SWITCH:
        a = "-switch";
        word(a, obj_name);
        a += " -any -localclus";
        break;
    default:
        // args stays null, so a later dispatch enters generate again.
        return;
    }
    args = zebplat::newText(a.c_str());
}

s32 CmdOperator::dispatch() {
    if (!fq_cmd || !args) generate();
    std::string cmd;
    TAQAppendShellWord(cmd, fq_cmd);
    return startBackground(cmd, args);
}

void CmdOperator::get_perl_zeb_cmd(TAQStrBuffer& buf, const char* script) {
    buf << perlLauncher(script).c_str();
}

s32 CmdOperator::dispatch_via_cmdexec(const char* task_id, s32 subtask_id, const char* cluster) {
    if (!fq_cmd || !args) generate();
    std::string cmd = perlLauncher("CmdExec.pl");
    word(cmd, task_id);
    word(cmd, std::to_string(subtask_id).c_str());
    word(cmd, cluster);
    // The whole cluster command line, already in shell words, as one word.
    std::string line;
    // Quoting happens in two layers: the path and arguments are words of the inner line, and
    // word() then wraps that line as one argument. Undoing the outer quotes leaves the inner ones
    // in place for running the line itself.
    TAQAppendShellWord(line, fq_cmd);
    if (args) line += std::string(" ") + args;
    word(cmd, line.c_str());
    return startBackground(cmd, nullptr);
}

s32 CmdOperator::exec_tier_cmd(const char* options) {
    if (!options || !*options) return 0;
    std::string cmd = perlLauncher("execTierCmd.pl");
    // No blank is added because each piece written by to_cmd_opts begins with one.
    cmd += options;
    // The text is already copied into cmd; the caller must not use or release it afterwards.
    delete[] options;
    return startBackground(cmd, nullptr);
}

const char* CmdOperator::sev2str(s32) { return "I"; }

s32 CmdOperator::log_to_kvrec(s32 severity) {
    if (!fq_cmd) generate();
    std::string cmd;
    TAQAppendShellWord(cmd, clusterCommandPath(kvrec_cmd).c_str());
    cmd += " -add";
    // Records the path and arguments as built; this method does not run them.
    std::string text = std::string(log_msg) + (fq_cmd ? fq_cmd : "") + " " + (args ? args : "");
    word(cmd, text.c_str());
    cmd += " -sev";
    word(cmd, sev2str(severity));
    return startBackground(cmd, nullptr);
}

s32 CmdOperator::read_cmd_output(const char* cmd, TAQStrBuffer& output) {
    char* out = nullptr;
    char* err = nullptr;
    s32 code = 1;
    TAQCreatePipedProcess(const_cast<char*>(cmd ? cmd : ""), out, err, code);
    delete[] err;
    // After a successful attach the buffer owns out, so only the other branch may delete it.
    if (out && output.attach(out, 0)) {
        output.trim();
    } else {
        delete[] out;  // a refused text leaves the buffer as it was
    }
    return code;
}

// ---- TierOperation -------------------------------------------------------------

TierOperation::TierOperation()
    : tier_type(nullptr), obj_name(nullptr), obj_type(nullptr), action(nullptr), source_cluster(nullptr),
      options(nullptr), attribute(nullptr), vm_id(nullptr), sg_id(nullptr), task_id(nullptr), subtask_id(0),
      sync(false) {}

namespace {

bool given(const char* s) { return s && *s; }

void option(std::string& out, const char* name, const char* value) {
    // A null or empty value drops the option name too, so no option is left waiting for its value.
    if (!given(value)) return;
    out += ' ';
    out += name;
    word(out, value);
}

// The value of "--options"; false when the option is not written.
bool optionsValue(const TierOperation& t, std::string& v) {
    if (t.options) {
        bool first = true;
        for (VElem* e = t.options->head(); e; e = e->next()) {
            // Elements that are not text are passed over, and first changes only after a text is
            // added, so they leave no stray comma.
            if (e->vtype() != VTYPE_STR || !e->getstr()) continue;
            if (!first) v += ',';
            v += e->getstr();
            first = false;
        }
        // The identifiers follow the list: elements a and b with vm_id 7 and sg_id 9 give
        // a,b,vmid=7,sgid=9.
        if (given(t.vm_id)) v += std::string(",vmid=") + t.vm_id;
        if (given(t.sg_id)) v += std::string(",sgid=") + t.sg_id;
        return true;
    }
    // Without a list the first identifier starts the value, so it takes no comma.
    if (given(t.vm_id)) {
        v = std::string("vmid=") + t.vm_id;
        if (given(t.sg_id)) v += std::string(",sgid=") + t.sg_id;
        return true;
    }
    if (given(t.sg_id)) {
        v = std::string("sgid=") + t.sg_id;
        return true;
    }
    return false;
}

}  // namespace

const char* TierOperation::to_cmd_opts() {
    std::string out;
    option(out, "--tier-type", tier_type);
    option(out, "--object-name", obj_name);
    option(out, "--object-type", obj_type);
    option(out, "--action", action);
    option(out, "--source-cluster", source_cluster);
    std::string opts;
    if (optionsValue(*this, opts)) {
        out += " --options";
        word(out, opts.c_str());
    }
    option(out, "--attribute", attribute);
    option(out, "--task-id", task_id);
    // 0 stands for no subtask and writes nothing.
    if (subtask_id != 0) out += " --subtask-id " + std::to_string(subtask_id);
    if (sync) out += " --sync";
    if (zebplat::debugEnabled(zebplat::DBG_TPC)) out += " --dbg";
    return zebplat::newText(out.c_str());
}
