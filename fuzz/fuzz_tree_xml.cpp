// Any XML document offered to the server's subtree import: no crash, an import either changes
// nothing or the tree it made exports and imports again to the same document.
#include <cstdint>
#include <string>

#include "server/tree/registry_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string document(reinterpret_cast<const char *>(data), size);
  shd::CUserInfo admin;
  admin.name = "admin";
  admin.admin = true;

  shd::CRegistryTree tree;
  const std::string before = tree.SaveToText();
  int rc = tree.SetXMLDataTree(admin, "/", document, nullptr);
  if (rc != shd::kOk) {
    if (tree.SaveToText() != before) __builtin_trap();  // a refused import changed the tree
    return 0;
  }
  const std::string exported = tree.SaveToText();
  shd::CRegistryTree again;
  if (again.LoadFromText(exported, nullptr) != shd::kOk || again.SaveToText() != exported) __builtin_trap();
  return 0;
}
