/*
 * Turns one stack's part of the construct tree into a CloudFormation template, an asset manifest
 * and two artifacts of the assembly. The constructor settles the name, the environment and the
 * bootstrap resource names once, and the later steps read them from there. File assets and the
 * bootstrap elements must be added before Synthesize, which is const and writes what it finds.
 * Synthesize renders the template, measures and hashes it while it streams to its file, then lists
 * it as an asset under that hash. Notes gathered on the way (resource count, template size) travel
 * in a local list into the stack artifact's metadata, so that artifact is built last.
 */
#include "synth/stack.h"

#include <algorithm>
#include <map>

#include "synth/assembly.h"
#include "synth/atomic_file.h"
#include "synth/cfn.h"
#include "synth/digest.h"
#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/files.h"
#include "synth/json_writer.h"
#include "synth/logical_id.h"
#include "synth/settings.h"
#include "synth/text.h"

namespace synth {
namespace {

constexpr size_t kMaxStackNameLength = 128;
// Both sizes are compared with the template's length in UTF-16 code units, not its bytes in the
// file.
constexpr size_t kTemplateSizeWarning = 800000;
constexpr size_t kTemplateSizeLimit = 1000000;
// Raising this lengthens the list of refused versions in AddBootstrapElements and changes the
// manifests, but the assertion's message there spells out the 6 and has to be changed with it.
constexpr int kRequiredBootstrapVersion = 6;
constexpr int kLookupRoleBootstrapVersion = 8;

// Replaces from left to right and resumes after the inserted text, so a `to` that contains `from`
// is not replaced again. `from` must not be empty: it would match at each position and the loop
// would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Fills the three placeholders one after the other, so text put in by an earlier step is searched
// again by the later ones. "${AWS::Partition}" has no step here and stays in the role names for
// the deployment to resolve. With empty account and region the separators remain: qualifier
// "hnb659fds" gives the bucket "cdk-hnb659fds-assets--".
SynthesizerSettings MakeSynthesizer(const std::string& qualifier, const Environment& env) {
  const auto fill = [&](std::string_view pattern) {
    std::string s = ReplaceAll(std::string(pattern), "${Qualifier}", qualifier);
    s = ReplaceAll(s, "${AWS::AccountId}", env.account);
    return ReplaceAll(s, "${AWS::Region}", env.region);
  };
  SynthesizerSettings s;
  s.file_asset_bucket = fill("cdk-${Qualifier}-assets-${AWS::AccountId}-${AWS::Region}");
  s.object_key_prefix = "";
  s.deploy_role = fill("arn:${AWS::Partition}:iam::${AWS::AccountId}:role/cdk-${Qualifier}-deploy-role-${AWS::AccountId}-${AWS::Region}");
  s.cfn_execution_role = fill("arn:${AWS::Partition}:iam::${AWS::AccountId}:role/cdk-${Qualifier}-cfn-exec-role-${AWS::AccountId}-${AWS::Region}");
  s.file_publishing_role = fill("arn:${AWS::Partition}:iam::${AWS::AccountId}:role/cdk-${Qualifier}-file-publishing-role-${AWS::AccountId}-${AWS::Region}");
  s.lookup_role = fill("arn:${AWS::Partition}:iam::${AWS::AccountId}:role/cdk-${Qualifier}-lookup-role-${AWS::AccountId}-${AWS::Region}");
  s.bootstrap_version_parameter = fill("/cdk-bootstrap/${Qualifier}/version");
  return s;
}

/// What the template's text is, taken as it streams past.
struct TemplateText {
  /// Its length as JavaScript counts it, in UTF-16 code units.
  size_t length = 0;
  // Serves as the template asset's hash and as the stem of its object key.
  std::string sha256;
};

// Passes the text on to `next` and measures it. The JSON writer writes well-formed UTF-8 (a
// lone surrogate as its escape), so the length counts by single bytes, whatever piece a
// character's bytes fall in: one unit for each byte that begins a character, a second for the
// first byte of a four-byte character (a surrogate pair in JavaScript).
class Measure : public TextSink {
 public:
  // Keeps a reference only: `next` must outlive this object.
  explicit Measure(TextSink& next) : next_(next) {}

