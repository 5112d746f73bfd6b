// The construct tree: every declared thing is a node with an identifier, a parent (its
// scope) and its children in creation order.
//
// A construct registers itself with its scope when it is created and is owned by it from
// then on; the application root owns the whole tree. A construct that fails while it is being
// built leaves its scope as it found it. Each construct learns from its scope, when it is
// created, what it needs of the run (the settings and the staging, which the application root
// owns) and its stack, so it never has to search the tree for them nor reach up to the root.
//
//   class Bucket : public synth::Construct {
//    public:
//     Bucket(Construct& scope, std::string_view id) : Construct(scope, id) {}
//   };
//   auto* bucket = new Bucket(stack, "Mail");   // stack now owns it
//   bucket->Path();                              // "MyStack/Mail"
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "synth/json.h"
#include "synth/tags.h"

namespace synth {

class Stack;
class Staging;
struct Settings;

/// One metadata entry of a construct, as the manifest lists it.
struct MetadataEntry {
  std::string type;
  Json data;
  /// Where the entry was made, when traces are on.
  std::optional<std::vector<std::string>> trace;
};

class Construct {
 public:
  /// Creates the construct under `scope`; "/" in `id` becomes "--". Throws synth::Error for an
  /// empty identifier or one that `scope` already has.
  Construct(Construct& scope, std::string_view id);
  virtual ~Construct();
  Construct(const Construct&) = delete;
  Construct& operator=(const Construct&) = delete;

  const std::string& Id() const { return id_; }
  Construct* Parent() const { return parent_; }
  const std::vector<Construct*>& Children() const { return children_; }
  Construct* FindChild(std::string_view id) const;

  /// Identifiers from the root's child down to this construct, joined by "/".
  std::string Path() const;
  /// The same identifiers as a list.
  std::vector<std::string> PathComponents() const;
  /// The stack this construct belongs to (a stack belongs to itself); nullptr when none.
  Stack* OwningStack() const { return stack_; }
  /// The run's switches, as the application root parsed them from the context.
  const Settings& RunSettings() const { return settings_; }
  /// The run's staging into the output directory, which the application root owns.
  Staging& RunStaging() const { return staging_; }

  void AddMetadata(std::string type, Json data, std::optional<std::vector<std::string>> trace = std::nullopt);
  const std::vector<MetadataEntry>& Metadata() const { return metadata_; }

  /// Annotations, which the manifest shows and the toolkit prints; `id` acknowledges a warning.
  void AddWarning(std::string_view message, std::string_view id = "",
                  std::source_location where = std::source_location::current());

  /// Every resource below this construct will depend on every resource below `target`.
  void AddDependency(Construct& target) { dependencies_.push_back(&target); }
  const std::vector<Construct*>& Dependencies() const { return dependencies_; }

  void AddPendingTag(Tag tag) { pending_tags_.push_back(std::move(tag)); }
  const std::vector<Tag>& PendingTags() const { return pending_tags_; }

  /// The annotations: warning and error entries carry where they were made unless
  /// traces are turned off. For entries made while a stack is written, which go into the
  /// manifest beside the construct's own.
  MetadataEntry Annotation(std::string type, std::string message,
                           std::source_location where = std::source_location::current()) const;

  /// Word used for this kind of construct in messages ("Stack", "Construct").
  virtual std::string_view Kind() const { return "Construct"; }
  /// Fully qualified name of the construct's kind for the tree file; empty for none.
  virtual std::string Fqn() const { return "aws-quenzel-ziru.synth.Construct"; }
  /// Problems that stop synthesis, each one message.
  virtual std::vector<std::string> Validate() const { return {}; }
  /// The construct's tag set, when it is taggable.
  virtual TagManager* Tags() { return nullptr; }
  /// Attributes for the tree file; null for none.
  virtual Json TreeAttributes() const { return nullptr; }

 protected:
  /// The root of a tree: no scope and an empty identifier. Every construct below it is given
  /// `settings` and `staging`, which must outlive the tree.
  Construct(const Settings& settings, Staging& staging) : settings_(settings), staging_(staging) {}
  /// Marks this construct as a stack, for itself and everything declared in it.
  void BecomeStack(Stack* self) { stack_ = self; }

 private:
  std::string id_;
  Construct* parent_ = nullptr;
  const Settings& settings_;
  Staging& staging_;
  Stack* stack_ = nullptr;
  std::vector<Construct*> children_;
  std::vector<MetadataEntry> metadata_;
  std::vector<Construct*> dependencies_;
  std::vector<Tag> pending_tags_;
};

/// Every construct below `root`, `root` included, a construct before its children.
std::vector<Construct*> WalkTree(Construct& root);
std::vector<const Construct*> WalkTree(const Construct& root);

/// A trace line for code at `where`.
std::string TraceLine(std::source_location where);

}  // namespace synth
