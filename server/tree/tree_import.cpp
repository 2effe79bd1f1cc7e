// The XML forms of the tree: the export of a subtree and the building of nodes from a document
// (the subtree imports and the dump file's load).
#include "server/tree/tree_impl.h"
#include "server/tree/tree_xml.h"

namespace shd {

namespace {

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
  if (user && !Allowed(*user, node, kRightRead)) return false;
  const std::string kRootName = "/";
  const std::string &name = node->parent ? node->name : kRootName;
  const std::string *owner = dump && !node->owner.empty() ? &node->owner.str() : nullptr;
  std::string rightsText;
  if (dump && node->rights) rightsText = FormatRights(*node->rights);
  const std::string *rights = dump && node->rights ? &rightsText : nullptr;
  if (node->isValue) {
    writer->Value(name, TypeName(node->type), ValueText(node), owner, rights);
    return true;
  }
  bool empty = node->dirs.empty() && node->values.empty();
  writer->BeginDirectory(name, owner, rights, empty);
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

void CRegistryTree::Impl::ApplyOwner(const CTreeXmlNode &x, const BuildContext &ctx, Node *node) {
  node->owner = ctx.documentOwners && x.hasOwner ? x.owner : ctx.importer;
}

// Makes the node of element `x` at relative depth `depth` (1 for a top item), without its items:
// the depth, the name and the rights text are checked, a value's text is read. The element's
// texts are moved out of it.
int CRegistryTree::Impl::BuildNode(CTreeXmlNode &x, const BuildContext &ctx, size_t depth,
                                   std::unique_ptr<Node> *out) {
  if (depth > kMaxDepth) return kTooLarge;
  int rc = CheckName(x.name);
  if (rc != kOk) return AsDocumentError(rc);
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
  }
  *out = std::move(node);
  return kOk;
}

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

// Builds the nodes of a document while it is read, element by element, so that no document tree
// is held beside the nodes. A directory is attached to its parent when it ends (after its items),
// and a value once it is read, each after the check that its name is free there: the checks come
// in the order they came when the whole document tree was built first.
class CRegistryTree::Impl::NodeBuilder : public CTreeXmlSink {
 public:
  NodeBuilder(const BuildContext &ctx, Imported *out) : m_ctx(ctx), m_out(out) {}

  int Result() const { return m_rc; }

  int Directory(CTreeXmlNode &x, size_t depth) override {
    if (depth == 1 && x.name == "/") {  // the root form: `holder` takes the items
      m_out->rootForm = true;
      auto holder = std::make_unique<Node>();
      ApplyOwner(x, m_ctx, holder.get());
      m_out->hasOwner = x.hasOwner;
      m_out->hasRights = x.hasRights && !x.rights.empty();
      if (x.hasRights) {
        int rc = ParseOwnRights(x.rights, &holder->rights);
        if (rc != kOk) return Refuse(AsDocumentError(rc));
      }
      m_open.push_back(std::move(holder));
      return kOk;
    }
    std::unique_ptr<Node> node;
    int rc = BuildNode(x, m_ctx, Relative(depth), &node);
    if (rc != kOk) return Refuse(rc);
    m_open.push_back(std::move(node));
    return kOk;
  }

  int EndDirectory(size_t depth) override {
    std::unique_ptr<Node> done = std::move(m_open.back());
    m_open.pop_back();
    if (depth == 1) {
      (m_out->rootForm ? m_out->holder : m_out->top) = std::move(done);
      return kOk;
    }
    return Place(std::move(done));
  }

  int Value(CTreeXmlNode &x, size_t depth) override {
    std::unique_ptr<Node> node;
    int rc = BuildNode(x, m_ctx, Relative(depth), &node);
    if (rc != kOk) return Refuse(rc);
    return Place(std::move(node));
  }

 private:
  // Depth below the document's top item: the root form's items are top items themselves.
  size_t Relative(size_t depth) const { return m_out->rootForm ? depth - 1 : depth; }
  int Refuse(int rc) {
    m_rc = rc;
    return rc;
  }
  int Place(std::unique_ptr<Node> node) {
    Node *parent = m_open.back().get();
    if (Child(parent, node->name)) return Refuse(kMalformedXml);  // a name twice in one directory
    Attach(parent, std::move(node));
    return kOk;
  }

  const BuildContext &m_ctx;
  Imported *m_out;
  std::vector<std::unique_ptr<Node>> m_open;  // the directories being read, the top one first
  int m_rc = kOk;
};

int CRegistryTree::Impl::ParseDocument(std::string_view xml, size_t maxBytes, const BuildContext &ctx,
                                       Imported *out) {
  if (xml.size() > maxBytes) return kTooLarge;
  CTreeXmlLimits limits;
  limits.maxDocumentBytes = maxBytes;
  limits.maxDepth = kMaxDepth + 1;
  NodeBuilder builder(ctx, out);
  int rc = ReadTreeXml(xml, limits, &builder, nullptr);
  if (rc == kXmlTooLarge) return kTooLarge;
  if (rc != kXmlOk) return kMalformedXml;
  return builder.Result();
}

}  // namespace shd
