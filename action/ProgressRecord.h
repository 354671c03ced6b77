// The progress record as the conversion reads it: the file's bytes as read,
// and its two attributes found in them and converted to wide text alone.
#pragma once

#include "brx/osdep/TextFile.h"
#include <halvane/brx/StringBase.h>

namespace qo {
namespace action {

// What the conversion takes from a progress record: its bytes as read with
// one line feed added at the end (the content as a line reader gives it,
// every line with its line feed, plus the lone one after the last), and the
// values of its first `Id="` and `ActionType="` attributes in the locale
// character set turned into wide text (empty when missing).
struct ProgressRecord {
    brx::NarrowString content;
    brx::WideString id;
    brx::WideString type;

    // The content as the conversion sees it, back in narrow text: every byte
    // in the locale character set turned into wide text and back, so that
    // what the locale cannot convert reads as "?". For the trace only; it
    // converts the whole record twice.
    brx::NarrowString ConvertedContent() const { return brx::NarrowString(brx::WideString(content)); }
};

// Reads the open record from its current offset to the end and finds the two
// attributes. Raises PosixError when a read fails, InvalidLocale when a value
// needs a conversion that the locale's character set cannot open.
ProgressRecord ReadProgressRecord(brx::osdep::TextFile& record);

} // namespace action
} // namespace qo
