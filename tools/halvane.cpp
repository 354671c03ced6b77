// halvane: the action lock services for shell scripts on the controller.
// Each subcommand makes one library call and maps its result code to an exit
// status (sysexits conventions where they fit) and a one-line message on
// standard error.
#include <halvane/Halvane.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qo::brx::NarrowString;
using qo::brx::WideString;

// Exit statuses, documented in --help.
constexpr int kExitOk = 0;
constexpr int kExitNone = 1;       // no current action / no progress record
constexpr int kExitUsage = 64;     // EX_USAGE: bad command line
constexpr int kExitDataErr = 65;   // EX_DATAERR: id not a single name, or another action's lock
constexpr int kExitSoftware = 70;  // EX_SOFTWARE: a result the tool does not know
constexpr int kExitIoErr = 74;     // EX_IOERR: a file-system step failed
constexpr int kExitTempFail = 75;  // EX_TEMPFAIL: another action holds the lock; try later

const char kUsage[] =
    "usage: halvane COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  status                    print the current action's id and directory\n"
    "  obtain ID [--holder NAME] obtain the action lock for ID; prints its directory\n"
    "  release ID                remove the lock of action ID\n"
    "  force-release             remove whatever action lock exists\n"
    "  clear ID                  empty the lock directory of action ID, keeping the lock\n"
    "  convert                   turn the progress record into the last-action summary;\n"
    "                            prints the action type\n"
    "  --help, --version\n"
    "\n"
    "Exit status:\n"
    "  0   done (status: an action holds the lock)\n"
    "  1   there is no current action (convert: no progress record)\n"
    "  64  bad command line\n"
    "  65  the id is not a single directory name, or the lock is another action's\n"
    "  70  an unexpected result code\n"
    "  74  a file-system step failed (convert: the summary could not be completed)\n"
    "  75  another action holds the lock; try again later\n";

// What the tool prints and returns for one result code of one command.
struct Outcome {
    int exitStatus;
    const char* message; // null: nothing on standard error
};

Outcome Describe(const char* command, uint32_t result)
{
    switch (result) {
    case HALVANE_S_OK:
        return {kExitOk, nullptr};
    case HALVANE_S_FALSE:
        return {kExitNone, std::strcmp(command, "convert") == 0 ? "there is no progress record"
                                                                 : "no action holds the lock"};
    case HALVANE_E_INVALIDARG:
        return {kExitDataErr, std::strcmp(command, "obtain") == 0 ? "the id must be a single directory name"
                                                                  : "the lock is held by another action"};
    case HALVANE_E_ACTION_LOCK_HELD:
        return {kExitTempFail, "another action holds the lock"};
    case HALVANE_E_ACTION_OPERATION_FAILED:
        return {kExitIoErr, "a file-system step failed"};
    case HALVANE_E_FAIL:
        return {kExitIoErr, "the progress record has no id, or the summary could not be completed"};
    default:
        return {kExitSoftware, "unexpected result"};
    }
}

int Finish(const char* command, uint32_t result)
{
    const Outcome outcome = Describe(command, result);
    if (outcome.message != nullptr) {
        std::fprintf(stderr, "halvane %s: %s (0x%08X)\n", command, outcome.message, static_cast<unsigned>(result));
    }
    return outcome.exitStatus;
}

int UsageError(const char* text)
{
    std::fprintf(stderr, "halvane: %s\n%s", text, kUsage);
    return kExitUsage;
}

void PrintLine(const NarrowString& text)
{
    std::fwrite(text.CStr(), 1, text.Length(), stdout);
    std::fputc('\n', stdout);
}

int Status()
{
    NarrowString id;
    const uint32_t result = GetCurrentActionId(&id);
    if (result != HALVANE_S_OK) {
        return Finish("status", result);
    }
    WideString dir;
    // The lock may go between the two queries; report what the second saw.
    const uint32_t dirResult = GetCurrentActionDir(&dir);
    if (dirResult != HALVANE_S_OK) {
        return Finish("status", dirResult);
    }
    std::printf("id: %s\n", id.CStr());
    std::printf("directory: %s\n", NarrowString(dir).CStr());
    return kExitOk;
}

int Obtain(const std::vector<std::string>& args)
{
    std::string id;
    std::string holder;
    bool haveId = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--holder") {
            if (++i == args.size()) {
                return UsageError("--holder needs a NAME");
            }
            holder = args[i];
        } else if (!haveId) {
            id = args[i];
            haveId = true;
        } else {
            return UsageError("obtain takes one ID");
        }
    }
    if (!haveId) {
        return UsageError("obtain needs an ID");
    }
    const NarrowString idText(id.c_str());
    const NarrowString holderText(holder.c_str());
    WideString dir;
    const uint32_t result = ObtainActionLock(&idText, &holderText, &dir);
    if (result == HALVANE_S_OK) {
        PrintLine(NarrowString(dir));
    }
    return Finish("obtain", result);
}

int WithId(const char* command, const std::vector<std::string>& args, uint32_t (*call)(const NarrowString*))
{
    if (args.size() != 1) {
        return UsageError((std::string(command) + " takes one ID").c_str());
    }
    const NarrowString id(args[0].c_str());
    return Finish(command, call(&id));
}

int Convert()
{
    NarrowString actionType;
    const uint32_t result = ConvertCurrentActionProgress(&actionType);
    if (result == HALVANE_S_OK) {
        PrintLine(actionType);
    }
    return Finish("convert", result);
}

} // namespace

int main(int argc, char** argv)
{
    // Ids and paths are narrow text in the user's locale, as the library expects.
    std::setlocale(LC_ALL, "");
    if (argc < 2) {
        return UsageError("a command is needed");
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("halvane %s\n", HALVANE_VERSION);
        return kExitOk;
    }
    if (command == "status" && args.empty()) {
        return Status();
    }
    if (command == "obtain") {
        return Obtain(args);
    }
    if (command == "release") {
        return WithId("release", args, RemoveActionLock);
    }
    if (command == "clear") {
        return WithId("clear", args, RemoveActionContents);
    }
    if (command == "force-release" && args.empty()) {
        return Finish("force-release", ForceRemoveActionLock());
    }
    if (command == "convert" && args.empty()) {
        return Convert();
    }
    return UsageError(("unknown command or arguments: " + command).c_str());
}
