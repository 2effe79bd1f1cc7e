// The XML forms of the tree: the export of a subtree and the building of nodes from a document
// (the subtree imports and the dump file's load).
#include "server/tree_impl.h"
#include "server/tree_xml.h"

namespace shd {

namespace {

// Only spaces and tabs are cut, so a line break inside the text still reaches the parser. " \t42 "
// gives "42"; a text of blanks alone gives "", since `begin` runs up to `end`.
std::string TrimBlanks(const std::string &text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

// Maps a result of the value text and name checks to the code of a document that carries them.
int AsDocumentError(int rc) { return rc == kTooLarge ? kTooLarge : kMalformedXml; }

}  // namespace

bool CRegistryTree::Impl::Export(CTreeXmlWriter *writer, const Node *node, bool dump, const CUserInfo *user) {
  // A null `user` skips the rights check for the whole subtree. Otherwise one unreadable node
  // makes every level above it return false, and the writer may by then hold part of the document,
  // so its output is complete only on true.
  if (user && !Allowed(*user, node, kRightRead)) return false;
  const std::string kRootName = "/";
  const std::string &name = node->parent ? node->name : kRootName;
  const std::string *owner = dump && !node->owner.empty() ? &node->owner : nullptr;
  // Declared out here because `rights` points at it until the writer call. A node without a list
  // gives a null pointer and one with an empty list a pointer to "", which keeps the two apart.
  std::string rightsText;
  if (dump && node->rights) rightsText = FormatRights(*node->rights);
  const std::string *rights = dump && node->rights ? &rightsText : nullptr;
  if (node->isValue) {
    writer->Value(name, TypeName(node->type), ValueText(node), owner, rights);
    return true;
  }
  bool empty = node->dirs.empty() && node->values.empty();
  writer->BeginDirectory(name, owner, rights, empty);
  // An empty directory was announced as such to the writer, so no EndDirectory follows.
  if (empty) return true;
  for (const auto &v : node->values) {
    if (!Export(writer, v.get(), dump, user)) return false;
  }
  for (const auto &d : node->dirs) {
    if (!Export(writer, d.get(), dump, user)) return false;
  }
  writer->EndDirectory();
  return true;
}

// An owner that is present but empty in the document is taken over as it is and leaves the node
// without an owner.
void CRegistryTree::Impl::ApplyOwner(const CTreeXmlNode &x, const BuildContext &ctx, Node *node) {
  node->owner = ctx.documentOwners && x.hasOwner ? x.owner : ctx.importer;
}

// Builds the node of element `x` (not yet in any tree) at relative depth `depth` (1 for a top
// item). The element's texts are moved out of it.
int CRegistryTree::Impl::Build(CTreeXmlNode &x, const BuildContext &ctx, size_t depth,
                               std::unique_ptr<Node> *out) {
  if (depth > kMaxDepth) return kTooLarge;
  int rc = CheckName(x.name);
  if (rc != kOk) return AsDocumentError(rc);
  // Held locally until the end, so a failure in a later step frees the partial node with its
  // children and leaves `*out` alone.
  auto node = std::make_unique<Node>();
  node->name = std::move(x.name);
  node->isValue = x.isValue;
  ApplyOwner(x, ctx, node.get());
  if (x.hasRights) {
    rc = ParseOwnRights(x.rights, &node->rights);
    if (rc != kOk) return AsDocumentError(rc);
  }
  if (x.isValue) {
    rc = BuildValue(x, node.get());
    if (rc != kOk) return rc;
  } else {
    rc = BuildChildren(x, ctx, depth, node.get());
    if (rc != kOk) return rc;
  }
  *out = std::move(node);
  return kOk;
}

// Strings are kept byte for byte, while the other types are trimmed before parsing. Whatever error
// a parser gives becomes kMalformedXml; only an overlong string gives kTooLarge.
int CRegistryTree::Impl::BuildValue(CTreeXmlNode &x, Node *node) {
  node->type = TypeFromName(x.type);
  int rc = kOk;
  switch (node->type) {
    case ValueType::kString:
      if (x.text.size() > kMaxValueBytes) return kTooLarge;
      node->stringValue = std::move(x.text);
      break;
    case ValueType::kInteger:
      rc = ParseInt(TrimBlanks(x.text), &node->intValue);
      break;
    case ValueType::kBoolean:
      rc = ParseBool(TrimBlanks(x.text), &node->boolValue);
      break;
    case ValueType::kFloat:
      rc = ParseFloat(TrimBlanks(x.text), &node->floatValue);
      break;
    default:
      return kMalformedXml;
  }
  return rc == kOk ? kOk : kMalformedXml;
}

int CRegistryTree::Impl::BuildChildren(CTreeXmlNode &x, const BuildContext &ctx, size_t depth, Node *node) {
  for (CTreeXmlNode &child : x.children) {
    std::unique_ptr<Node> built;
    int rc = Build(child, ctx, depth + 1, &built);
    if (rc != kOk) return rc;
    // Values and directories share `byName`, so a value and a directory of the same name clash
    // too. Attach relies on this check.
    if (Child(node, built->name)) return kMalformedXml;  // a name twice in one directory
    Attach(node, std::move(built));
  }
  x.children.clear();
  return kOk;
}

int CRegistryTree::Impl::ParseDocument(const std::string &xml, size_t maxBytes, const BuildContext &ctx,
                                       Imported *out) {
  if (xml.size() > maxBytes) return kTooLarge;
  CTreeXmlLimits limits;
  limits.maxDocumentBytes = maxBytes;
  // The extra level is for the "/" element, which stands above the items and uses none of their
  // kMaxDepth levels. In a document without it, Build still stops at kMaxDepth.
  limits.maxDepth = kMaxDepth + 1;
  CTreeXmlNode top;
  int rc = ReadTreeXml(xml, limits, &top, nullptr);
  if (rc == kXmlTooLarge) return kTooLarge;
  if (rc != kXmlOk) return kMalformedXml;
  // CheckName refuses "/" as an item name, so this form cannot be confused with a single item. The
  // items go into a holder node, and depth 0 makes them start at depth 1. On a failure below,
  // `rootForm` and `holder` are already set, so `out` counts only with kOk.
  if (top.name == "/") {
    out->rootForm = true;
    out->holder = std::make_unique<Node>();
    ApplyOwner(top, ctx, out->holder.get());
    out->hasOwner = top.hasOwner;
    out->hasRights = top.hasRights && !top.rights.empty();
    if (top.hasRights) {
      rc = ParseOwnRights(top.rights, &out->holder->rights);
      if (rc != kOk) return AsDocumentError(rc);
    }
    return BuildChildren(top, ctx, 0, out->holder.get());
  }
  return Build(top, ctx, 1, &out->top);
}

}  // namespace shd
