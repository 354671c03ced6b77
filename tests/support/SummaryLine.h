// The one reader of the last action's summary line, as the progress
// conversion writes it:
//   <Last Id="..." ActionType="..." StopTime="YYYY-MM-DD HH:MM:SS ZONE" Result="0|1"/>
// and a line feed, nothing else. Header-only and without the test framework,
// for the test programs and the drivers of the crash and fault runs alike.
#pragma once

#include "support/TextShape.h"

#include <string>

namespace halvane {
namespace test {

// The parts of a summary line; `ok` false (and every part empty) when the
// text is not one such line. The zone is the abbreviation the C library
// writes for a named zone (upper-case letters).
struct SummaryLine {
    bool ok = false;
    std::string id, type, stopTime, zone, result;
};

inline SummaryLine ReadSummaryLine(const std::string& text)
{
    SummaryLine s;
    ShapeReader r(text);
    s.ok = r.Shape("<Last Id=\"") && r.Until('"', &s.id) && r.Shape("\" ActionType=\"") && r.Until('"', &s.type) &&
           r.Shape("\" StopTime=\"") && r.Shape("####-##-## ##:##:##", &s.stopTime) && r.Shape(" ") &&
           r.Run(IsUpperLetter, &s.zone) && r.Shape("\" Result=\"") &&
           (r.Shape("0", &s.result) || r.Shape("1", &s.result)) && r.Shape("\"/>\n") && r.AtEnd();
    return s.ok ? s : SummaryLine();
}

// Whether `text` is the summary line of a successful action of this id and
// type.
inline bool IsSuccessSummaryOf(const std::string& text, const std::string& id, const std::string& type)
{
    const SummaryLine s = ReadSummaryLine(text);
    return s.ok && s.id == id && s.type == type && s.result == "0";
}

} // namespace test
} // namespace halvane
