/*
 * Keeps the tree in which each construct owns its children through raw pointers, and derives
 * paths, preorder lists and annotation entries from it. Construction links a node to its scope,
 * and destruction deletes the subtree and unlinks it. The settings, staging and stack come from
 * the scope at creation, so a construct has to become a stack before anything is declared in it.
 */
#include "synth/construct.h"

#include <algorithm>

#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/settings.h"

namespace synth {

Construct::Construct(Construct& scope, std::string_view id)
    : parent_(&scope), settings_(scope.settings_), staging_(scope.staging_), stack_(scope.stack_) {
  for (size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '/') {
      id_ += "--";
    } else {
      id_.push_back(id[i]);
    }
  }
  // Both checks use the cleaned identifier, so "a/b" clashes with a sibling "a--b".
  if (id_.empty()) throw Error("Only root constructs may have an empty ID");
  if (scope.FindChild(id_) != nullptr) {
    throw Error("There is already a Construct with name '" + Escaped(id_) + "' in " + std::string(scope.Kind()) + " [" +
                Escaped(scope.Id()) + "]");
  }
  // Registration comes last: a throw above runs no destructor, so the scope must not hold this
  // pointer yet.
  scope.children_.push_back(this);
}

Construct::~Construct() {
  // Children go in reverse order of creation. Clearing parent_ first keeps the child's destructor
  // from erasing itself from children_ during this loop.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    (*it)->parent_ = nullptr;
    delete *it;
  }
  // Reached when a construct is deleted directly, or when a derived constructor throws after this
  // base has registered.
  if (parent_ != nullptr) {
    auto& siblings = parent_->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
}

Construct* Construct::FindChild(std::string_view id) const {
  for (Construct* child : children_) {
    if (child->id_ == id) return child;
  }
  return nullptr;
}

std::vector<std::string> Construct::PathComponents() const {
  std::vector<std::string> components;
  // Stops before the root, whose own path is therefore empty.
  for (const Construct* c = this; c->parent_ != nullptr; c = c->parent_) components.push_back(c->id_);
  std::reverse(components.begin(), components.end());
  return components;
}

std::string Construct::Path() const {
  std::string path;
  for (const std::string& c : PathComponents()) {
    if (!path.empty()) path.push_back('/');
    path += c;
  }
  return path;
}

void Construct::AddMetadata(std::string type, Json data, std::optional<std::vector<std::string>> trace) {
  metadata_.push_back(MetadataEntry{std::move(type), std::move(data), std::move(trace)});
}

std::string TraceLine(std::source_location where) {
  std::string file = where.file_name();
  // The last match counts: "/src/synth/synth/a.cc" becomes "synth/a.cc".
  const size_t synth = file.rfind("synth/");
  if (synth != std::string::npos) file = file.substr(synth);
  // The compiler's name carries the return type and the parameter list; a stack frame names the
  // function alone, which is what the toolkit expects to read ("at name (file:line)").
  std::string function = where.function_name();
  // Parameters go first because they may hold blanks: "void synth::F(int, char)" becomes "void
  // synth::F", then "synth::F".
  function = function.substr(0, function.find('('));
  if (const size_t blank = function.rfind(' '); blank != std::string::npos) function = function.substr(blank + 1);
  return "at " + function + " (" + file + ":" + std::to_string(where.line()) + ")";
}

MetadataEntry Construct::Annotation(std::string type, std::string message, std::source_location where) const {
  std::optional<std::vector<std::string>> trace;
  if (RunSettings().annotation_traces) trace = std::vector<std::string>{TraceLine(where)};
  return MetadataEntry{std::move(type), std::move(message), std::move(trace)};
}

void Construct::AddWarning(std::string_view message, std::string_view id, std::source_location where) {
  std::string text(message);
  if (!id.empty()) text += " [ack: " + std::string(id) + "]";
  metadata_.push_back(Annotation("aws:cdk:warning", std::move(text), where));
}

namespace {
template <typename C>
void Walk(C& node, std::vector<C*>& out) {
  out.push_back(&node);
  // C is spelled out because children are non-const pointers, from which a const walk would deduce
  // conflicting types.
  for (Construct* child : node.Children()) Walk<C>(*child, out);
}
}  // namespace

std::vector<Construct*> WalkTree(Construct& root) {
  std::vector<Construct*> out;
  Walk(root, out);
  return out;
}

std::vector<const Construct*> WalkTree(const Construct& root) {
  std::vector<const Construct*> out;
  Walk(root, out);
  return out;
}

}  // namespace synth
