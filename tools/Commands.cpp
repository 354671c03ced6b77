#include "Commands.h"

#include "ChildCommand.h"
#include "CommandLine.h"
#include "Diagnosis.h"
#include "ExitStatus.h"
#include "Help.h"
#include "Json.h"
#include "LastSummary.h"
#include "Locations.h"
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

WaitRequest ParseWait(const std::string& command, const ParsedLine& line)
{
    WaitRequest request;
    if (line.Has(Option::Wait)) {
        request.seconds = ParseSeconds(command, line.Value(Option::Wait));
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

int WithId(const ParsedLine& line, uint32_t (*call)(const NarrowString*), bool clear)
{
    const std::string command = line.Command().name;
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

int Status(const ParsedLine& line)
{
    const LockFacts facts = ReadLockFacts();
    const int status = facts.held ? kExitOk : kExitNone;
    if (line.Has(Option::Quiet)) {
        return status;
    }
    if (line.Has(Option::Json)) {
        JsonObject json;
        json.Number("version", 1).Boolean("held", facts.held);
        if (facts.held) {
            json.Text("id", facts.id).Text("directory", facts.directory);
        } else {
            json.Null("id").Null("directory");
        }
        json.Text("lockDirectory", LockDirectory()).Boolean("customHolder", facts.customHolder);
        if (facts.haveSince) {
            json.Ascii("since", IsoTime(facts.since));
        } else {
            json.Null("since");
        }
        json.Boolean("safeMode", facts.safeMode);
        const int written = PrintAndFinish("status", json.Line());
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

int Obtain(const ParsedLine& line)
{
    const WaitRequest request = ParseWait("obtain", line);
    const std::string& id = line.Operands()[0];
    const std::string why = CheckId(id, /*creates=*/true);
    if (!why.empty()) {
        return RefuseId("obtain", why);
    }
    const NarrowString idText = ToLibrary(id);
    const NarrowString holder = ToLibrary(line.Value(Option::Holder));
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

int Run(const ParsedLine& line)
{
    WaitRequest request = ParseWait("run", line);
    const int conflictStatus =
        line.Has(Option::ConflictExitCode) ? ParseExitCode("run", line.Value(Option::ConflictExitCode)) : kExitTempFail;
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
    const NarrowString holder = ToLibrary(line.Value(Option::Holder));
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

int Release(const ParsedLine& line) { return WithId(line, RemoveActionLock, /*clear=*/false); }

int Clear(const ParsedLine& line) { return WithId(line, RemoveActionContents, /*clear=*/true); }

int ForceRelease(const ParsedLine&)
{
    const LockFacts before = ReadLockFacts();
    return Removed("force-release", ForceRemoveActionLock(), before, /*clear=*/false);
}

int Convert(const ParsedLine&)
{
    NarrowString actionType;
    const uint32_t result = ConvertCurrentActionProgress(&actionType);
    switch (result) {
    case HALVANE_S_OK:
        return PrintAndFinish("convert", std::string(actionType.CStr(), actionType.Length()) + "\n");
    case HALVANE_S_FALSE:
        Complain("convert", std::string("there is no progress record (") + kProgressRecordPath + ")");
        return kExitNone;
    case HALVANE_E_FAIL:
        Complain("convert", "the progress record has no Id, or the summary " + std::string(kLastActionPath) +
                                " could not be completed");
        return kExitIoErr;
    default:
        return Unexpected("convert", result);
    }
}

int Last(const ParsedLine& line)
{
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
    if (line.Has(Option::Json)) {
        JsonObject json;
        json.Number("version", 1).Text("id", summary.id).Text("type", summary.type).Text("stopTime", summary.stopTime);
        return PrintAndFinish("last", json.Number("result", summary.result).Line());
    }
    return PrintAndFinish("last", "id: " + ShellForm(summary.id) + "\ntype: " + ShellForm(summary.type) +
                                      "\nstop time: " + ShellForm(summary.stopTime) +
                                      "\nresult: " + std::to_string(summary.result) + "\n");
}

int Help(const ParsedLine& line)
{
    if (line.Operands().empty()) {
        return PrintAndFinish("help", OverallHelp());
    }
    const CommandRow* command = FindCommand(line.Operands()[0]);
    if (command == nullptr) {
        throw UsageError("halvane help: unknown command '" + line.Operands()[0] + "'");
    }
    return PrintAndFinish("help", CommandHelp(*command));
}

} // namespace halvane_tool