  // Counts and hashes the piece before handing it on, so the measures describe what was offered to
  // `next`. They are meaningful only when each Take returned true.
  bool Take(std::string_view piece) override {
    // Counted in a local: a store to the member could change the bytes as far as the compiler
    // knows (they are chars), which keeps it from counting many bytes at once.
    size_t units = 0;
    for (const char c : piece) {
      const auto b = static_cast<unsigned char>(c);
      // Bytes C3 A9 (one character) count 1 + 0 = 1. The four bytes F0 9F 98 80 count 2 + 0 + 0 +
      // 0 = 2, as JavaScript's length does.
      units += static_cast<size_t>((b & 0xC0) != 0x80) + static_cast<size_t>(b >= 0xF0);
    }
    length_ += units;
    sha256_.Update(piece);
    return next_.Take(piece);
  }

  /// The measures of all the text taken; the object is spent afterwards.
  TemplateText Result() { return TemplateText{length_, sha256_.HexDigest()}; }

 private:
  TextSink& next_;
  size_t length_ = 0;
  Sha256 sha256_;
};

}  // namespace

// ^[A-Za-z][A-Za-z0-9-]*$, checked by hand like every pattern here (std::regex recurses once per
// character).
bool IsValidStackName(std::string_view name) {
  // Compares ranges instead of calling isalpha, whose answer depends on the locale and which is
  // undefined for negative chars, such as the bytes of non-ASCII text where char is signed.
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The empty test comes first, since name[0] may not be read from an empty view.
  if (name.empty() || !letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-'; });
}

// An identifier of up to 128 units comes back untouched, even when it holds characters no stack
// name may have; the constructor's check refuses those.
std::string StackNameFromId(const std::string& id) {
  if (JsLength(id) <= kMaxStackNameLength) return id;
  // Dropping punctuation may be enough: 130 characters with three hyphens leave 127, which are
  // used without a hash. Long identifiers that differ only in their punctuation can thus give the
  // same name.
  const std::string stripped = RemoveNonAlphanumeric(id);
  if (stripped.size() <= kMaxStackNameLength) return stripped;
  // 60 + 60 characters leave 8 of the 128 for the hash. It is taken over the whole identifier, not
  // the stripped text, so identifiers that differ only in the dropped middle or in punctuation
  // still get different names, barring a hash collision.
  return stripped.substr(0, 60) + stripped.substr(stripped.size() - 60) + Md5Prefix8(id);
}

// Tests the two forms StackNameFromId can give. For the prefix "my-app", "my-app-dev" passes as an
// identifier kept as it is, and "myappdev" as one whose punctuation was stripped.
bool IsStackNameOfIdWithPrefix(std::string_view name, std::string_view prefix) {
  if (prefix.empty() || name.size() > kMaxStackNameLength) return false;
  const auto alphanumeric = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.starts_with(prefix) && IsValidStackName(name)) return true;
  const std::string stripped = RemoveNonAlphanumeric(std::string(prefix));
  // A prefix of punctuation alone strips to nothing, which every name starts with; the empty test
  // keeps it from matching all alphanumeric names.
  return !stripped.empty() && name.starts_with(stripped) && std::all_of(name.begin(), name.end(), alphanumeric);
}

Stack::Stack(Construct& scope, std::string_view id, const StackProps& props)
    : Construct(scope, id), env_(props.env.value_or(Environment{})) {
  // Only the root has no parent, so a scope with a parent is some construct below it.
  if (scope.Parent() != nullptr) throw Error("A stack is declared directly under the application root");
  BecomeStack(this);
  stack_name_ = StackNameFromId(Id());
  // Catches identifiers that StackNameFromId passed through, such as "my_stack", and long ones
  // whose first letter or digit is a digit.
  if (!IsValidStackName(stack_name_)) {
    throw Error("Stack name must match the regular expression: /^[A-Za-z][A-Za-z0-9-]*$/, got '" +
                Escaped(stack_name_, 200) + "'");
  }
  const Settings& settings = RunSettings();
  if (settings.stack_name_duplicates_flag) {
    throw Error(
        "Unsupported feature flag '@aws-cdk/core:enableStackNameDuplicates'. This flag existed on CDKv1 but has been "
        "removed in CDKv2. CDK will now behave as the same as when the flag is enabled.");
  }
  if (settings.legacy_synthesis) {
    // The older layout (assets as template parameters, no bootstrap roles) is not built here.
    throw Error(
        "The context turns '@aws-cdk/core:newStyleStackSynthesis' off, which asks for the legacy synthesis layout; "
        "only the bootstrap-based layout is supported: remove the entry or set it to true");
  }
  // Needs env_ already set, which the initializer list has done. The names are not computed again
  // afterwards.
  synthesizer_ = MakeSynthesizer(settings.bootstrap_qualifier, env_);
}

Stack& Stack::Of(const Construct& construct) {
  if (Stack* stack = construct.OwningStack()) return *stack;
  throw Error("construct '" + Escaped(construct.Path()) + "' is not in a stack");
}

// Of several assets with one hash the first is listed, while the location returned carries the key
// of the asset passed in. Callers must therefore give equal hashes equal object keys, or the
// location would name an object the manifest does not publish.
AssetLocation Stack::AddFileAsset(const FileAsset& asset) {
  const auto same = [&](const FileAsset& a) { return a.hash == asset.hash; };
  if (std::find_if(assets_.begin(), assets_.end(), same) == assets_.end()) assets_.push_back(asset);
  return AssetLocation{synthesizer_.file_asset_bucket, asset.object_key};
}

void Stack::AddBootstrapElements() {
  // The child's name is the mark that this has run: a second call, or a child already added under
  // that name, leaves both elements out.
  if (FindChild("BootstrapVersion") != nullptr) return;
  new CfnFixedElement(
      *this, "BootstrapVersion", "Parameters",
      Json{{"Type", "AWS::SSM::Parameter::Value<String>"},
           {"Default", synthesizer_.bootstrap_version_parameter},
           {"Description",
            "Version of the CDK Bootstrap resources in this environment, automatically retrieved from SSM Parameter "
            "Store. [cdk:skip]"}});
  // Lists the versions that are too old, "1" to "5", as texts. The rule asserts that the parameter
  // is not among them: "4" fails, while "6" and any later version pass without being listed.
  Json versions = Json::array();
  for (int v = 1; v < kRequiredBootstrapVersion; ++v) versions.push_back(std::to_string(v));
  const Json contains{{"Fn::Contains", Json::array({versions, Json{{"Ref", "BootstrapVersion"}}})}};
  new CfnFixedElement(
      *this, "CheckBootstrapVersion", "Rules",
      Json{{"Assertions",
            Json::array({Json{{"Assert", Json{{"Fn::Not", Json::array({contains})}}},
                              {"AssertDescription",
                               "CDK bootstrap stack version 6 required. Please run 'cdk bootstrap' with a recent "
                               "version of the CDK CLI."}}})}});
}

// Works in two passes: the first collects the stack's own elements and counts them per section,
// the second renders them into sections created with room for those counts.
Json Stack::RenderTemplate(std::vector<MetadataEntry>& notes) const {
  std::vector<const CfnElement*> elements;
  std::map<std::string, size_t> section_sizes;
  for (const Construct* c : WalkTree(*this)) {
    const auto* element = dynamic_cast<const CfnElement*>(c);
    // An element below this stack in the tree may belong to another stack, whose template then has
    // to hold it.
    if (element == nullptr || element->OwningStack() != this) continue;
    elements.push_back(element);
    ++section_sizes[element->Section()];
  }
  Json sections = ObjectWithRoom(section_sizes.size());
  std::vector<std::pair<std::string, int>> type_counts;  // in order of first appearance
  int resource_count = 0;
  for (const CfnElement* element : elements) {
    const std::string id = element->LogicalId();
    Json& section = sections[element->Section()];
    // Indexing a section for the first time creates it as null; the first element turns it into an
    // object.
    if (section.is_null()) section = ObjectWithRoom(section_sizes[element->Section()]);
    // Checked before the assignment, which would otherwise silently replace the earlier element.
    // Identifiers clash only within one section.
    if (section.contains(id)) {
      throw Error("section '" + element->Section() + "' already contains '" + Escaped(id) + "'");
    }
    section[id] = element->Render();
    if (const auto* resource = dynamic_cast<const CfnResource*>(element)) {
      ++resource_count;
      // A linear search over a vector, not a map, keeps the types in order of first appearance for
      // the error text.
      auto it = std::find_if(type_counts.begin(), type_counts.end(),
                             [&](const auto& tc) { return tc.first == resource->Type(); });
      if (it == type_counts.end()) {
        type_counts.emplace_back(resource->Type(), 1);
      } else {
        ++it->second;
      }
    }
  }

  const Settings& settings = RunSettings();
  const double limit = settings.stack_resource_limit;
  // A limit of zero or less turns both checks off. With a limit of 500, 501 resources throw, and
  // 400 to 500 add the note below.
  if (limit > 0 && resource_count > limit) {
    std::string counts;
    for (const auto& [type, n] : type_counts) {
      if (!counts.empty()) counts += ", ";
      counts += type + " (" + std::to_string(n) + ")";
    }
    throw Error("Number of resources in stack '" + Escaped(Path()) + "': " + std::to_string(resource_count) +
                " is greater than allowed maximum of " + JsNumber(limit) + ": " + counts);
  }
  if (limit > 0 && resource_count >= limit * 0.8) {
    // Goes into the caller's list rather than onto the construct, because rendering must leave the
    // tree as it was.
    notes.push_back(Annotation("aws:cdk:info", "Number of resources: " + std::to_string(resource_count) +
                                                   " is approaching allowed maximum of " + JsNumber(limit)));
  }

  return sections;
}

namespace {

// The manifest metadata of the stack's subtree: "/" + path to entries, in walk order. The stack's
// own entries are followed by `notes`, what writing its template gave it, and its tags.
Json ArtifactMetadata(const Stack& stack, const TagManager& tags, const std::vector<MetadataEntry>& notes) {
  const bool logical_ids = stack.RunSettings().logical_id_metadata;
  const bool trace_ids = stack.RunSettings().trace_logical_ids;

  Json metadata = Json::object();
  for (const Construct* c : WalkTree(stack)) {
    Json entries = Json::array();
    const auto add = [&](const MetadataEntry& e) {
      Json entry{{"type", e.type}, {"data", e.data}};
      if (e.trace) entry["trace"] = *e.trace;
      entries.push_back(std::move(entry));
    };
    // Comes before the construct's own metadata, so the logical identifier is the first entry of
    // an element.
    if (const auto* element = dynamic_cast<const CfnElement*>(c); element != nullptr && logical_ids) {
      MetadataEntry entry{"aws:cdk:logicalId", element->LogicalId(), std::nullopt};
      if (trace_ids) entry.trace = std::vector<std::string>{"at " + element->Fqn() + " (" + element->Path() + ")"};
      add(entry);
    }
    for (const MetadataEntry& e : c->Metadata()) add(e);
    if (c == &stack) {
      for (const MetadataEntry& e : notes) add(e);
      if (!tags.Empty()) add(MetadataEntry{"aws:cdk:stack-tags", tags.RenderList(), std::nullopt});
    }
    // Constructs without entries get no key at all.
    if (!entries.empty()) metadata["/" + c->Path()] = std::move(entries);
  }
  return metadata;
}

}  // namespace

Json Stack::StackArtifact(const std::string& template_object_key, const std::string& assets_artifact_id,
                          const std::vector<MetadataEntry>& notes) const {
  Json properties = Json::object();
  properties["templateFile"] = TemplateFileName();
  properties["terminationProtection"] = false;
  if (!tags_.Empty()) properties["tags"] = tags_.RenderObject();
  properties["validateOnSynth"] = false;
  properties["assumeRoleArn"] = synthesizer_.deploy_role;
  properties["cloudFormationExecutionRoleArn"] = synthesizer_.cfn_execution_role;
  // Has to name the same bucket and key under which Synthesize lists the template in the asset
  // manifest, since the deployment reads the template from there.
  properties["stackTemplateAssetObjectUrl"] = "s3://" + synthesizer_.file_asset_bucket + "/" + template_object_key;
  properties["requiresBootstrapStackVersion"] = kRequiredBootstrapVersion;
  properties["bootstrapStackVersionSsmParameter"] = synthesizer_.bootstrap_version_parameter;
  properties["additionalDependencies"] = Json::array({assets_artifact_id});
  // The lookup role carries its own minimum version, 8, higher than the 6 the stack itself asks
  // for.
  properties["lookupRole"] = Json{{"arn", synthesizer_.lookup_role},
                                  {"requiresBootstrapStackVersion", kLookupRoleBootstrapVersion},
                                  {"bootstrapStackVersionSsmParameter", synthesizer_.bootstrap_version_parameter}};
  Json artifact = Json::object();
  artifact["type"] = "aws:cloudformation:stack";
  artifact["environment"] = EnvironmentText();
  artifact["properties"] = std::move(properties);
  artifact["dependencies"] = Json::array({assets_artifact_id});
  artifact["metadata"] = ArtifactMetadata(*this, tags_, notes);
  artifact["displayName"] = Path();
  return artifact;
}

void Stack::Synthesize(Assembly& assembly) const {
  std::vector<MetadataEntry> notes;
  // `notes` is filled here first, so the resource note precedes any size warning in the metadata.
  const Json sections = RenderTemplate(notes);

  // The template streams into its file; its length and hash are taken on the way, since the
  // indented text of a deeply nested value is far longer than the value.
  const bool compact = RunSettings().suppress_template_indentation;
  const int indent = compact ? 0 : 1;
  TemplateText text;
  // The measuring sink is local to the callback, so its count and hash begin with the first byte
  // written. `text` is set only once the whole template was written; a failed write returns false
  // before that.
  assembly.WriteFile(TemplateFileName(), JsonSize(sections, indent), [&](TextSink& file) {
    Measure measure(file);
    if (!WriteJson(sections, indent, measure)) return false;
    text = measure.Result();
    return true;
  });
  // Strictly greater: 800000 units give no warning, 800001 "is approaching", 1000001 "exceeds".
  // Even past the limit this only warns, and synthesis goes on.
  if (text.length > kTemplateSizeWarning) {
    notes.push_back(Annotation(
        "aws:cdk:warning",
        std::string("Template size ") + (text.length > kTemplateSizeLimit ? "exceeds" : "is approaching") +
            " limit: " + std::to_string(text.length) + "/" + std::to_string(kTemplateSizeLimit) +
            ". Split resources into multiple stacks" +
            (compact ? " to reduce template size" : " or set suppressTemplateIndentation to reduce template size") +
            ". [ack: @aws-cdk/core:Stack.templateSize]"));
  }

  // The template is the last asset; it shares an entry only with an asset of the same hash.
  const std::string& template_hash = text.sha256;
  const FileAsset template_asset{template_hash, TemplateFileName(), "file",
                                 synthesizer_.object_key_prefix + template_hash + ".json"};
  // A copy, because the method is const: adding the template to assets_ itself would make a second
  // synthesis list it too.
  std::vector<FileAsset> assets = assets_;
  const auto same = [&](const FileAsset& a) { return a.hash == template_hash; };
  if (std::find_if(assets.begin(), assets.end(), same) == assets.end()) assets.push_back(template_asset);

  Json files = Json::object();
  for (const FileAsset& asset : assets) {
    Json destination{{"bucketName", synthesizer_.file_asset_bucket},
                     {"objectKey", asset.object_key},
                     {"region", env_.region},
                     {"assumeRoleArn", synthesizer_.file_publishing_role}};
    // Files are keyed by hash, which is why equal hashes were merged before. The destination key
    // joins account and region, as in "123456789012-eu-west-1", and is just "-" when both are
    // empty.
    files[asset.hash] = Json{{"source", Json{{"path", asset.path}, {"packaging", asset.packaging}}},
                             {"destinations", Json{{env_.account + "-" + env_.region, std::move(destination)}}}};
  }
  const std::string assets_file = ArtifactId() + ".assets.json";
  assembly.WriteJsonFile(assets_file, Json{{"version", kAssemblyVersion}, {"files", files}, {"dockerImages", Json::object()}}, 2);
  const std::string assets_artifact_id = ArtifactId() + ".assets";
  // The stack artifact names this identifier as its dependency, so both must use the same text.
  assembly.AddArtifact(assets_artifact_id,
                       Json{{"type", "cdk:asset-manifest"},
                            {"properties", Json{{"file", assets_file},
                                                {"requiresBootstrapStackVersion", kRequiredBootstrapVersion},
                                                {"bootstrapStackVersionSsmParameter", synthesizer_.bootstrap_version_parameter}}}});
  // Comes after the size check, so that the metadata holds the complete notes.
  assembly.AddArtifact(ArtifactId(), StackArtifact(template_asset.object_key, assets_artifact_id, notes));
}

}  // namespace synth
