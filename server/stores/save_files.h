// The files a save leaves behind when it does not finish. CRegistryTree::SaveToFile writes the
// whole text to "<file>.tmpXXXXXX" (mkstemp) in the file's own folder and renames it over the file;
// a process killed in between leaves that temporary file, as large as the tree, for ever.
#pragma once

#include <string>
#include <vector>

namespace shd {

// True when `name` (a name inside a folder, no slash) is a temporary file of a save of a file
// named `baseName`: baseName, ".tmp", then exactly six of mkstemp's characters [A-Za-z0-9].
bool IsSaveTempName(const std::string &name, const std::string &baseName);

// Removes the temporary files that unfinished saves of `filePath` left in its folder: regular
// files only (no links, folders or devices), owned by this process's user, named as above. Call
// it before anything saves that file. The removed paths go to *removed, the ones that could not
// be removed to *failed (either may be null).
void RemoveStaleSaveFiles(const std::string &filePath, std::vector<std::string> *removed,
                          std::vector<std::string> *failed);

}  // namespace shd
