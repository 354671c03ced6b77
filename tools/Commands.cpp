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
#include "RequestMutex.h"
#include "SerialisedCall.h"
#include "TextForms.h"
#include "TimeText.h"

#include <halvane/Halvane.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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

std::string GaveUpText(double waited)
{
    if (waited <= 0) {
        return "; did not wait";
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", waited);
    return "; gave up after " + std::string(seconds) + " s";
}

int ExplainHeld(const std::string& command, double waited, int status)
{
    const LockFacts facts = ReadLockFacts();
    std::string text = facts.held ? "the action lock is " + HolderText(facts) : "another action holds the lock";
    Complain(command, text + GaveUpText(waited));
    return status;
}

// The library's failure, explained: the request mutex's lock file first (a
// refused lock file fails every serialised call), else `other`.
std::string Cause(const std::string& other)
{
    const std::string mutex = ExplainRequestMutexRefusal(RequestLockFile());
    return mutex.empty() ? other : mutex;
}

// A serialised call that did not answer: it was abandoned while it waited for
// the request mutex (the deadline or a signal), or could not be made.
int NotAnswered(const std::string& command, const SerialisedOutcome& outcome, double waited, int conflictStatus)
{
    const std::string mutex = "the request mutex " + outcome.mutex.path + " is " + MutexText(outcome.mutex);
    switch (outcome.end) {
    case SerialisedOutcome::End::TimedOut:
        Complain(command, mutex + GaveUpText(waited));
        return conflictStatus;
    case SerialisedOutcome::End::Signalled:
        Complain(command,
                 std::string(::strsignal(outcome.signal)) + " while waiting: " + mutex + "; nothing was changed");
        return kExitSignalBase + outcome.signal;
    default:
        break;
    }
    if (outcome.error != 0) {
        Complain(command, "cannot make the library call in a child process: " + ErrorText(outcome.error));
    } else {
        Complain(command,
                 "the library call's process ended without an answer" +
                     (outcome.signal != 0 ? std::string(" (") + ::strsignal(outcome.signal) + ")" : std::string()));
    }
    return kExitOsErr;
}

// One serialised export without a bound; a signal while it waits for the
// request mutex ends it.
SerialisedOutcome CallUnbounded(uint32_t (*call)(const NarrowString*), const std::string& id)
{
    return CallSerialised(
        [&](std::string&) {
            const NarrowString idText = ToLibrary(id);
            return call(&idText);
        },
        kNoDeadline);
}

int RefuseId(const std::string& command, const std::string& why)
{
    Complain(command, why);
    return kExitDataErr;
}

// The checks the tool makes before the library call (exit 65 when one fails).
std::string CheckId(const std::string& id, bool creates)
{
    if (!id.empty() && id[0] == '.') {
        // The lookup lists visible names only: a lock of this name could be
        // made but never found, and the next caller would obtain another.
        return "the id " + MessageForm(id) + " begins with '.': a hidden name cannot name the lock";
    }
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
        Complain(command, "the id must be a single visible directory name (not empty, no '/', not beginning with '.')");
        return kExitDataErr;
    case HALVANE_E_ACTION_OPERATION_FAILED:
        Complain(command, Cause(ExplainObtainFailure(LockDirectory(), id)));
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
        Complain(command, Cause(before.held ? ExplainRemovalFailure(LockDirectory(), Narrow(before.directory), clear)
                                            : "the lock directory " + LockDirectory() + " could not be read"));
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
    const SerialisedOutcome outcome = CallUnbounded(call, id);
    if (outcome.end != SerialisedOutcome::End::Done) {
        return NotAnswered(command, outcome, 0, kExitTempFail);
    }
    return Removed(command, outcome.result, before, clear);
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

// The request mutex in status --json: {"held":false}, or its holder.
JsonObject MutexJson(const MutexFacts& mutex)
{
    JsonObject json;
    json.Text("lockFile", mutex.path).Boolean("held", mutex.held);
    if (!mutex.held) {
        return json;
    }
    // "holder": a process that shares the holding descriptor; "taker": the
    // process that took the lock, all an unprivileged user can see.
    json.Ascii("seenAs", mutex.holderFound ? (mutex.holderIsTaker ? "taker" : "holder") : "ended");
    json.Number("pid", static_cast<unsigned long>(mutex.holder.pid));
    if (mutex.holderFound) {
        json.Text("command", mutex.holder.command).Text("user", mutex.holder.user);
    }
    if (mutex.holder.haveStart) {
        json.Ascii("processStarted", IsoTime(mutex.holder.started));
    }
    return json;
}

int Status(const ParsedLine& line)
{
    const LockFacts facts = ReadLockFacts();
    const int status = facts.held ? kExitOk : kExitNone;
    if (line.Has(Option::Quiet)) {
        return status;
    }
    const MutexFacts mutex = ReadMutexFacts();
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
        json.Boolean("beforeBoot", facts.beforeBoot);
        json.Boolean("safeMode", facts.safeMode);
        json.Object("requestMutex", MutexJson(mutex));
        const int written = PrintAndFinish("status", json.Line());
        return written != kExitOk ? written : status;
    }
    std::string text;
    if (facts.held) {
        text = "id: " + ShellForm(Narrow(facts.id)) + "\ndirectory: " + ShellForm(Narrow(facts.directory)) + "\n";
        if (facts.beforeBoot) {
            text += "obtained before the last restart: the action did not finish\n";
        }
    }
    // Without a lock and with the mutex free, standard output stays empty,
    // as scripts that test for a lock by its output expect.
    if (facts.held || mutex.held) {
        text += "request mutex: " + MutexText(mutex) + "\n";
    }
    const int written = PrintAndFinish("status", text);
    if (!facts.held) {
        Complain("status", "no action holds the lock");
    }
    return written != kExitOk ? written : status;
}

// Gives back a lock obtained by a call that a signal came during: the tool
// was asked to stop before it could report the lock.
int GiveBackAfterSignal(const std::string& command, const std::string& id, int signal)
{
    const NarrowString idText = ToLibrary(id);
    const bool released = RemoveActionLock(&idText) == HALVANE_S_OK;
    Complain(command, std::string(::strsignal(signal)) + " came while the lock was being obtained; " +
                          (released ? "it was released again" : "it could not be released again"));
    return kExitSignalBase + signal;
}

int Obtain(const ParsedLine& line)
{
    const WaitRequest request = ParseWait("obtain", line);
    const std::string& id = line.Operands()[0];
    const std::string why = CheckId(id, /*creates=*/true);
    if (!why.empty()) {
        return RefuseId("obtain", why);
    }
    const SerialisedOutcome outcome = ObtainWaiting(id, line.Value(Option::Holder), request);
    if (outcome.end != SerialisedOutcome::End::Done) {
        return NotAnswered("obtain", outcome, request.seconds, kExitTempFail);
    }
    if (outcome.result != HALVANE_S_OK) {
        return ObtainFailed("obtain", outcome.result, id, request, kExitTempFail);
    }
    if (outcome.signal != 0) {
        return GiveBackAfterSignal("obtain", id, outcome.signal);
    }
    WriteOut(outcome.text + "\n");
    const int error = FinishOutput();
    if (error != 0) {
        // The caller cannot learn that it holds the lock, and a script takes
        // the failure for "not obtained": give the lock back.
        const NarrowString idText = ToLibrary(id);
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
    // in between waits for the child instead of ending the tool with the lock
    // held. While the tool waits for the action lock it sleeps under the
    // original mask (a signal ends it as usual); a signal while the library
    // call waits for the request mutex abandons that call.
    const ForwardedSignals signals;
    request.waitMask = &signals.OriginalMask();
    const SerialisedOutcome outcome = ObtainWaiting(id, line.Value(Option::Holder), request);
    if (outcome.end != SerialisedOutcome::End::Done) {
        return NotAnswered("run", outcome, request.seconds, conflictStatus);
    }
    if (outcome.result != HALVANE_S_OK) {
        return ObtainFailed("run", outcome.result, id, request, conflictStatus);
    }
    if (outcome.signal != 0) {
        return GiveBackAfterSignal("run", id, outcome.signal);
    }
    const std::string dir = outcome.text;
    const NarrowString idText = ToLibrary(id);
    const std::vector<std::string> command(line.Operands().begin() + 1, line.Operands().end());
    const ChildOutcome child = RunChild(command, "HALVANE_ACTION_DIR", dir, signals);
    // Not bounded: the command has run, and its lock must go.
    const uint32_t released = RemoveActionLock(&idText);
    int status = child.exitStatus;
    if (!child.started) {
        Complain("run", "cannot run " + MessageForm(command[0]) + ": " + ErrorText(child.error));
        status = child.error == ENOENT                             ? kExitNotFound
                 : child.error == EACCES || child.error == ENOEXEC ? kExitCannotExecute
                                                                   : kExitOsErr;
    }
    // 1: the command removed the lock itself; E_INVALIDARG: and another action
    // took it since. Neither is the tool's to remove.
    if (released == HALVANE_E_ACTION_OPERATION_FAILED) {
        Complain("run", "the command ended, but its lock stays: " +
                            Cause(ExplainRemovalFailure(LockDirectory(), dir, /*clear=*/false)));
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
    const SerialisedOutcome outcome = CallSerialised([](std::string&) { return ForceRemoveActionLock(); }, kNoDeadline);
    if (outcome.end != SerialisedOutcome::End::Done) {
        return NotAnswered("force-release", outcome, 0, kExitTempFail);
    }
    return Removed("force-release", outcome.result, before, /*clear=*/false);
}

int Convert(const ParsedLine&)
{
    const std::string record = ReadProgressRecord();
    const SerialisedOutcome outcome = CallSerialised(
        [](std::string& text) {
            NarrowString actionType;
            const uint32_t result = ConvertCurrentActionProgress(&actionType);
            text.assign(actionType.CStr(), actionType.Length());
            return result;
        },
        kNoDeadline);
    if (outcome.end != SerialisedOutcome::End::Done) {
        return NotAnswered("convert", outcome, 0, kExitTempFail);
    }
    switch (outcome.result) {
    case HALVANE_S_OK:
        return PrintAndFinish("convert", outcome.text + "\n");
    case HALVANE_S_FALSE:
        Complain("convert", std::string("there is no progress record (") + kProgressRecordPath + ")");
        return kExitNone;
    case HALVANE_E_FAIL:
        Complain("convert", Cause(ExplainConversionFailure(record)));
        return kExitIoErr;
    default:
        return Unexpected("convert", outcome.result);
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
