// The tool's parts that need no lock: the command line parsed by the table,
// the help generated from it, the seconds and exit codes, and the JSON
// writer's escaping. The commands themselves are check-cli's.
#include "CommandLine.h"
#include "CommandTable.h"
#include "Help.h"
#include "Json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <sstream>

namespace halvane_tool {
namespace {

// Feeds tables of inputs to the command-line parser, the help generator, the number parsers and
// the JSON writer, and compares the exact text or value that comes back. Command rows come from
// the tool's own table by name, and a refused line arrives as a UsageError whose text the parser
// tests compare whole. Word lists are flattened to one string, so that a mismatch prints readably.
// The tests can run in any order: the one piece of process state they change, the character
// locale, is put back by the test that changes it.
const CommandRow& Command(const char* name)
{
    const CommandRow* command = FindCommand(name);
    EXPECT_NE(command, nullptr) << name;
    return *command;
}

// The usage error's text, or "" when the line parses.
std::string ParseError(const char* name, const std::vector<std::string>& args)
{
    try {
        // The constructor does both the parsing and the checks, so building the object is the
        // whole test and line is not used further.
        const ParsedLine line(Command(name), args);
        return "";
    } catch (const UsageError& error) {
        return error.what();
    }
}

// The brackets keep word borders visible: {"a b"} gives "<a b>" but {"a", "b"} gives "<a><b>", and
// an empty word shows as "<>" instead of vanishing.
std::string Joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) {
        text += "<" + word + ">";
    }
    return text;
}

TEST(CommandLine, AcceptedSpellings)
{
    struct Case {
        const char* command;
        std::vector<std::string> args;
        std::vector<std::string> operands;
        std::string holder; // "-" when --holder is not given
        bool nonblock;
    };
    // A "--" is dropped once before the ID and once before COMMAND: {"--", "-R", "--", "sh"}
    // leaves "-R" and "sh". In {"R", "--", "--", "x"} the second one is already COMMAND and stays.
    // The word after --holder is its value whatever it looks like, which is why the "--nonblock"
    // following it leaves nonblock false.
    const Case cases[] = {
        {"obtain", {"X"}, {"X"}, "-", false},
        {"obtain", {"--holder", "H", "X"}, {"X"}, "H", false},
        {"obtain", {"X", "--holder=H"}, {"X"}, "H", false},
        {"obtain", {"--holder=", "X"}, {"X"}, "", false},
        {"obtain", {"--nonblock", "X", "--holder", "a=b"}, {"X"}, "a=b", true},
        // A value may begin with a dash; the last of two wins.
        {"obtain", {"X", "--holder", "--nonblock", "--holder", "-h"}, {"X"}, "-h", false},
        {"obtain", {"--", "-dash"}, {"-dash"}, "-", false},
        {"obtain", {"-"}, {"-"}, "-", false},
        // COMMAND and everything after it belong to the command.
        {"run", {"R", "sh", "-c", "--wait", "9"}, {"R", "sh", "-c", "--wait", "9"}, "-", false},
        {"run", {"R", "--nonblock", "--", "sh", "--holder"}, {"R", "sh", "--holder"}, "-", true},
        {"run", {"--", "-R", "--", "sh"}, {"-R", "sh"}, "-", false},
        {"run", {"--holder", "H", "R", "--", "--"}, {"R", "--"}, "H", false},
        {"run", {"R", "--", "--", "x"}, {"R", "--", "x"}, "-", false},
        {"help", {"run"}, {"run"}, "-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + Joined(c.args));
        const ParsedLine line(Command(c.command), c.args);
        EXPECT_EQ(Joined(line.Operands()), Joined(c.operands));
        // Has is asked first to tell an empty value from none: "--holder=" yields "", a line
        // without the option yields "-".
        EXPECT_EQ(line.Has(Option::Holder) ? line.Value(Option::Holder) : "-", c.holder);
        EXPECT_EQ(line.Has(Option::Nonblock), c.nonblock);
    }
}

TEST(CommandLine, HelpSkipsTheOperandChecks)
{
    // Without the help option each of these lines would be refused: no ID, one operand too many,
    // or --wait together with --nonblock. The first element spells out its type so that the list's
    // type can be deduced; the bare braces after it convert to that type.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"a", "b", "--help"}, {"--wait", "1", "--nonblock", "-h"}}) {
        const ParsedLine line(Command("obtain"), args);
        EXPECT_TRUE(line.Has(Option::Help)) << Joined(args);
    }
}

