#include "synth/settings.h"

#include <cmath>
#include <cstdlib>

namespace synth {
namespace {

// The context switches, each read by ParseSettings.
constexpr std::string_view kPathMetadata = "aws:cdk:enable-path-metadata";
constexpr std::string_view kAssetMetadata = "aws:cdk:enable-asset-metadata";
constexpr std::string_view kDisableLogicalIdMetadata = "aws:cdk:disable-logicalId-metadata";
constexpr std::string_view kDisableStackTrace = "aws:cdk:disable-stack-trace";
constexpr std::string_view kDisableAssetStaging = "aws:cdk:disable-asset-staging";
constexpr std::string_view kBootstrapQualifier = "@aws-cdk/core:bootstrapQualifier";
constexpr std::string_view kAssetHashSalt = "@aws-cdk/core:assetHashSalt";
constexpr std::string_view kSuppressTemplateIndentation = "@aws-cdk/core:suppressTemplateIndentation";
constexpr std::string_view kStackResourceLimit = "@aws-cdk/core:stackResourceLimit";
constexpr std::string_view kMinimizePolicies = "@aws-cdk/aws-iam:minimizePolicies";
constexpr std::string_view kNewStyleStackSynthesis = "@aws-cdk/core:newStyleStackSynthesis";
constexpr std::string_view kEnableStackNameDuplicates = "@aws-cdk/core:enableStackNameDuplicates";
constexpr std::string_view kSwitches[] = {
    kPathMetadata,      kAssetMetadata,        kDisableLogicalIdMetadata,    kDisableStackTrace,
    kDisableAssetStaging, kBootstrapQualifier, kAssetHashSalt,               kSuppressTemplateIndentation,
    kStackResourceLimit, kMinimizePolicies,    kNewStyleStackSynthesis,      kEnableStackNameDuplicates,
};

const Json* Find(const Json& context, std::string_view key) {
  const auto it = context.find(std::string(key));
  return it == context.end() || it->is_null() ? nullptr : &*it;
}

bool IsTrue(const Json& context, std::string_view key) { return Truthy(Find(context, key)); }

// JavaScript's white space and line terminators, which parseInt skips before the number.
size_t WhiteSpaceAt(std::string_view s, size_t i) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\xA0",      // U+00A0
      "\xE1\x9A\x80",  // U+1680
      "\xE2\x80\xA8",  // U+2028
      "\xE2\x80\xA9",  // U+2029
      "\xE2\x80\xAF",  // U+202F
      "\xE2\x81\x9F",  // U+205F
      "\xE3\x80\x80",  // U+3000
      "\xEF\xBB\xBF",  // U+FEFF
  };
  const char c = s[i];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  // U+2000 to U+200A
  if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
    return 3;
  }
  for (std::string_view w : kMultiByte) {
    if (s.substr(i, w.size()) == w) return w.size();
  }
  return 0;
}

}  // namespace

std::string ContextText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return WriteJson(value, 0);
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      return JsNumber(d);
    }
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const Json& item : value) {
        if (!first) out.push_back(',');
        first = false;
        if (!item.is_null()) out += ContextText(item);
      }
      return out;
    }
    case Json::value_t::object: return "[object Object]";
    default: return "null";
  }
}

std::optional<double> ParseIntPrefix(std::string_view text) {
  size_t i = 0;
  for (size_t w; i < text.size() && (w = WhiteSpaceAt(text, i)) != 0;) i += w;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == start) return std::nullopt;
  // strtod rounds the digits to the nearest double, as JavaScript does for the integers it can hold.
  const double magnitude = std::strtod(std::string(text.substr(start, i - start)).c_str(), nullptr);
  return negative ? -magnitude : magnitude;
}

bool IsSwitch(std::string_view key) {
  for (std::string_view known : kSwitches) {
    if (key == known) return true;
  }
  return false;
}

Settings ParseSettings(const Json& context, const DebugSwitches& debug) {
  Settings s;
  s.path_metadata = IsTrue(context, kPathMetadata);
  s.asset_metadata = IsTrue(context, kAssetMetadata);
  s.logical_id_metadata = !IsTrue(context, kDisableLogicalIdMetadata);
  s.trace_logical_ids = debug.debug;
  s.annotation_traces = !debug.disable_stack_trace && !IsTrue(context, kDisableStackTrace);
  s.asset_staging = !IsTrue(context, kDisableAssetStaging);
  if (const Json* qualifier = Find(context, kBootstrapQualifier)) s.bootstrap_qualifier = ContextText(*qualifier);
  if (const Json* salt = Find(context, kAssetHashSalt)) {
    s.asset_hash_salt = salt->is_string() ? salt->get<std::string>() : WriteJson(*salt, 0);
  }
  s.suppress_template_indentation = IsTrue(context, kSuppressTemplateIndentation);
  if (const Json* limit = Find(context, kStackResourceLimit)) {
    // parseInt reads the text form of any value: 1e21 is "1e+21" and so 1, 0.5 is 0.
    if (const auto parsed = ParseIntPrefix(ContextText(*limit))) s.stack_resource_limit = *parsed;
  }
  s.minimize_policies = IsTrue(context, kMinimizePolicies);
  s.legacy_synthesis = context.contains(std::string(kNewStyleStackSynthesis)) && !IsTrue(context, kNewStyleStackSynthesis);
  s.stack_name_duplicates_flag = context.contains(std::string(kEnableStackNameDuplicates));
  return s;
}

}  // namespace synth
