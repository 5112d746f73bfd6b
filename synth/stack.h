// A stack: the unit of deployment, one CloudFormation template in the cloud assembly.
//
// The stack's name and artifact identifier derive from its construct identifier; its account
// and region are literal texts (possibly empty), and every value derived from them, such as
// the bootstrap bucket, uses them as they are. Synthesis renders the template, the asset
// manifest and the stack's artifact.
//
//   synth::Stack stack(app, "VuzIzevivaZiru-dev", {synth::Environment{"123456789012", "eu-west-1"}});
//   stack.Synthesizer().file_asset_bucket;  // "cdk-hnb659fds-assets-123456789012-eu-west-1"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "synth/construct.h"

namespace synth {

class Assembly;

/// Where a stack deploys to: both texts may be empty.
struct Environment {
  std::string account;
  std::string region;
};

/// The settings a stack is created with; unset fields take the library's defaults.
struct StackProps {
  std::optional<Environment> env;
};

/// The names of the toolkit's bootstrap resources that the stack deploys through.
struct SynthesizerSettings {
  std::string file_asset_bucket;
  std::string object_key_prefix;
  std::string deploy_role;
  std::string cfn_execution_role;
  std::string file_publishing_role;
  std::string lookup_role;
  std::string bootstrap_version_parameter;
};

/// A file asset as the asset manifest lists it.
struct FileAsset {
  std::string hash;
  /// Relative to the output directory, or absolute when staging is turned off.
  std::string path;
  /// "file" or "zip".
  std::string packaging;
  std::string object_key;
};

/// Where a published asset lands.
struct AssetLocation {
  std::string bucket;
  std::string object_key;
};

class Stack : public Construct {
 public:
  /// Creates the stack directly under the application root `scope`; throws synth::Error
  /// under any other construct, for an invalid name, or for a context switch it refuses.
  Stack(Construct& scope, std::string_view id, const StackProps& props);

  /// The stack that `construct` belongs to; throws when it is in none.
  static Stack& Of(const Construct& construct);

  /// The stack's name, which is also its artifact's id: the stack's files are named by it.
  const std::string& ArtifactId() const { return stack_name_; }
  const std::string& Region() const { return env_.region; }
  /// "aws://" + account + "/" + region.
  std::string EnvironmentText() const { return "aws://" + env_.account + "/" + env_.region; }
  std::string TemplateFileName() const { return ArtifactId() + ".template.json"; }
  const SynthesizerSettings& Synthesizer() const { return synthesizer_; }

  /// Enters a file asset in the stack's asset manifest (once per hash) and returns where it
  /// will be published.
  AssetLocation AddFileAsset(const FileAsset& asset);

  /// Adds the bootstrap version parameter and its check as the last children, once; part of
  /// preparing the tree for synthesis.
  void AddBootstrapElements();

  /// Writes the template, the asset manifest and their artifacts; changes nothing in the tree.
  void Synthesize(Assembly& assembly) const;

  std::string_view Kind() const override { return "Stack"; }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.Stack"; }
  TagManager* Tags() override { return &tags_; }

 private:
  /// The template's sections; `notes` receives the information entry that the count of
  /// resources gives the stack.
  Json RenderTemplate(std::vector<MetadataEntry>& notes) const;
  Json StackArtifact(const std::string& template_object_key, const std::string& assets_artifact_id,
                     const std::vector<MetadataEntry>& notes) const;

  Environment env_;
  std::string stack_name_;
  SynthesizerSettings synthesizer_;
  TagManager tags_{"aws:cdk:stack"};
  std::vector<FileAsset> assets_;
};

/// True when `name` is a stack name CloudFormation takes: ^[A-Za-z][A-Za-z0-9-]*$.
bool IsValidStackName(std::string_view name);

/// The stack name a construct identifier gives: the identifier itself up to 128 characters,
/// else its letters and digits, shortened with a hash when still too long.
std::string StackNameFromId(const std::string& id);

/// True when `name` is the stack name (and so the artifact identifier) that some construct
/// identifier beginning with `prefix` gives: `prefix` and letters, digits and hyphens, or, from
/// an identifier over 128 characters, the letters and digits of `prefix` and more of them; 128
/// characters at most. An empty `prefix` gives none.
bool IsStackNameOfIdWithPrefix(std::string_view name, std::string_view prefix);

}  // namespace synth
