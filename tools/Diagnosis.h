// Diagnosis: why an id cannot be used or a file-system step failed, in one
// line naming the path. The library answers only "failed"; the tool looks at
// the id before the call and at the lock directory after a failure.
#pragma once

#include <string>

namespace halvane_tool {

// Before the call: an id that the current locale cannot express (exit 65).
// Empty when the id is fine.
std::string CheckIdCharacters(const std::string& id);

// Before obtaining: an id longer than a name in the lock directory may be.
std::string CheckIdLength(const std::string& id, const std::string& lockDirectory);

// Before the call of a serialised export: why the request mutex's lock file
// `lockFile` cannot be used as the library uses it (its directories made
// where missing, the file opened read-write without following a link),
// naming the path and the errno met; empty when nothing is in the way.
std::string ExplainRequestMutexRefusal(const std::string& lockFile);

// The text of the progress record (empty when it cannot be read), read before
// a conversion to explain its failure.
std::string ReadProgressRecord();

// After E_FAIL from the conversion of `record` (as ReadProgressRecord gave
// it before the call).
std::string ExplainConversionFailure(const std::string& record);

// After E_ACTION_OPERATION_FAILED from obtaining the lock for id.
std::string ExplainObtainFailure(const std::string& lockDirectory, const std::string& id);

// After E_ACTION_OPERATION_FAILED from removing (clear false) or emptying
// (clear true) the lock whose directory is actionDirectory.
std::string ExplainRemovalFailure(const std::string& lockDirectory, const std::string& actionDirectory, bool clear);

} // namespace halvane_tool