TEST(CommandLine, UsageErrorsSayWhy)
{
    struct Case {
        const char* command;
        std::vector<std::string> args;
        const char* message;
    };
    // Short options are not bundled, so "-qh" is reported as one unknown word even though -q and
    // -h both exist. An unknown long option is quoted with its "=yes", a known one without it. For
    // run, a lone "--" after the ID does not count as COMMAND.
    const Case cases[] = {
        {"status", {"-x"}, "halvane status: unknown option '-x'"},
        {"status", {"--xml"}, "halvane status: unknown option '--xml'"},
        {"status", {"-qq"}, "halvane status: unknown option '-qq'"},
        {"status", {"-qh"}, "halvane status: unknown option '-qh'"},
        {"status", {"--js"}, "halvane status: unknown option '--js'"}, // no abbreviations
        {"status", {"---json"}, "halvane status: unknown option '---json'"},
        {"status", {"--holder", "H"}, "halvane status: unknown option '--holder'"}, // another command's
        {"status", {"extra"}, "halvane status: unexpected argument 'extra'"},
        {"status", {"--json=1"}, "halvane status: option '--json' takes no value"},
        {"obtain", {}, "halvane obtain: an ID is needed"},
        {"obtain", {"a", "b"}, "halvane obtain: unexpected argument 'b'"},
        {"obtain", {"a", "--holder"}, "halvane obtain: option '--holder' needs a value"},
        {"obtain", {"a", "--wait"}, "halvane obtain: option '--wait' needs a value"},
        {"obtain", {"a", "--non"}, "halvane obtain: unknown option '--non'"},
        {"obtain", {"a", "--nonb=yes"}, "halvane obtain: unknown option '--nonb=yes'"},
        {"obtain", {"a", "--nonblock=yes"}, "halvane obtain: option '--nonblock' takes no value"},
        {"obtain", {"a", "--wait", "1", "--nonblock"}, "halvane obtain: --wait and --nonblock exclude each other"},
        {"obtain", {"-x", "a"}, "halvane obtain: unknown option '-x'"},
        {"obtain", {"--", "a", "-x"}, "halvane obtain: unexpected argument '-x'"},
        {"run", {}, "halvane run: an ID and a COMMAND are needed"},
        {"run", {"x"}, "halvane run: a COMMAND is needed"},
        {"run", {"x", "--"}, "halvane run: a COMMAND is needed"},
        {"run", {"-x", "a", "--", "true"}, "halvane run: unknown option '-x'"},
        {"release", {"a", "b"}, "halvane release: unexpected argument 'b'"},
        {"help", {"a", "b"}, "halvane help: unexpected argument 'b'"},
    };
    for (const Case& c : cases) {
        // ParseError returns "" for a line that parses, so a line accepted by mistake fails here
        // too, as no expected message is empty.
        EXPECT_EQ(ParseError(c.command, c.args), c.message) << c.command << " " << Joined(c.args);
    }
}

