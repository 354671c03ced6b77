#include "Help.h"

#include <cstring>

namespace halvane_tool {

namespace {

struct Entry {
    const char* command;
    const char* text;
};

const Entry kCommands[] = {
    {"status", "usage: halvane status [--json] [-q|--quiet]\n"
               "Shows the action that holds the lock: its id and directory (exit 0), or\n"
               "says that none does (exit 1). A name holding a control character is shown\n"
               "in the shell's $'...' form.\n"
               "  --json      one JSON object: version, held, id, directory, lockDirectory,\n"
               "              customHolder, since (ISO 8601), safeMode\n"
               "  -q, --quiet print nothing; the exit status alone answers\n"},
    {"obtain", "usage: halvane obtain ID [--holder NAME] [--wait SECONDS | --nonblock]\n"
               "Obtains the action lock for ID and prints its directory.\n"
               "  --holder NAME    mark the lock as held for NAME (a holder directory in it)\n"
               "  --wait SECONDS   wait up to SECONDS (fractions allowed) while another action\n"
               "                   holds the lock; 0 (the default) does not wait\n"
               "  --nonblock       do not wait (the default)\n"
               "Exit 75 when another action holds the lock.\n"},
    {"run", "usage: halvane run ID [--holder NAME] [--wait SECONDS | --nonblock]\n"
            "                   [--conflict-exit-code N] [--] COMMAND [ARG...]\n"
            "Obtains the action lock for ID, runs COMMAND with HALVANE_ACTION_DIR set to\n"
            "the lock directory, passes SIGINT, SIGTERM, SIGHUP and SIGQUIT on to it,\n"
            "releases the lock when it ends and exits with its status (128 + N when\n"
            "signal N killed it). Options end at COMMAND; \"--\" may stand before it.\n"
            "  --holder, --wait, --nonblock   as for obtain\n"
            "  --conflict-exit-code N         exit N (0-255) instead of 75 when another\n"
            "                                 action holds the lock\n"
            "Exit 74 when the command succeeded but its lock could not be released;\n"
            "126 or 127 when COMMAND cannot be executed or is not found.\n"},
    {"release", "usage: halvane release ID\n"
                "Removes the lock of action ID (letter case ignored) with everything in it.\n"
                "Exit 1 when no action holds the lock, 65 when another action does.\n"},
    {"force-release", "usage: halvane force-release\n"
                      "Removes whatever action lock exists, with everything in it. Exit 1 when\n"
                      "there is none.\n"},
    {"clear", "usage: halvane clear ID\n"
              "Empties the lock directory of action ID; the action keeps the lock.\n"
              "Exit 1 when no action holds the lock, 65 when another action does.\n"},
    {"convert", "usage: halvane convert\n"
                "Turns the progress record /etc/velmar/share/currentAction.xml into the\n"
                "last-action summary /etc/velmar/share/lastAction.xml and prints the action\n"
                "type. Exit 1 when there is no progress record.\n"},
    {"last", "usage: halvane last [--json]\n"
             "Shows the last action's summary from /etc/velmar/share/lastAction.xml: id,\n"
             "type, stop time and result (0: the action had a type, 1: it had none).\n"
             "  --json   one JSON object: version, id, type, stopTime, result\n"
             "Exit 1 when there is no summary, 65 when the file is not one.\n"},
    {"help", "usage: halvane help [COMMAND]\n"
             "Shows the overview, or the help of COMMAND.\n"},
};

} // namespace

const char* OverallHelp()
{
    return "usage: halvane COMMAND [OPTIONS] [ARGUMENTS]\n"
           "\n"
           "Commands:\n"
           "  status [--json] [-q]   show the action that holds the lock\n"
           "  obtain ID              obtain the action lock for ID; prints its directory\n"
           "  run ID -- COMMAND...   run COMMAND while holding the lock for ID\n"
           "  release ID             remove the lock of action ID\n"
           "  force-release          remove whatever action lock exists\n"
           "  clear ID               empty the lock directory of action ID, keeping the lock\n"
           "  convert                turn the progress record into the last-action summary;\n"
           "                         prints the action type\n"
           "  last [--json]          show the last action's summary\n"
           "  help [COMMAND]         this help, or a command's (also COMMAND --help)\n"
           "obtain and run take --holder NAME, --wait SECONDS and --nonblock; run also\n"
           "--conflict-exit-code N. Options may come in any order before \"--\", which\n"
           "ends them. -h, --help and -V, --version stand before any command.\n"
           "\n"
           "Exit status:\n"
           "  0    done (status: an action holds the lock)\n"
           "  1    there is no current action (convert: no progress record;\n"
           "       last: no summary)\n"
           "  64   bad command line\n"
           "  65   the id is unusable, or the lock is another action's\n"
           "       (last: the file is not a summary)\n"
           "  70   an unexpected result code\n"
           "  74   a file-system step or a write failed\n"
           "  75   another action holds the lock; try again later\n"
           "  run: the command's own status, 128 + N when signal N killed it, 126 or\n"
           "       127 when it cannot be executed or is not found\n"
           "\n"
           "See halvane(1).\n";
}

const char* CommandHelp(const char* command)
{
    for (const Entry& entry : kCommands) {
        if (std::strcmp(entry.command, command) == 0) {
            return entry.text;
        }
    }
    return nullptr;
}

} // namespace halvane_tool
