#include "Commands.h"

#include "ChildCommand.h"
#include "CommandLine.h"
#include "Diagnosis.h"
#include "ExitStatus.h"
#include "Help.h"
#include "LastSummary.h"
#include "LockFacts.h"
#include "LockWait.h"
#include "Output.h"
#include "TextForms.h"

#include <halvane/Halvane.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace halvane_tool {

using qo::brx::NarrowString;
using qo::brx::WideString;

namespace {

constexpr OptionRule kHelpOption = {"help", 'h', false};

std::string Narrow(const WideString& text)
{
    const NarrowString narrow(text);
    return std::string(narrow.CStr(), narrow.Length());
}

NarrowString ToLibrary(const std::string& text)
{
    return NarrowString(text.data(), static_cast<uint32_t>(text.size()));
}

std::string HexCode(uint32_t result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

int Unexpected(const std::string& command, uint32_t result)
{
    Complain(command, "unexpected result " + HexCode(result));
    return kExitSoftware;
}

// "held by 'Install-42' since 2024-03-09 07:05:09 CET (/.trevix-action/Install-42/)"
std::string HolderText(const LockFacts& facts)
{
    std::string text = "held by " + MessageForm(Narrow(facts.id));
    if (facts.haveSince) {
        text += " since " + LocalTime(facts.since);
    }
    return text + " (" + ShellForm(Narrow(facts.directory)) + ")";
}

int ExplainHeld(const std::string& command, double waited, int status)
{
    const LockFacts facts = ReadLockFacts();
    std::string text = facts.held ? "the action lock is " + HolderText(facts) : "another action holds the lock";
    if (waited > 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", waited);
        text += "; gave up after " + std::string(seconds) + " s";
    }
    Complain(command, text);
    return status;
}

int RefuseId(const std::string& command, const std::string& why)
{
    Complain(command, why);
    return kExitDataErr;
}

// The checks the tool makes before the library call (exit 65 when one fails).
std::string CheckId(const std::string& id, bool creates)
{
    std::string why = CheckIdCharacters(id);
    if (why.empty() && creates) {
        why = CheckIdLength(id, LockDirectory());
    }
    return why;
}

WaitRequest ParseWait(const std::string& command, const CommandLine& line)
{
    WaitRequest request;
    if (line.Has("wait") && line.Has("nonblock")) {
        throw UsageError("halvane " + command + ": --wait and --nonblock exclude each other");
    }
    if (line.Has("wait")) {
        request.seconds = ParseSeconds(command, line.Value("wait"));
    }
    request.showProgress = ::isatty(STDERR_FILENO) == 1;
    return request;
}

// Maps an ObtainActionLock failure to its message and exit status.
int ObtainFailed(const std::string& command, uint32_t result, const std::string& id, const WaitRequest& request,
                 int conflictStatus)
{
    switch (result) {
    case HALVANE_E_ACTION_LOCK_HELD:
        return ExplainHeld(command, request.seconds, conflictStatus);
    case HALVANE_E_INVALIDARG:
        Complain(command, "the id must be a single directory name (not empty, no '/', not '.' or '..')");
        return kExitDataErr;
    case HALVANE_E_ACTION_OPERATION_FAILED:
        Complain(command, ExplainObtainFailure(LockDirectory(), id));
        return kExitIoErr;
    default:
        return Unexpected(command, result);
    }
}

// The result of a removal export (release, clear, force-release).
int Removed(const std::string& command, uint32_t result, const LockFacts& before, bool clear)
{
    switch (result) {
    case HALVANE_S_OK:
        return kExitOk;
    case HALVANE_S_FALSE:
        Complain(command, "no action holds the lock");
        return kExitNone;
    case HALVANE_E_INVALIDARG: {
        const LockFacts facts = ReadLockFacts();
        Complain(command, facts.held ? "the action lock is another action's: " + HolderText(facts)
                                     : "the action lock is another action's");
        return kExitDataErr;
    }
    case HALVANE_E_ACTION_OPERATION_FAILED:
        Complain(command, ExplainRemovalFailure(LockDirectory(), Narrow(before.directory), clear));
        return kExitIoErr;
    default:
        return Unexpected(command, result);
    }
}

int WithId(const std::string& command, const Arguments& args, uint32_t (*call)(const NarrowString*), bool clear)
{
    const CommandLine line(command, {kHelpOption}, args);
    if (line.Has("help")) {
        return PrintAndFinish(command, CommandHelp(command.c_str()));
    }
    line.ExpectOperands(1, 1, "an ID is needed");
    const std::string& id = line.Operands()[0];
    const std::string why = CheckId(id, /*creates=*/false);
    if (!why.empty()) {
        return RefuseId(command, why);
    }
    const LockFacts before = ReadLockFacts();
    const NarrowString idText = ToLibrary(id);
    return Removed(command, call(&idText), before, clear);
}

} // namespace

int PrintAndFinish(const std::string& command, const std::string& text)
{
    WriteOut(text);
    const int error = FinishOutput();
    if (error != 0) {
        Complain(command, "cannot write to standard output: " + ErrorText(error));
        return kExitIoErr;
    }
    return kExitOk;
}

int Status(const Arguments& args)
{
    const CommandLine line("status", {kHelpOption, {"json", 0, false}, {"quiet", 'q', false}}, args);
    if (line.Has("help")) {
        return PrintAndFinish("status", CommandHelp("status"));
    }
    line.ExpectOperands(0, 0, "");
    const LockFacts facts = ReadLockFacts();
    const int status = facts.held ? kExitOk : kExitNone;
    if (line.Has("quiet")) {
        return status;
    }
    if (line.Has("json")) {
        std::string json = "{\"version\":1,\"held\":";
        json += facts.held ? "true" : "false";
        json += ",\"id\":" + (facts.held ? JsonString(facts.id) : std::string("null"));
        json += ",\"directory\":" + (facts.held ? JsonString(facts.directory) : std::string("null"));
        json += ",\"lockDirectory\":" + JsonStringFromNarrow(LockDirectory());
        json += ",\"customHolder\":";
        json += facts.customHolder ? "true" : "false";
        json += ",\"since\":" + (facts.haveSince ? "\"" + IsoTime(facts.since) + "\"" : std::string("null"));
        json += ",\"safeMode\":";
        json += facts.safeMode ? "true" : "false";
        json += "}\n";
        const int written = PrintAndFinish("status", json);
        return written != kExitOk ? written : status;
    }
    if (!facts.held) {
        Complain("status", "no action holds the lock");
        return status;
    }
    const int written = PrintAndFinish("status", "id: " + ShellForm(Narrow(facts.id)) +
                                                     "\ndirectory: " + ShellForm(Narrow(facts.directory)) + "\n");
    return written != kExitOk ? written : status;
}

int Obtain(const Arguments& args)
{
    const CommandLine line("obtain", {kHelpOption, {"holder", 0, true}, {"wait", 0, true}, {"nonblock", 0, false}},
                           args);
    if (line.Has("help")) {
        return PrintAndFinish("obtain", CommandHelp("obtain"));
    }
    line.ExpectOperands(1, 1, "an ID is needed");
    const WaitRequest request = ParseWait("obtain", line);
    const std::string& id = line.Operands()[0];
    const std::string why = CheckId(id, /*creates=*/true);
    if (!why.empty()) {
        return RefuseId("obtain", why);
    }
    const NarrowString idText = ToLibrary(id);
    const NarrowString holder = ToLibrary(line.Value("holder"));
    WideString dir;
    const uint32_t result = ObtainWaiting(idText, holder, dir, request);
    if (result != HALVANE_S_OK) {
        return ObtainFailed("obtain", result, id, request, kExitTempFail);
    }
    WriteOut(Narrow(dir) + "\n");
    const int error = FinishOutput();
    if (error != 0) {
        // The caller cannot learn that it holds the lock, and a script takes
        // the failure for "not obtained": give the lock back.
        const bool released = RemoveActionLock(&idText) == HALVANE_S_OK;
        Complain("obtain", "cannot write to standard output: " + ErrorText(error) +
                               (released ? "; the lock was released" : "; the lock could not be released"));
        return kExitIoErr;
    }
    return kExitOk;
}

int Run(const Arguments& args)
{
    const CommandLine line(
        "run",
        {kHelpOption, {"holder", 0, true}, {"wait", 0, true}, {"nonblock", 0, false}, {"conflict-exit-code", 0, true}},
        args, /*operandsEndOptions=*/2);
    if (line.Has("help")) {
        return PrintAndFinish("run", CommandHelp("run"));
    }
    line.ExpectOperands(1, SIZE_MAX, "an ID and a COMMAND are needed");
    line.ExpectOperands(2, SIZE_MAX, "a COMMAND is needed");
    WaitRequest request = ParseWait("run", line);
    const int conflictStatus =
        line.Has("conflict-exit-code") ? ParseExitCode("run", line.Value("conflict-exit-code")) : kExitTempFail;
    const std::string& id = line.Operands()[0];
    const std::string why = CheckId(id, /*creates=*/true);
    if (!why.empty()) {
        return RefuseId("run", why);
    }
    // Blocked from before the lock exists until the child is reaped: a signal
    // in between waits for the child instead of ending the tool with the lock held.
    const ForwardedSignals signals;
    request.waitMask = &signals.OriginalMask();
    const NarrowString idText = ToLibrary(id);
    const NarrowString holder = ToLibrary(line.Value("holder"));
    WideString dir;
    const uint32_t result = ObtainWaiting(idText, holder, dir, request);
    if (result != HALVANE_S_OK) {
        return ObtainFailed("run", result, id, request, conflictStatus);
    }
    const std::vector<std::string> command(line.Operands().begin() + 1, line.Operands().end());
    const ChildOutcome outcome = RunChild(command, "HALVANE_ACTION_DIR", Narrow(dir), signals);
    const uint32_t released = RemoveActionLock(&idText);
    int status = outcome.exitStatus;
    if (!outcome.started) {
        Complain("run", "cannot run " + MessageForm(command[0]) + ": " + ErrorText(outcome.error));
        status = outcome.error == ENOENT                               ? kExitNotFound
                 : outcome.error == EACCES || outcome.error == ENOEXEC ? kExitCannotExecute
                                                                       : kExitOsErr;
    }
    // 1: the command removed the lock itself; E_INVALIDARG: and another action
    // took it since. Neither is the tool's to remove.
    if (released == HALVANE_E_ACTION_OPERATION_FAILED) {
        Complain("run", "the command ended, but its lock stays: " +
                            ExplainRemovalFailure(LockDirectory(), Narrow(dir), /*clear=*/false));
        if (status == kExitOk) {
            status = kExitIoErr;
        }
    } else if (released != HALVANE_S_OK && released != HALVANE_S_FALSE && released != HALVANE_E_INVALIDARG) {
        Complain("run", "the command ended, but releasing its lock gave " + HexCode(released));
        if (status == kExitOk) {
            status = kExitSoftware;
        }
    }
    return status;
}

int Release(const Arguments& args) { return WithId("release", args, RemoveActionLock, /*clear=*/false); }

int Clear(const Arguments& args) { return WithId("clear", args, RemoveActionContents, /*clear=*/true); }

int ForceRelease(const Arguments& args)
{
    const CommandLine line("force-release", {kHelpOption}, args);
    if (line.Has("help")) {
        return PrintAndFinish("force-release", CommandHelp("force-release"));
    }
    line.ExpectOperands(0, 0, "");
    const LockFacts before = ReadLockFacts();
    return Removed("force-release", ForceRemoveActionLock(), before, /*clear=*/false);
}

int Convert(const Arguments& args)
{
    const CommandLine line("convert", {kHelpOption}, args);
    if (line.Has("help")) {
        return PrintAndFinish("convert", CommandHelp("convert"));
    }
    line.ExpectOperands(0, 0, "");
    NarrowString actionType;
    const uint32_t result = ConvertCurrentActionProgress(&actionType);
    switch (result) {
    case HALVANE_S_OK:
        return PrintAndFinish("convert", std::string(actionType.CStr(), actionType.Length()) + "\n");
    case HALVANE_S_FALSE:
        Complain("convert", "there is no progress record (/etc/velmar/share/currentAction.xml)");
        return kExitNone;
    case HALVANE_E_FAIL:
        Complain("convert", "the progress record has no Id, or the summary " + std::string(kLastActionPath) +
                                " could not be completed");
        return kExitIoErr;
    default:
        return Unexpected("convert", result);
    }
}

int Last(const Arguments& args)
{
    const CommandLine line("last", {kHelpOption, {"json", 0, false}}, args);
    if (line.Has("help")) {
        return PrintAndFinish("last", CommandHelp("last"));
    }
    line.ExpectOperands(0, 0, "");
    LastSummary summary;
    int error = 0;
    switch (ReadLastSummary(summary, error)) {
    case SummaryRead::Missing:
        Complain("last", std::string("there is no last-action summary (") + kLastActionPath + ")");
        return kExitNone;
    case SummaryRead::Unreadable:
        Complain("last", std::string("cannot read ") + kLastActionPath + ": " + ErrorText(error));
        return kExitIoErr;
    case SummaryRead::Malformed:
        Complain("last", std::string(kLastActionPath) + " is not a last-action summary");
        return kExitDataErr;
    case SummaryRead::Found:
        break;
    }
    if (line.Has("json")) {
        return PrintAndFinish("last", "{\"version\":1,\"id\":" + JsonStringFromNarrow(summary.id) +
                                          ",\"type\":" + JsonStringFromNarrow(summary.type) +
                                          ",\"stopTime\":" + JsonStringFromNarrow(summary.stopTime) +
                                          ",\"result\":" + std::to_string(std::stoul(summary.result)) + "}\n");
    }
    return PrintAndFinish("last", "id: " + ShellForm(summary.id) + "\ntype: " + ShellForm(summary.type) +
                                      "\nstop time: " + ShellForm(summary.stopTime) + "\nresult: " + summary.result +
                                      "\n");
}

int Help(const Arguments& args)
{
    const CommandLine line("help", {kHelpOption}, args);
    line.ExpectOperands(0, 1, "");
    if (line.Operands().empty() || line.Has("help")) {
        return PrintAndFinish("help", line.Has("help") ? CommandHelp("help") : OverallHelp());
    }
    const char* text = CommandHelp(line.Operands()[0].c_str());
    if (text == nullptr) {
        throw UsageError("halvane help: unknown command '" + line.Operands()[0] + "'");
    }
    return PrintAndFinish("help", text);
}

} // namespace halvane_tool
