/*
 * Turns the construct tree and the artifacts entered by the stacks into the closing files of the
 * output directory, then checks what was written. Each write goes through WriteFile, which
 * compares the new text with the file already there and queues a new file in the shared batch of
 * names only when they differ. Artifacts gather in memory until WriteManifest copies them into the
 * manifest, so stacks and WriteTree must enter theirs before it. CheckManifest serves both sides:
 * it runs on the manifest before it is written and again in ReadBack, which can find the new
 * manifest only after the batch has been committed.
 */
#include "synth/assembly.h"

#include <memory>
#include <string_view>

#include "synth/atomic_file.h"
#include "synth/construct.h"
#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/files.h"
#include "synth/json_reader.h"
#include "synth/json_writer.h"
#include "synth/stack.h"

namespace synth {

namespace {

// Passes the text on and stops the run should it grow beyond the size it was said to have: the
// bound holds whatever a producer does.
class AtMost : public TextSink {
 public:
  AtMost(TextSink& next, uint64_t size, const std::string& path) : next_(next), left_(size), path_(path) {}
  bool Take(std::string_view piece) override {
    // Compares with what is left instead of adding up a total, so the unsigned count cannot wrap.
    // With a size of 10 and pieces of 6 and 5 bytes, 4 are left after the first, and the second
    // throws before any of it reaches the next sink. A text shorter than the size passes without
    // complaint.
    if (piece.size() > left_) {
      throw Error("write '" + Escaped(path_, kPathChars) + "': the text is longer than the size it was given");
    }
    left_ -= piece.size();
    return next_.Take(piece);
  }

 private:
  TextSink& next_;
  uint64_t left_;
  // Held by reference, like the next sink, so both must outlive this object; WriteFile makes it on
  // the stack of a single producer call.
  const std::string& path_;
};

}  // namespace

void Assembly::WriteFile(const std::string& file, uint64_t size, const Producer& produce) {
  const std::string path = PathOf(file);
  if (size > kMaxAssemblyFileSize) {
    throw Error("write '" + Escaped(path, kPathChars) + "': the file would take " + std::to_string(size) +
                " bytes, more than the " + std::to_string(kMaxAssemblyFileSize) +
                " bytes (128 MiB) a file of the assembly may take; CloudFormation takes a template of 1 MB at most");
  }
  // Each call builds a fresh AtMost, because the producer may run twice, once to compare and once
  // to write. A count shared by both runs would be used up by the first.
  const Producer bounded = [&](TextSink& sink) {
    AtMost at_most(sink, size, path);
    return produce(at_most);
  };
  // A repeated synth rewrites nothing (see WriteFileAtomic).
  if (HoldsExactly(path, bounded)) return;
  RequireFileOrNothing(path);  // before anything is written
  auto out = std::make_unique<NewFile>(outdir_, file, 0644);
  out->Write(bounded);
  names_.Add(std::move(out), file, /*only_files=*/true, OnFailure::kDrop);
}

namespace {

// Builds the JSON of a node and, by recursion, of everything below it, so the call depth follows
// the depth of the tree. The room for five covers id, path, children, attributes and
// constructInfo; the last three are left out when they have nothing to hold.
Json TreeNode(const Construct& node) {
  Json out = ObjectWithRoom(5);
  out["id"] = node.Parent() == nullptr ? "App" : node.Id();
  out["path"] = node.Path();
  if (!node.Children().empty()) {
    Json children = ObjectWithRoom(node.Children().size());
    // Children are keyed by their id, so siblings need distinct ids for each to keep its own
    // entry.
    for (Construct* child : node.Children()) children[child->Id()] = TreeNode(*child);
    out["children"] = std::move(children);
  }
  Json attributes = node.TreeAttributes();
  if (!attributes.is_null()) out["attributes"] = std::move(attributes);
  const std::string fqn = node.Fqn();
  if (!fqn.empty()) out["constructInfo"] = Json{{"fqn", fqn}, {"version", kLibraryVersion}};
  return out;
}

// The construct that represents the tree file in the tree itself.
class TreeMetadata : public Construct {
 public:
  explicit TreeMetadata(Construct& scope) : Construct(scope, "Tree") {}
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.TreeMetadata"; }
};

// True when `env` contains "aws://", account characters (A-Z a-z 0-9 - @ . _), "/" and region
// characters (a-z 0-9 -). Checked by hand: std::regex recurses once per character and
// overflows the stack on an account text of some ten thousand characters.
bool HasEnvironmentSpecification(std::string_view env) {
  const auto account_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '@' ||
           c == '.' || c == '_';
  };
  const auto region_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  for (size_t start = env.find("aws://"); start != std::string_view::npos; start = env.find("aws://", start + 1)) {
    // The account characters exclude "/", so the account ends at the first other character.
    size_t i = start + 6;
    while (i < env.size() && account_char(env[i])) ++i;
    if (i > start + 6 && i + 1 < env.size() && env[i] == '/' && region_char(env[i + 1])) return true;
  }
  return false;
}

void Require(bool ok, const std::string& what) {
  if (!ok) throw Error("Invalid assembly manifest: " + what);
}

}  // namespace

