#include "Help.h"

#include <algorithm>

namespace halvane_tool {

namespace {

constexpr size_t kWidth = 80;

// Words of `text` filled into lines of at most kWidth columns, each after
// `indent` spaces, the first one after what `out` already holds on its line.
void AppendFilled(std::string& out, const std::string& text, size_t indent)
{
    size_t column = out.size() - (out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    size_t at = 0;
    bool lineStart = true;
    while (at < text.size()) {
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty()) {
            continue;
        }
        if (!lineStart && column + 1 + word.size() > kWidth) {
            out += '\n' + std::string(indent, ' ');
            column = indent;
            lineStart = true;
        }
        if (!lineStart) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineStart = false;
    }
    out += '\n';
}

// "-q|--quiet" in the synopsis (separator "|"), "-q, --quiet" in the option
// list (", "); "--holder NAME" in both.
std::string Form(const OptionRow& row, const char* separator)
{
    std::string form = row.shortName != 0 ? std::string("-") + row.shortName + separator : std::string();
    form += std::string("--") + row.longName;
    if (row.valueName != nullptr) {
        form += std::string(" ") + row.valueName;
    }
    return form;
}

std::string SynopsisForm(const OptionRow& row) { return Form(row, "|"); }

std::string ListForm(const OptionRow& row) { return Form(row, ", "); }

bool Offers(const CommandRow& command, Option option)
{
    return std::find(command.options.begin(), command.options.end(), option) != command.options.end();
}

// The option that `option` excludes on this command line, or `option` itself.
Option PartnerOf(const CommandRow& command, Option option, bool& isFirst)
{
    for (const Exclusion& exclusion : Exclusions()) {
        if (exclusion.first == option && Offers(command, exclusion.second)) {
            isFirst = true;
            return exclusion.second;
        }
        if (exclusion.second == option && Offers(command, exclusion.first)) {
            isFirst = false;
            return exclusion.first;
        }
    }
    return option;
}

// The synopsis as its pieces: "ID", "[--holder NAME]", "[--]", ...
std::vector<std::string> SynopsisPieces(const CommandRow& command)
{
    std::vector<std::string> pieces;
    for (const OperandRow& operand : command.operands) {
        if (operand.kind == OperandKind::Required) {
            pieces.push_back(operand.name);
        } else if (operand.kind == OperandKind::Optional) {
            pieces.push_back(std::string("[") + operand.name + "]");
        }
    }
    for (const Option option : command.options) {
        bool isFirst = false;
        const Option partner = PartnerOf(command, option, isFirst);
        if (partner == option) {
            pieces.push_back("[" + SynopsisForm(RowOf(option)) + "]");
        } else if (isFirst) {
            pieces.push_back("[" + SynopsisForm(RowOf(option)) + " | " + SynopsisForm(RowOf(partner)) + "]");
        }
    }
    for (const OperandRow& operand : command.operands) {
        if (operand.kind == OperandKind::Command) {
            pieces.push_back("[--]");
            pieces.push_back(std::string(operand.name) + " [ARG...]");
        }
    }
    return pieces;
}

// The usage line, continued under the first piece when it is too long.
std::string UsageLine(const std::string& lead, const std::vector<std::string>& pieces)
{
    std::string out = lead;
    size_t column = lead.size();
    for (const std::string& piece : pieces) {
        if (column + 1 + piece.size() > kWidth && column > lead.size()) {
            out += '\n' + std::string(lead.size() + 1, ' ');
            column = lead.size() + 1;
            out += piece;
        } else {
            out += ' ' + piece;
            ++column;
        }
        column += piece.size();
    }
    return out + '\n';
}

// "obtain ID", "run ID COMMAND...": the overview's first column.
std::string OverviewForm(const CommandRow& command)
{
    std::string form = command.name;
    for (const OperandRow& operand : command.operands) {
        form += ' ';
        form += operand.kind == OperandKind::Optional  ? std::string("[") + operand.name + "]"
                : operand.kind == OperandKind::Command ? std::string(operand.name) + "..."
                                                       : std::string(operand.name);
    }
    return form;
}

} // namespace

std::string OverallHelp()
{
    std::string out = "usage: halvane COMMAND [OPTIONS] [ARGUMENTS]\n";
    std::vector<std::string> global;
    for (const Option option : GlobalOptions()) {
        global.push_back((global.empty() ? "" : "| ") + SynopsisForm(RowOf(option)));
    }
    out += UsageLine("       halvane", global);
    out += "\nCommands:\n";
    size_t column = 0;
    for (const CommandRow& command : AllCommands()) {
        column = std::max(column, OverviewForm(command).size());
    }
    for (const CommandRow& command : AllCommands()) {
        const std::string form = OverviewForm(command);
        out += "  " + form + std::string(column - form.size() + 2, ' ');
        AppendFilled(out, command.summary, column + 4);
    }
    out += "\n";
    AppendFilled(out,
                 "Each command's options are in its help (halvane help COMMAND). Options may come in any order "
                 "before \"--\", which ends them.",
                 0);
    out += "\n"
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
    return out;
}

std::string CommandHelp(const CommandRow& command)
{
    std::string out = UsageLine(std::string("usage: halvane ") + command.name, SynopsisPieces(command));
    AppendFilled(out, command.description, 0);
    std::vector<Option> listed = command.options;
    listed.push_back(Option::Help);
    size_t column = 0;
    for (const Option option : listed) {
        column = std::max(column, ListForm(RowOf(option)).size());
    }
    for (const Option option : listed) {
        const std::string form = ListForm(RowOf(option));
        out += "  " + form + std::string(column - form.size() + 2, ' ');
        AppendFilled(out, RowOf(option).help, column + 4);
    }
    if (!command.notes.empty()) {
        AppendFilled(out, command.notes, 0);
    }
    return out;
}

} // namespace halvane_tool
