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

// After E_ACTION_OPERATION_FAILED from obtaining the lock for id.
std::string ExplainObtainFailure(const std::string& lockDirectory, const std::string& id);

// After E_ACTION_OPERATION_FAILED from removing (clear false) or emptying
// (clear true) the lock whose directory is actionDirectory.
std::string ExplainRemovalFailure(const std::string& lockDirectory, const std::string& actionDirectory, bool clear);

} // namespace halvane_tool
