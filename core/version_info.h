// The two module-wide texts: the library file's path and the library's version ("a.b.c.d", or
// "0.0.0.0" when no version was compiled in). Both are created empty during static
// initialisation and filled once by the load hook, before any exported function can run; after
// that they are only read.
#pragma once

#include <string>

namespace versioninfo {

const std::string &ModulePathText();
const std::string &LibraryVersionText();
// Fills both texts; run by the library's load hook.
void FillModuleTexts();

}  // namespace versioninfo