TEST(CommandLine, EveryOptionOfTheTableParsesAsItsHelpShowsIt)
{
    for (const CommandRow& command : AllCommands()) {
        const std::string help = CommandHelp(command);
        // A copy, because Help is appended for the loop and the table's own row must stay as it
        // is.
        std::vector<Option> options = command.options;
        options.push_back(Option::Help);
        for (const Option option : options) {
            const OptionRow& row = RowOf(option);
            SCOPED_TRACE(std::string(command.name) + " --" + row.longName);
            // The option goes first: placed after run's COMMAND, it would be taken as one of that
            // command's own words.
            std::vector<std::string> args = {std::string("--") + row.longName};
            if (row.valueName != nullptr) {
                // "5" can be read as a name, a number of seconds or an exit code, so one word
                // serves for the different values. For obtain with --wait the whole line becomes
                // --wait 5 op.
                args.push_back("5");
            }
            // Enough operands for the command (help never needs them).
            for (const OperandRow& operand : command.operands) {
                if (operand.kind != OperandKind::Optional) {
                    args.push_back("op");
                }
            }
            const ParsedLine line(command, args);
            EXPECT_TRUE(line.Has(option));
            EXPECT_EQ(line.Value(option), row.valueName != nullptr ? "5" : "");
            if (row.shortName != 0) {
                // Only the spelling of the option changes; its value and the operands stay in
                // place behind it.
                args[0] = std::string("-") + row.shortName;
                EXPECT_TRUE(ParsedLine(command, args).Has(option));
                EXPECT_NE(help.find(std::string("  -") + row.shortName + ", --" + row.longName), std::string::npos);
            }
            // The two trailing spaces tie the match to the list of options: in the usage line
            // "--wait SECONDS | --nonblock" a single space follows the value name, so that line
            // alone cannot satisfy the check.
            const std::string listed = std::string("--") + row.longName +
                                       (row.valueName != nullptr ? std::string(" ") + row.valueName : "") + "  ";
            EXPECT_NE(help.find(listed), std::string::npos) << help;
        }
    }
}

TEST(Help, UsageLinesAndWidths)
{
    // A text without a newline comes back whole, since substr accepts npos as a length.
    const auto firstLine = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    EXPECT_EQ(firstLine(CommandHelp(Command("obtain"))),
              "usage: halvane obtain ID [--holder NAME] [--wait SECONDS | --nonblock]");
    EXPECT_EQ(firstLine(CommandHelp(Command("status"))), "usage: halvane status [--json] [-q|--quiet]");
    EXPECT_EQ(firstLine(CommandHelp(Command("release"))), "usage: halvane release ID");
    // Too long for one line: continued under the first piece.
    const std::string run = CommandHelp(Command("run"));
    // This usage takes two lines, so the text is cut where the description starts with "Obtains"
    // and not at the first newline.
    EXPECT_EQ(run.substr(0, run.find("\nObtains")),
              "usage: halvane run ID [--holder NAME] [--wait SECONDS | --nonblock]\n"
              "                   [--conflict-exit-code N] [--] COMMAND [ARG...]");
    EXPECT_EQ(firstLine(CommandHelp(Command("help"))), "usage: halvane help [COMMAND]");
    const std::string overview = OverallHelp();
    EXPECT_EQ(overview.substr(0, overview.find("\n\n")), "usage: halvane COMMAND [OPTIONS] [ARGUMENTS]\n"
                                                         "       halvane -h|--help | -V|--version");
    std::vector<std::string> texts = {overview};
    for (const CommandRow& command : AllCommands()) {
        texts.push_back(CommandHelp(command));
        // The newline and indent before the name and the space after it demand an entry of its own
        // in the list; the name inside another word or sentence would not do.
        EXPECT_NE(overview.find(std::string("\n  ") + command.name + " "), std::string::npos) << command.name;
    }
    for (const std::string& text : texts) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            EXPECT_LE(line.size(), 80u) << line;
            // empty() has to be tested first, because back() on an empty string is undefined.
            EXPECT_TRUE(line.empty() || line.back() != ' ') << "'" << line << "'";
        }
    }
}

