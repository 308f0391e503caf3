#pragma once
// A temporary file in a given folder that has no name, so nothing is left
// behind whatever becomes of the process: writers that need room beside
// their output for what doesn't fit in memory (deflated workbook sheets,
// Parquet column chunks waiting for their turn) keep it there.

#include <string>

namespace unnamed_file {

/// A read-write descriptor of a new file in `folder`, closed on exec, or -1
/// with errno set. A file system without unnamed files gets a file named
/// `.<stem>.XXXXXX` that is removed at once.
int open(const std::string& folder, const std::string& stem);

}  // namespace unnamed_file