void AddTreeMetadata(Construct& root) { new TreeMetadata(root); }

bool IsAssemblyFileName(std::string_view name, std::string_view stack_id_prefix) {
  if (name == "manifest.json" || name == "tree.json" || name == "cdk.out") return true;
  // For "Demo.template.json" the ending is cut off and "Demo" is judged as a stack name. No name
  // can have both endings, so the first that fits decides.
  for (const std::string_view ending : {".template.json", ".assets.json"}) {
    if (name.ends_with(ending)) {
      return IsStackNameOfIdWithPrefix(name.substr(0, name.size() - ending.size()), stack_id_prefix);
    }
  }
  return false;
}

void Assembly::WriteTree(const Construct& root) {
  WriteJsonFile("tree.json", Json{{"version", "tree-0.1"}, {"tree", TreeNode(root)}}, 2);
  AddArtifact("Tree", Json{{"type", "cdk:tree"}, {"properties", Json{{"file", "tree.json"}}}});
}

void CheckManifest(const Json& manifest) {
  Require(manifest.is_object(), "not an object");
  // The contains test guards the lookup after it, a pattern repeated for each required key below.
  // The version need only be a string; its value is not compared.
  Require(manifest.contains("version") && manifest["version"].is_string(), "\"version\" must be a string");
  if (!manifest.contains("artifacts")) return;
  Require(manifest["artifacts"].is_object(), "\"artifacts\" must be an object");
  for (const auto& [id, artifact] : manifest["artifacts"].items()) {
    const std::string where = "artifact '" + id + "'";
    Require(artifact.is_object(), where + " must be an object");
    Require(artifact.contains("type") && artifact["type"].is_string(), where + " needs a \"type\"");
    // The reference points into the manifest, and asking for a string is valid only because the
    // line above has established the type.
    const std::string& type = artifact["type"].get_ref<const std::string&>();
    Require(type == "aws:cloudformation:stack" || type == "cdk:asset-manifest" || type == "cdk:tree",
            where + " has an unknown type '" + type + "'");
    const bool is_stack = type == "aws:cloudformation:stack";
    if (is_stack) {
      Require(artifact.contains("environment") && artifact["environment"].is_string(), where + " needs an environment");
    }
    Require(artifact.contains("properties") && artifact["properties"].is_object(), where + " needs properties");
    const Json& properties = artifact["properties"];
    // A stack names its file under "templateFile"; asset manifests and the tree use "file".
    const char* file_key = is_stack ? "templateFile" : "file";
    Require(properties.contains(file_key) && properties[file_key].is_string(),
            where + " needs \"" + file_key + "\"");
    if (artifact.contains("metadata")) {
      Require(artifact["metadata"].is_object(), where + " metadata must be an object");
      for (const auto& [path, entries] : artifact["metadata"].items()) {
        Require(entries.is_array(), where + " metadata '" + path + "' must be a list");
        for (const Json& entry : entries) {
          Require(entry.is_object() && entry.contains("type") && entry["type"].is_string(),
                  where + " metadata '" + path + "' has an entry without a type");
        }
      }
    }
  }
}

void Assembly::WriteManifest() {
  const Json manifest{{"version", kAssemblyVersion}, {"artifacts", artifacts_}};
  // Checked before either file is written, so a malformed artifact stops the run without queueing
  // a manifest.
  CheckManifest(manifest);
  WriteJsonFile("manifest.json", manifest, 2);
  WriteFile("cdk.out", std::string(R"({"version":")") + kAssemblyVersion + "\"}");
}

void Assembly::ReadBack() const {
  const Json manifest = ParseJson(ReadFile(PathOf("manifest.json")), PathOf("manifest.json"));
  CheckManifest(manifest);
  for (const auto& [id, artifact] : manifest["artifacts"].items()) {
    // Only stacks carry an environment that CheckManifest has shown to be a string, so other
    // artifacts are skipped before it is read.
    if (artifact["type"] != "aws:cloudformation:stack") continue;
    const std::string& env = artifact["environment"].get_ref<const std::string&>();
    if (!HasEnvironmentSpecification(env)) {
      throw Error("Unable to parse environment specification " + Quoted(env, 256) +
                  ". Expected format: aws://account/region");
    }
  }
}

}  // namespace synth