TEST(Seconds, DecimalWithoutSignOrExponent)
{
    struct Case {
        const char* text;
        double seconds; // < 0: refused
    };
    // The upper limit is 1e9 inclusive: "1000000000" passes and "1000000000.5" does not. "1e9"
    // names the same value but is refused for its exponent. Digits may be missing on one side of
    // the point, as in ".5" and "5.", but not on both.
    const Case cases[] = {
        {"0", 0},
        {"2", 2},
        {"0.25", 0.25},
        {".5", 0.5},
        {"5.", 5},
        {"007", 7},
        {"1e9", -1},
        {"1000000000", 1e9},
        {"1000000000.5", -1},
        {"", -1},
        {".", -1},
        {"-1", -1},
        {"+1", -1},
        {"1e3", -1},
        {"inf", -1},
        {"nan", -1},
        {"0x10", -1},
        {" 1", -1},
        {"1 ", -1},
        {"1,5", -1},
        {"abc", -1},
        {"1..2", -1},
        {"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000",
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        if (c.seconds >= 0) {
            EXPECT_DOUBLE_EQ(ParseSeconds("obtain", c.text), c.seconds);
        } else {
            try {
                ParseSeconds("obtain", c.text);
                // Reached only when ParseSeconds returns normally; without it a wrongly accepted
                // text would pass unnoticed. EXPECT_THROW would check the exception's type but not
                // its message.
                ADD_FAILURE() << "accepted";
            } catch (const UsageError& error) {
                EXPECT_EQ(error.what(), "halvane obtain: --wait needs a number of seconds (such as 5 or 0.5), not '" +
                                            std::string(c.text) + "'");
            }
        }
    }
}

TEST(ExitCode, ZeroTo255)
{
    // A process can hand only eight bits of exit status to its parent, so 256 would arrive as 0,
    // which means success. The 20-digit number does not fit in 64 bits and must be refused, not
    // wrapped into range.
    const std::pair<const char*, int> cases[] = {
        {"0", 0},   {"9", 9}, {"255", 255}, {"0001", 1}, {"256", -1}, {"-1", -1},
        {"+1", -1}, {"", -1}, {"abc", -1},  {"1x", -1},  {" 1", -1},  {"99999999999999999999", -1},
    };
    for (const auto& [text, code] : cases) {
        SCOPED_TRACE(text);
        if (code >= 0) {
            EXPECT_EQ(ParseExitCode("run", text), code);
        } else {
            EXPECT_THROW(ParseExitCode("run", text), UsageError);
        }
    }
}

// Passing both ends of the text, not a terminated string, lets a null character be tested as
// content.
std::string Json(const std::wstring& text) { return JsonString(text.data(), text.data() + text.size()); }

TEST(Json, EscapesEveryControlCharacter)
{
    const char* const expected[0x20] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\b",     "\\t",     "\\n",     "\\u000B", "\\f",     "\\r",     "\\u000E", "\\u000F",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001A", "\\u001B", "\\u001C", "\\u001D", "\\u001E", "\\u001F",
    };
    for (wchar_t c = 0; c < 0x20; ++c) {
        // The cast makes a failure print the code as a number instead of a raw control character.
        EXPECT_EQ(Json(std::wstring(1, c)), std::string("\"") + expected[c] + "\"") << static_cast<int>(c);
    }
    // JSON itself allows DEL unescaped, so a bound of 0x20 alone would not cover it; the writer
    // has to treat it separately.
    EXPECT_EQ(Json(L"\x7F"), "\"\\u007F\"");
}

