/*
 * Turns the toolkit's context into a Settings through one constant table, kSwitches, whose rows
 * pair a key with a reader, a getter and an example. ParseSettings runs each row's reader over the
 * context and then applies the debugging switches; SettingsJson runs the getters to lay the result
 * out as JSON by key. The qualifier and the resource limit pass through ContextText, and the limit
 * then through ParseIntPrefix, so that values of other types convert as they do in JavaScript.
 */
#include "synth/settings.h"

#include <cmath>
#include <cstdlib>

#include "synth/json_writer.h"

namespace synth {
namespace {

// A value that is there and not null.
const Json* Given(const Json* value) { return value == nullptr || value->is_null() ? nullptr : value; }

// The context switches. A row's reader sees the entry's value, or nullptr for an absent key.
const ContextSwitch kSwitches[] = {
    {"aws:cdk:enable-path-metadata", [](const Json* v, Settings& s) { s.path_metadata = Truthy(v); },
     [](const Settings& s) { return Json(s.path_metadata); }, "true"},
    {"aws:cdk:enable-asset-metadata", [](const Json* v, Settings& s) { s.asset_metadata = Truthy(v); },
     [](const Settings& s) { return Json(s.asset_metadata); }, "true"},
    {"aws:cdk:disable-logicalId-metadata", [](const Json* v, Settings& s) { s.logical_id_metadata = !Truthy(v); },
     [](const Settings& s) { return Json(s.logical_id_metadata); }, "true"},
    {"aws:cdk:disable-stack-trace", [](const Json* v, Settings& s) { s.annotation_traces = !Truthy(v); },
     [](const Settings& s) { return Json(s.annotation_traces); }, "true"},
    {"aws:cdk:disable-asset-staging", [](const Json* v, Settings& s) { s.asset_staging = !Truthy(v); },
     [](const Settings& s) { return Json(s.asset_staging); }, "true"},
    {"@aws-cdk/core:bootstrapQualifier",
     [](const Json* v, Settings& s) {
       // Absent and null both keep the default, but an empty string replaces it with an empty
       // qualifier.
       if (Given(v)) s.bootstrap_qualifier = ContextText(*v);
     },
     [](const Settings& s) { return Json(s.bootstrap_qualifier); }, R"("q")"},
    {"@aws-cdk/core:assetHashSalt",
     [](const Json* v, Settings& s) {
       // Other kinds of value are taken as JSON text, not through ContextText, which would turn
       // every object into the same "[object Object]" and so give different salts one value.
       if (Given(v)) s.asset_hash_salt = v->is_string() ? v->get<std::string>() : WriteJson(*v, 0);
     },
     [](const Settings& s) { return Json(s.asset_hash_salt); }, R"("pepper")"},
    {"@aws-cdk/core:suppressTemplateIndentation",
     [](const Json* v, Settings& s) { s.suppress_template_indentation = Truthy(v); },
     [](const Settings& s) { return Json(s.suppress_template_indentation); }, "true"},
    {"@aws-cdk/core:stackResourceLimit",
     [](const Json* v, Settings& s) {
       // parseInt reads the text form of any value: 1e21 is "1e+21" and so 1, 0.5 is 0.
       if (!Given(v)) return;
       // Text without leading digits, such as "ten" or "true", leaves the 500 already there.
       if (const auto parsed = ParseIntPrefix(ContextText(*v))) s.stack_resource_limit = *parsed;
     },
     [](const Settings& s) { return Json(s.stack_resource_limit); }, "7"},
    {"@aws-cdk/aws-iam:minimizePolicies", [](const Json* v, Settings& s) { s.minimize_policies = Truthy(v); },
     [](const Settings& s) { return Json(s.minimize_policies); }, "true"},
    // Present and falsy, null included.
    {"@aws-cdk/core:newStyleStackSynthesis",
     [](const Json* v, Settings& s) { s.legacy_synthesis = v != nullptr && !Truthy(v); },
     [](const Settings& s) { return Json(s.legacy_synthesis); }, "false"},
    // Present, whatever its value.
    {"@aws-cdk/core:enableStackNameDuplicates",
     [](const Json* v, Settings& s) { s.stack_name_duplicates_flag = v != nullptr; },
     [](const Settings& s) { return Json(s.stack_name_duplicates_flag); }, "true"},
};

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
  // The result is the length in bytes of the white space at `i`, 0 for anything else; `i` must be
  // below s.size(), as the loop in ParseIntPrefix ensures.
  const char c = s[i];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  // U+2000 to U+200A
  if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
    return 3;
  }
  for (std::string_view w : kMultiByte) {
    // substr stops at the end of the text, so a sequence cut short there compares unequal instead
    // of being read past the end.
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
        // A null member adds nothing, but its comma is already out: [1, null, "a", [2, 3]] gives
        // "1,,a,2,3", the inner list flattened by the recursion.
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
  // Advances by whole characters: for "\xC2\xA0 9", i goes from 0 to 2 to 3, where the 9 ends the
  // loop.
  for (size_t w; i < text.size() && (w = WhiteSpaceAt(text, i)) != 0;) i += w;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // A sign with no digit after it, as in "-" or "+x", counts as no number.
  if (i == start) return std::nullopt;
  // strtod rounds the digits to the nearest double, as JavaScript does for the integers it can hold.
  const double magnitude = std::strtod(std::string(text.substr(start, i - start)).c_str(), nullptr);
  return negative ? -magnitude : magnitude;
}

std::span<const ContextSwitch> ContextSwitches() { return kSwitches; }

bool IsSwitch(std::string_view key) {
  for (const ContextSwitch& row : kSwitches) {
    if (key == row.key) return true;
  }
  return false;
}

Settings ParseSettings(const Json& context, const DebugSwitches& debug) {
  Settings s;
  for (const ContextSwitch& row : kSwitches) {
    const auto it = context.find(std::string(row.key));
    // Runs for an absent key too: a reader given nullptr can tell it from a null value, as the
    // newStyleStackSynthesis row must.
    row.read(it == context.end() ? nullptr : &*it, s);
  }
  s.trace_logical_ids = debug.debug;
  // Has to follow the loop: the disable-stack-trace row assigns annotation_traces whether or not
  // its key is there, and would turn the traces back on.
  if (debug.disable_stack_trace) s.annotation_traces = false;
  return s;
}

Json SettingsJson(const Settings& settings) {
  Json out = Json::object();
  // The value is the field's, not the switch's: with "aws:cdk:disable-asset-staging" true, its key
  // maps to false. trace_logical_ids has no row and so does not appear.
  for (const ContextSwitch& row : kSwitches) out[std::string(row.key)] = row.setting(settings);
  return out;
}

}  // namespace synth
