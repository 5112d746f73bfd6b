// The context switches that change what synthesis writes, parsed once from the toolkit's context.
//
// The toolkit passes its switches as context entries; `ParseSettings` reads every one of them
// into this plain struct when the application root is created, so the rest of the library asks
// `settings.minimize_policies` instead of looking a key up by name. The two debugging switches
// the toolkit passes as environment variables (CDK_DEBUG, CDK_DISABLE_STACK_TRACE) are folded in
// too. Every switch is one row of one table (kSwitches, in settings.cc): ParseSettings, the
// entry's choice of what to keep of a context (IsSwitch) and the tests all read that table, so a
// new switch is one row there, one field here and the code that uses it.
//
//   synth::Settings s = synth::ParseSettings(context, synth::DebugSwitches{});
//   s.bootstrap_qualifier;  // "hnb659fds" unless "@aws-cdk/core:bootstrapQualifier" says otherwise
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "synth/json.h"

namespace synth {

/// The toolkit's debugging switches, from its environment variables.
struct DebugSwitches {
  /// CDK_DEBUG is "1", "on" or "true" (any letter case): logical-identifier entries carry a trace.
  bool debug = false;
  /// CDK_DISABLE_STACK_TRACE is not empty: annotations carry no trace.
  bool disable_stack_trace = false;
};

/// Every switch of one run. A key that is absent gives the default shown.
struct Settings {
  /// "aws:cdk:enable-path-metadata": resources carry "aws:cdk:path".
  bool path_metadata = false;
  /// "aws:cdk:enable-asset-metadata": resources built from an asset carry its path.
  bool asset_metadata = false;
  /// Not "aws:cdk:disable-logicalId-metadata": the manifest names each element's logical id.
  bool logical_id_metadata = true;
  /// CDK_DEBUG: those entries say where the element was made.
  bool trace_logical_ids = false;
  /// Neither "aws:cdk:disable-stack-trace" nor CDK_DISABLE_STACK_TRACE: warnings, information
  /// and errors carry a trace.
  bool annotation_traces = true;
  /// Not "aws:cdk:disable-asset-staging": assets are copied into the output directory.
  bool asset_staging = true;
  /// "@aws-cdk/core:bootstrapQualifier".
  std::string bootstrap_qualifier = "hnb659fds";
  /// "@aws-cdk/core:assetHashSalt", mixed into every asset hash.
  std::string asset_hash_salt;
  /// "@aws-cdk/core:suppressTemplateIndentation": the template has no whitespace.
  bool suppress_template_indentation = false;
  /// "@aws-cdk/core:stackResourceLimit"; 0 or less means no limit. A double, as JavaScript holds
  /// it: a limit written with 20 digits is compared and printed the way the toolkit's own would be.
  double stack_resource_limit = 500;
  /// "@aws-cdk/aws-iam:minimizePolicies": policy documents are merged and sorted.
  bool minimize_policies = false;
  /// "@aws-cdk/core:newStyleStackSynthesis" is present and falsy: the legacy layout, which this
  /// library refuses when a stack is created.
  bool legacy_synthesis = false;
  /// "@aws-cdk/core:enableStackNameDuplicates" is present, whatever its value: a CDKv1 flag
  /// refused when a stack is created.
  bool stack_name_duplicates_flag = false;
};

/// One context switch: its key and how its value is read into Settings.
struct ContextSwitch {
  std::string_view key;
  /// Reads the entry's value into `settings`: `value` is nullptr when the context has no such
  /// key (and points at a JSON null when the key is there with null).
  void (*read)(const Json* value, Settings& settings);
  /// The setting the switch gives, as JSON: what tests and the test build compare.
  Json (*setting)(const Settings& settings);
  /// A value, as JSON text, that gives a setting other than the default.
  std::string_view example;
};

/// Every context switch, one row each, in the order ParseSettings reads them. A seam for tests,
/// which try every switch with its example value; ParseSettings reads the table itself.
std::span<const ContextSwitch> ContextSwitches();

/// Reads every switch from `context` (a JSON object) and `debug`.
Settings ParseSettings(const Json& context, const DebugSwitches& debug);

/// True when `key` is one of the context switches: what a context needs to keep of the
/// library's entries.
bool IsSwitch(std::string_view key);

/// Each switch's setting by its key ({"aws:cdk:enable-path-metadata": false, ...}).
Json SettingsJson(const Settings& settings);

/// The text JavaScript's String(value) gives for a context value: a text as it is, numbers as
/// JavaScript prints them, true/false, list members joined by ",", "[object Object]".
std::string ContextText(const Json& value);

/// JavaScript's parseInt(text, 10): leading white space, a sign, then the decimal digits up to
/// the first other character; nothing when there is no digit.
std::optional<double> ParseIntPrefix(std::string_view text);

}  // namespace synth
