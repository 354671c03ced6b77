// ConvertCurrentActionProgress: reads the running action's progress record,
// hands the caller the action's type, writes the one-line last-action summary
// beside it with the default owner, group and mode so that it lasts, and only
// then consumes the record.
#include "action/ProgressConversion.h"

#include "action/ExportFrame.h"
#include "action/Ownership.h"
#include "action/ProgressRecord.h"
#include "action/RequestSerialisation.h"
#include "brx/osdep/AbsTime.h"
#include "brx/osdep/AbsTimeToString.h"
#include "brx/osdep/IntegerToString.h"
#include "brx/osdep/OpenDirectory.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/Publication.h"
#include "brx/osdep/TextFile.h"
#include "trace/TraceSwitch.h"
#include <halvane/brx/Exception.h>

#include <halvane/Halvane.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>

namespace qo {
namespace action {

using brx::NarrowString;
using brx::WideString;
using brx::osdep::TextFile;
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
// The same as strings, made once and never freed (so that a call made while
// the process exits still finds them): a conversion builds none of them.
struct FixedNames {
    NarrowString shareDirectory{kShareDirectory};
    NarrowString recordName{kProgressRecordName};
    NarrowString summaryName{kSummaryName};
    NarrowString recordPath{kProgressRecordPath};
    NarrowString summaryPath{kSummaryPath};
};

const FixedNames& Fixed()
{
    static const FixedNames& names = *new FixedNames;
    return names;
}

// The summary's temporary is its maker's alone until its owner and mode are
// set.
constexpr mode_t kOwnerOnlyMode = 0600;

// Both files are opened in the share directory held by descriptor, never
// through another user's link and never when they have a second name: the
// record is consumed and the summary rewritten and given its owner, so a
// hard link would turn either onto another file.
constexpr osdep::ResolveRequest kRecordRead = osdep::ResolveRequest::SingleNameFile(osdep::FileAccess::kRead);
constexpr osdep::ResolveRequest kWritten = osdep::ResolveRequest::SingleNameFile(osdep::FileAccess::kWrite);

// The record opened again for writing, to be emptied when it cannot be
// deleted: the very file that was read (same device and inode), never
// through another user's link or with a second name. Raises when it cannot.
void OpenForEmptying(const osdep::OpenDirectory& share, const TextFile& record, TextFile& emptied)
{
    const NarrowString& path = Fixed().recordPath;
    if (emptied.OpenAt(share.Descriptor(), Fixed().recordName, path, kWritten) != TextFile::Found::kRegular ||
        emptied.Info().st_dev != record.Info().st_dev || emptied.Info().st_ino != record.Info().st_ino) {
        QO_THROW(kSource, osdep::PosixError(ESTALE, path));
    }
}

// Deletes the record; when that is refused, empties it (through `emptied`
// when the caller opened it already), so that it is not converted a second
// time; then makes that last through a power cut (the directory synced, or
// the emptied file). A record that can be neither deleted nor emptied raises.
void ConsumeRecord(const osdep::OpenDirectory& share, const TextFile& record, TextFile& emptied)
{
    const NarrowString& path = Fixed().recordPath;
    int error = share.UnlinkEntry(kProgressRecordName, osdep::OpenDirectory::Unlink::kFile);
    if (error == 0) {
        error = share.Sync();
        if (error != 0) {
            QO_THROW(kSource, osdep::PosixError(error, Fixed().shareDirectory));
        }
        return;
    }
    if (!emptied.IsOpen()) {
        OpenForEmptying(share, record, emptied);
    }
    error = emptied.Truncate();
    if (error == 0) {
        error = emptied.Sync();
    }
    if (error != 0) {
        QO_THROW(kSource, osdep::PosixError(error, path));
    }
}

// <Last Id="..." ActionType="..." StopTime="YYYY-MM-DD HH:MM:SS ZONE" Result="d"/> and a line feed, in
// the locale's bytes: built wide in one buffer of the whole line's size and
// converted once.
NarrowString SummaryBytes(const WideString& id, const WideString& type)
{
    const WideString stopTime = osdep::AbsTimeToString(osdep::AbsTime::Now(), L"%Y-%m-%d", L"%H:%M:%S %Z",
                                                       /*fractionDigits=*/0, /*local=*/1, /*timeFirst=*/0,
                                                       /*timeSuffix=*/nullptr, /*separatorKind=*/0);
    static constexpr std::wstring_view kPieces[] = {L"<Last Id=\"", L"\" ActionType=\"", L"\" StopTime=\"",
                                                    L"\" Result=\"", L"\"/>\n"};
    std::wstring line;
    line.reserve(kPieces[0].size() + kPieces[1].size() + kPieces[2].size() + kPieces[3].size() + kPieces[4].size() +
                 id.Length() + type.Length() + stopTime.Length() + 1);
    line.append(kPieces[0]).append(id.CStr(), id.Length());
    line.append(kPieces[1]).append(type.CStr(), type.Length());
    line.append(kPieces[2]).append(stopTime.CStr(), stopTime.Length());
    line.append(kPieces[3]).push_back(type.IsEmpty() ? L'1' : L'0');
    line.append(kPieces[4]);
    return NarrowString(line.data(), line.data() + line.size());
}

// How one summary was written.
struct Written {
    bool complete = false; // every byte written, and synced
    bool owned = false;    // owner, group and mode set
};

// The summary line written in place into `file` from its start, given the
// default owner, group and mode (also after a failed write, so that the next
// conversion by a caller in group "qo" can replace it), synced and closed.
Written WriteWhole(TextFile& file, const NarrowString& bytes)
{
    Written written;
    // A full or failing file system shows in the write; such a summary is
    // empty or cut and must not be reported as written.
    written.complete = file.Write(bytes) == static_cast<int>(bytes.Length());
    written.owned = SetToDefaultOwnerGroupAndPermissions(file.Descriptor(), Fixed().summaryPath) == 0;
    written.complete = written.complete && file.Sync() == 0;
    // The close can still fail: the sync on a real-time kernel, or a file
    // system that reports write errors only then.
    written.complete = file.Close() == 0 && written.complete;
    return written;
}

// What stands at the summary's name decides how it is written: a regular
// file or nothing is replaced whole; a link (root's or the caller's, which
// an image may set up to keep the summary elsewhere) is written through in
// place; anything else (a FIFO, a directory) is refused now, while the
// record is still untouched.
enum class SummaryWrite { kReplace, kInPlace };

SummaryWrite HowToWriteSummary(const osdep::OpenDirectory& share)
{
    struct stat info;
    const int error = share.StatEntry(kSummaryName, info);
    if (error == ENOENT || (error == 0 && S_ISREG(info.st_mode))) {
        return SummaryWrite::kReplace;
    }
    if (error == 0 && S_ISLNK(info.st_mode)) {
        return SummaryWrite::kInPlace;
    }
    QO_THROW(kSource, osdep::PosixError(error != 0 ? error : EINVAL, Fixed().summaryPath));
}

// The existing summary opened for writing in place: never another user's
// link, never a file with a second name, never anything but a regular file.
void OpenInPlace(const osdep::OpenDirectory& share, TextFile& summary)
{
    const NarrowString& path = Fixed().summaryPath;
    if (summary.OpenAt(share.Descriptor(), Fixed().summaryName, path, kWritten) != TextFile::Found::kRegular) {
        QO_THROW(kSource, osdep::PosixError(EINVAL, path));
    }
}

// The summary's whole write order. Each step happens only when the ones
// before it succeeded, so that the record is consumed only once the new
// summary is complete and lasts; until then a failure, a crash or a power
// cut leaves the old summary and the record, and the next conversion makes
// it again.
//
// Replaced whole (the usual way):
//   1. a temporary beside the summary (a publication; leftovers of dead
//      makers removed first),
//   2. the line written into it,
//   3. the default owner, group and mode given on its descriptor,
//   4. fsync (the line, owner and mode), renamed over the old summary (or a
//      second name of it, without opening or changing the file it was), the
//      share directory fsynced,
//   5. the record removed (or emptied), and that synced.
// In place (a link at the summary's name, or a caller who may not create a
// file in the share directory): truncated, written, owned, fsynced and
// closed, then 5.
uint32_t WriteSummaryThenConsume(const osdep::OpenDirectory& share, const TextFile& record, const NarrowString& bytes,
                                 SummaryWrite how, TextFile& inPlace, TextFile& emptied)
{
    osdep::Publication summary;
    if (how == SummaryWrite::kReplace) {
        osdep::RemoveDeadTemporaries(share.Descriptor());
        const int error =
            summary.Begin(share.Descriptor(), osdep::PublishedKind::kFile, kOwnerOnlyMode, osdep::ModeRule::kExact);
        if (error == EACCES || error == EPERM) {
            // This caller may not create a file here (a member of group "qo"
            // rewrites the summary in place), and then may not delete the
            // record either: it must be able to empty it before anything is
            // written.
            how = SummaryWrite::kInPlace;
            OpenForEmptying(share, record, emptied);
            OpenInPlace(share, inPlace);
        } else if (error != 0) {
            QO_THROW(kSource, osdep::PosixError(error, Fixed().shareDirectory));
        }
    }
    if (how == SummaryWrite::kInPlace) {
        const int32_t truncated = inPlace.Truncate();
        const Written written = WriteWhole(inPlace, bytes);
        const bool complete = written.complete && truncated == 0;
        if (complete) {
            ConsumeRecord(share, record, emptied);
        }
        return complete && written.owned ? kOk : kFail;
    }
    // A full or failing file system shows in the write; such a summary is
    // cut, and its temporary goes with `summary`.
    if (osdep::WriteAll(summary.Descriptor(), bytes.CStr(), bytes.Length()) != 0) {
        return kFail;
    }
    const bool owned = SetToDefaultOwnerGroupAndPermissions(summary.Descriptor(), Fixed().summaryPath) == 0;
    if (const int error = summary.Commit(kSummaryName, osdep::Placing::kReplace)) {
        QO_THROW(kSource, osdep::PosixError(error, Fixed().summaryPath));
    }
    ConsumeRecord(share, record, emptied);
    return owned ? kOk : kFail;
}

} // namespace

uint32_t ConvertCurrentActionProgressWork(NarrowString* actionType)
{
    trace::TraceIfEnabled("ConvertCurrentActionProgress()", trace::kTraceEntry);
    if (actionType == nullptr) {
        return kPointer;
    }
    // Neither file blocks the call (a FIFO is never waited for) or is reached
    // through another user's link; the record stays open until the end.
    const auto noRecord = [] {
        trace::TraceIfEnabled("Current Action xml file doesn't exist", trace::kTraceDetail);
        return kFalse;
    };
    const osdep::OpenDirectory share = osdep::OpenDirectory::TryOpen(Fixed().shareDirectory);
    if (!share.IsOpen()) {
        if (share.OpenError() == ENOENT || share.OpenError() == ENOTDIR) {
            return noRecord();
        }
        QO_THROW(kSource, osdep::PosixError(share.OpenError(), Fixed().shareDirectory));
    }
    TextFile record;
    if (record.OpenAt(share.Descriptor(), Fixed().recordName, Fixed().recordPath, kRecordRead) !=
        TextFile::Found::kRegular) {
        return noRecord();
    }

    // What stands at the summary's name is looked at, and a summary to be
    // written in place opened, before the record is used at all.
    const SummaryWrite how = HowToWriteSummary(share);
    TextFile file;
    if (how == SummaryWrite::kInPlace) {
        OpenInPlace(share, file);
    }

    const ProgressRecord values = ReadProgressRecord(record);
    const NarrowString narrowType(values.type);
    actionType->Assign(narrowType.CStr(), narrowType.Length());
    trace::TraceIf(trace::kTraceDetail, [&] {
        NarrowString line("Content of the currentAction.xml file: ");
        line.Append(values.ConvertedContent());
        line.Append("\nLastAction: ");
        line.Append(*actionType);
        return line;
    });

    TextFile emptied;
    if (values.id.IsEmpty()) {
        // Nothing to summarise: the record is discarded all the same.
        ConsumeRecord(share, record, emptied);
        return kFail;
    }
    const NarrowString summaryBytes = SummaryBytes(values.id, values.type);

    return WriteSummaryThenConsume(share, record, summaryBytes, how, file, emptied);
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