TEST(Json, QuotesBackslashesAndUnicode)
{
    // The code points sit on the edges of the UTF-8 lengths: U+0080 and U+07FF take two bytes,
    // U+0800 and U+FFFF three, U+10FFFF four. The last four inputs must each become U+FFFD, the
    // bytes EF BF BD. They are built from numbers because a literal cannot name a surrogate or a
    // value past U+10FFFF.
    const std::pair<std::wstring, std::string> cases[] = {
        {L"", "\"\""},
        {L"plain text/ok ~", "\"plain text/ok ~\""},
        {L"say \"hi\"", "\"say \\\"hi\\\"\""},
        {L"C:\\dir\\", "\"C:\\\\dir\\\\\""},
        {L"\\\"", "\"\\\\\\\"\""},
        {L"a\nb\tc", "\"a\\nb\\tc\""},
        {L"caf\u00E9", "\"caf\xC3\xA9\""},
        {L"\u20AC", "\"\xE2\x82\xAC\""},
        {L"\u0080\u07FF\u0800\uFFFF", "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\""},
        {std::wstring(1, static_cast<wchar_t>(0x1F600)), "\"\xF0\x9F\x98\x80\""},
        {std::wstring(1, static_cast<wchar_t>(0x10FFFF)), "\"\xF4\x8F\xBF\xBF\""},
        // No scalar value: a surrogate, past U+10FFFF, a negative wchar_t.
        {std::wstring(1, static_cast<wchar_t>(0xD800)), "\"\xEF\xBF\xBD\""},
        {std::wstring(1, static_cast<wchar_t>(0xDFFF)), "\"\xEF\xBF\xBD\""},
        {std::wstring(1, static_cast<wchar_t>(0x110000)), "\"\xEF\xBF\xBD\""},
        {std::wstring(1, static_cast<wchar_t>(-1)), "\"\xEF\xBF\xBD\""},
    };
    for (const auto& [text, json] : cases) {
        EXPECT_EQ(Json(text), json);
    }
}

TEST(Json, NarrowTextAsTheLocaleReadsIt)
{
    // Copied into a string because a later setlocale call may overwrite the buffer that the
    // returned pointer refers to.
    const std::string before = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // The length 3 is given because a string made from the bare literal would end at the null and
    // hold only "a". "\xC3" opens a two-byte sequence that never finishes and gives a single "?";
    // in "x\xFFy" the letters around the bad byte survive.
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xC3\xA9 \"q\" \\ \x01\x1F\x7F", "{\"v\":\"caf\xC3\xA9 \\\"q\\\" \\\\ \\u0001\\u001F\\u007F\"}\n"},
        {std::string("a\0b", 3), "{\"v\":\"a\\u0000b\"}\n"},
        // Invalid UTF-8: the library's conversion gives "?" for what it cannot read.
        {"x\xFFy", "{\"v\":\"x?y\"}\n"},
        {"\xC3", "{\"v\":\"?\"}\n"},
    };
    for (const auto& [narrow, line] : cases) {
        EXPECT_EQ(JsonObject().Text("v", narrow).Line(), line);
    }
    // The locale belongs to the whole process, so later tests would inherit it. The loop above
    // uses EXPECT, not ASSERT, so that a mismatch still reaches this line.
    std::setlocale(LC_CTYPE, before.c_str());
}

TEST(Json, ObjectFieldsInOrder)
{
    EXPECT_EQ(JsonObject().Line(), "{}\n");
    qo::brx::WideString id(L"a\"b");
    // Fields come out in the order of the calls. 4294967295 is the largest 32-bit unsigned value
    // and would print as -1 if it passed through a signed 32-bit type. The quote in id shows that
    // Text escapes a WideString as well.
    EXPECT_EQ(JsonObject()
                  .Number("version", 1)
                  .Boolean("held", true)
                  .Text("id", id)
                  .Null("since")
                  .Boolean("safeMode", false)
                  .Ascii("t", "2024-03-09T07:05:09+01:00")
                  .Number("big", 4294967295ul)
                  .Line(),
              "{\"version\":1,\"held\":true,\"id\":\"a\\\"b\",\"since\":null,\"safeMode\":false,"
              "\"t\":\"2024-03-09T07:05:09+01:00\",\"big\":4294967295}\n");
}

} // namespace
} // namespace halvane_tool

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The result is 0 when all tests pass and 1 otherwise; it has to be returned, or a failed run
    // would look like a success to the caller.
    return RUN_ALL_TESTS();
}
