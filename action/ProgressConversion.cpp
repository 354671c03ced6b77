// ConvertCurrentActionProgress: reads the running action's progress record,
// hands the caller the action's type, deletes the record and writes the
// one-line last-action summary beside it with the default owner, group and
// mode.
#include "action/ProgressConversion.h"

#include "action/ExportFrame.h"
#include "action/Ownership.h"
#include "action/RequestSerialisation.h"
#include "brx/Exception.h"
#include "brx/osdep/AbsTime.h"
#include "brx/osdep/AbsTimeToString.h"
#include "brx/osdep/IntegerToString.h"
#include "brx/osdep/TextFile.h"
#include "brx/osdep/path.h"
#include "trace/TraceSwitch.h"

#include <halvane/Halvane.h>

namespace qo {
namespace action {

using brx::NarrowString;
using brx::WideString;
using brx::osdep::TextFile;
namespace osdep = brx::osdep;

namespace {

constexpr const wchar_t* kShareDirectory = L"/etc/velmar/share/";
constexpr const wchar_t* kProgressRecordName = L"currentAction.xml";
constexpr const wchar_t* kSummaryName = L"lastAction.xml";

// The value of the first `name="` in the text, wherever it stands (also at
// the end of a longer name such as ParentId), up to the next double quote or
// the end of the text; empty when there is none. The record is not parsed as
// XML: no entities, no single quotes, no blanks around the equals sign.
WideString AttributeValue(const WideString& content, const wchar_t* name)
{
    WideString needle(name);
    needle.Append(L"=\"");
    const uint32_t found = content.Find(needle, 0);
    if (found == WideString::npos) {
        return WideString();
    }
    const uint32_t start = found + needle.Length();
    const uint32_t end = content.Find(L'"', start);
    return content.SubString(start, end == WideString::npos ? WideString::npos : end - start);
}

// The whole record: every line read, each with its line feed (and the lone
// line feed that ends a file ending in one), converted line by line.
WideString ReadContent(TextFile& record)
{
    WideString content;
    for (;;) {
        const NarrowString line = record.ReadLine();
        if (line.IsEmpty()) {
            return content;
        }
        content.Append(WideString(line));
    }
}

// Deletes the record; when that is refused, empties it, so that it is not
// converted a second time. A record that can be neither deleted nor opened
// for writing raises.
void ConsumeRecord(const WideString& current)
{
    try {
        osdep::RemoveFile(current, 0);
    } catch (const brx::exception::Exception&) {
        TextFile emptied(NarrowString(current), TextFile::kWrite, 0);
        emptied.Write(NarrowString());
    }
}

// <Last Id="..." ActionType="..." StopTime="YYYY-MM-DD HH:MM:SS ZONE" Result="d"/> and a line feed.
WideString SummaryLine(const WideString& id, const WideString& type)
{
    const WideString stopTime = osdep::AbsTimeToString(osdep::AbsTime::Now(), L"%Y-%m-%d", L"%H:%M:%S %Z",
                                                       /*fractionDigits=*/0, /*local=*/1, /*timeFirst=*/0,
                                                       /*timeSuffix=*/nullptr, /*separatorKind=*/0);
    WideString line(L"<Last Id=\"");
    line.Append(id);
    line.Append(L"\" ActionType=\"");
    line.Append(type);
    line.Append(L"\" StopTime=\"");
    line.Append(stopTime);
    line.Append(L"\" Result=\"");
    line.Append(osdep::IntegerToString(type.IsEmpty() ? 1u : 0u, 10));
    line.Append(L"\"/>\n");
    return line;
}

} // namespace

uint32_t ConvertCurrentActionProgressUnlocked(NarrowString* actionType)
{
    trace::TraceIfEnabled("ConvertCurrentActionProgress()", trace::kTraceEntry, 1);
    if (actionType == nullptr) {
        return kPointer;
    }
    const WideString share(kShareDirectory);
    const WideString current = osdep::JoinPath(share, WideString(kProgressRecordName));
    if (!osdep::IsRegularFile(current)) {
        trace::TraceIfEnabled("Current Action xml file doesn't exist", trace::kTraceDetail, 1);
        return kFalse;
    }

    // Open until the call ends, also after the record has been deleted.
    TextFile record(NarrowString(current), TextFile::kRead, 0);
    const WideString content = ReadContent(record);
    const WideString type = AttributeValue(content, L"ActionType");
    const NarrowString narrowType(type);
    actionType->Assign(narrowType.CStr(), narrowType.Length());
    if (trace::TraceEnabled(trace::kTraceDetail)) {
        NarrowString line("Content of the currentAction.xml file: ");
        line.Append(NarrowString(content));
        line.Append("\nLastAction: ");
        line.Append(*actionType);
        trace::TraceLine(trace::kTraceDetail, line);
    }

    ConsumeRecord(current);

    const WideString id = AttributeValue(content, L"Id");
    if (id.IsEmpty()) {
        return kFail;
    }
    const NarrowString summaryBytes(SummaryLine(id, type));

    // Written in place ("w" truncates): a caller in group "qo" may rewrite a
    // summary in a directory that it cannot write to, which a replacement by
    // rename would need.
    const NarrowString last(osdep::JoinPath(share, WideString(kSummaryName)));
    TextFile summary(last, TextFile::kWrite, 0);
    // A full or failing file system shows in the write or the flush; such a
    // summary is empty or cut and must not be reported as written.
    const bool written = summary.Write(summaryBytes) == static_cast<int>(summaryBytes.Length());
    const bool flushed = summary.Flush() == 0;
    // Owner, group and mode also on a failed write, so that the next
    // conversion by a caller in group "qo" can replace it.
    const bool owned = SetToDefaultOwnerGroupAndPermissions(last) == 0;
    // The close can still fail: the sync on a real-time kernel, or a file
    // system that reports write errors only then.
    const bool closed = summary.Close() == 0;
    return written && flushed && owned && closed ? kOk : kFail;
}

} // namespace action
} // namespace qo

// The whole frame, entry line included, runs under the request mutex; an
// error that no step maps answers 0x80004005.
extern "C" uint32_t ConvertCurrentActionProgress(qo::brx::NarrowString* actionType)
{
    return qo::action::RunSerialisedExport(
        qo::action::kFail, [&] { return qo::action::ConvertCurrentActionProgressUnlocked(actionType); });
}
