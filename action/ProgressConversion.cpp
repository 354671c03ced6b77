// ConvertCurrentActionProgress: reads the running action's progress record,
// hands the caller the action's type, deletes the record and writes the
// one-line last-action summary beside it with the default owner, group and
// mode.
#include "action/ProgressConversion.h"

#include "action/ExportFrame.h"
#include "action/Ownership.h"
#include "action/ProgressRecord.h"
#include "action/RequestSerialisation.h"
#include "brx/Exception.h"
#include "brx/osdep/AbsTime.h"
#include "brx/osdep/AbsTimeToString.h"
#include "brx/osdep/IntegerToString.h"
#include "brx/osdep/OpenDirectory.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RegularFile.h"
#include "trace/TraceSwitch.h"

#include <halvane/Halvane.h>

#include <cerrno>
#include <fcntl.h>

namespace qo {
namespace action {

using brx::NarrowString;
using brx::WideString;
using brx::osdep::RegularFile;
namespace osdep = brx::osdep;

namespace {

constexpr const char* kSource = "qo/action/ProgressConversion";

// The share directory, the two names in it, and the two as full paths for
// messages. Pure 7-bit text, which every locale character set spells byte
// for byte, so no conversion is needed.
constexpr const char* kShareDirectory = "/etc/velmar/share";
constexpr const char* kProgressRecordName = "currentAction.xml";
constexpr const char* kSummaryName = "lastAction.xml";
constexpr const char* kProgressRecordPath = "/etc/velmar/share/currentAction.xml";
constexpr const char* kSummaryPath = "/etc/velmar/share/lastAction.xml";

// Both files are opened in the share directory held by descriptor, never
// through another user's link and never when they have a second name: the
// record is consumed and the summary rewritten and given its owner, so a
// hard link would turn either onto another file.
constexpr osdep::ResolveFlags kRecordFlags = osdep::ResolveFlags::kRead | osdep::ResolveFlags::kSingleLink;
constexpr osdep::ResolveFlags kWriteFlags = osdep::ResolveFlags::kWrite | osdep::ResolveFlags::kSingleLink;

// Deletes the record; when that is refused, empties it, so that it is not
// converted a second time. Emptied is the very file that was read (same
// device and inode), opened again without following anybody else's link;
// a record that can be neither deleted nor emptied raises.
void ConsumeRecord(const osdep::OpenDirectory& share, const RegularFile& record)
{
    if (share.UnlinkEntry(kProgressRecordName, osdep::OpenDirectory::Unlink::kFile) == 0) {
        return;
    }
    const NarrowString path(kProgressRecordPath);
    RegularFile emptied;
    if (emptied.OpenAt(share.Descriptor(), NarrowString(kProgressRecordName), path, kWriteFlags) !=
            RegularFile::Found::kRegular ||
        emptied.Info().st_dev != record.Info().st_dev || emptied.Info().st_ino != record.Info().st_ino) {
        QO_THROW(kSource, osdep::PosixError(ESTALE, path));
    }
    const int32_t error = emptied.Truncate();
    if (error != 0) {
        QO_THROW(kSource, osdep::PosixError(error, path));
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
    line.Append(type.IsEmpty() ? L"1" : L"0");
    line.Append(L"\"/>\n");
    return line;
}

// The summary as it stands before anything is consumed: open for writing when
// it is a regular file, not open when there is none yet. Anything else there
// (a FIFO, a directory, another user's link, a second name, a file the
// caller may not write) raises now, while the record is still untouched.
void OpenExistingSummary(const osdep::OpenDirectory& share, RegularFile& summary)
{
    const NarrowString path(kSummaryPath);
    if (summary.OpenAt(share.Descriptor(), NarrowString(kSummaryName), path, kWriteFlags) ==
        RegularFile::Found::kNotRegular) {
        QO_THROW(kSource, osdep::PosixError(EINVAL, path));
    }
}

// Writes the line in place: an existing summary is truncated first (a caller
// in group "qo" may rewrite a summary in a directory that it cannot write to,
// which a replacement by rename would need); a missing one is created now,
// when it is known to be written. 0, or the errno of the step that failed.
int32_t WriteSummary(const osdep::OpenDirectory& share, RegularFile& summary, const NarrowString& bytes)
{
    if (!summary.IsOpen()) {
        const NarrowString path(kSummaryPath);
        osdep::CreationModes modes;
        modes.file = osdep::CreationModes::kModeByCaller; // owner, group and mode come next
        if (summary.OpenAt(share.Descriptor(), NarrowString(kSummaryName), path,
                           kWriteFlags | osdep::ResolveFlags::kCreateFile, modes) != RegularFile::Found::kRegular) {
            QO_THROW(kSource, osdep::PosixError(EINVAL, path));
        }
    } else {
        const int32_t error = summary.Truncate();
        if (error != 0) {
            return error;
        }
    }
    return summary.WriteAll(bytes.CStr(), bytes.Length());
}

} // namespace

uint32_t ConvertCurrentActionProgressWork(NarrowString* actionType)
{
    trace::TraceIfEnabled("ConvertCurrentActionProgress()", trace::kTraceEntry, /*withThreadAndTime=*/1);
    if (actionType == nullptr) {
        return kPointer;
    }
    // Neither file blocks the call (a FIFO is never waited for) or is reached
    // through another user's link; the record stays open until the end.
    const auto noRecord = [] {
        trace::TraceIfEnabled("Current Action xml file doesn't exist", trace::kTraceDetail, /*withThreadAndTime=*/1);
        return kFalse;
    };
    const osdep::OpenDirectory share =
        osdep::OpenDirectory::TryOpen(NarrowString(kShareDirectory), osdep::OpenDirectory::LastLink::kFollow);
    if (!share.IsOpen()) {
        if (share.OpenError() == ENOENT || share.OpenError() == ENOTDIR) {
            return noRecord();
        }
        QO_THROW(kSource, osdep::PosixError(share.OpenError(), NarrowString(kShareDirectory)));
    }
    RegularFile record;
    if (record.OpenAt(share.Descriptor(), NarrowString(kProgressRecordName), NarrowString(kProgressRecordPath),
                      kRecordFlags) != RegularFile::Found::kRegular) {
        return noRecord();
    }
    RegularFile summary;
    OpenExistingSummary(share, summary);

    const ProgressRecord values = ReadProgressRecord(record);
    const NarrowString narrowType(values.type);
    actionType->Assign(narrowType.CStr(), narrowType.Length());
    trace::TraceIf(trace::kTraceDetail, [&] {
        NarrowString line("Content of the currentAction.xml file: ");
        line.Append(NarrowString(values.content));
        line.Append("\nLastAction: ");
        line.Append(*actionType);
        return line;
    });

    ConsumeRecord(share, record);

    if (values.id.IsEmpty()) {
        return kFail;
    }
    const NarrowString summaryBytes(SummaryLine(values.id, values.type));
    // A full or failing file system shows in the write; such a summary is
    // empty or cut and must not be reported as written.
    const bool written = WriteSummary(share, summary, summaryBytes) == 0;
    // Owner, group and mode also on a failed write, so that the next
    // conversion by a caller in group "qo" can replace it. Set on the open
    // file: whatever the path names by now is not touched.
    const bool owned = SetToDefaultOwnerGroupAndPermissions(summary.Descriptor(), NarrowString(kSummaryPath)) == 0;
    // The close can still fail: the sync on a real-time kernel, or a file
    // system that reports write errors only then.
    const bool closed = summary.Close() == 0;
    return written && owned && closed ? kOk : kFail;
}

} // namespace action
} // namespace qo

// The whole frame, entry line included, runs under the request mutex; an
// error that no step maps answers 0x80004005.
extern "C" uint32_t ConvertCurrentActionProgress(qo::brx::NarrowString* actionType)
{
    return qo::action::RunSerialisedExport(qo::action::kFail,
                                           [&] { return qo::action::ConvertCurrentActionProgressWork(actionType); });
}
