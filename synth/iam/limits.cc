/*
 * Computes deploy warnings for a role's inline policies and returns them as values rather than
 * throwing for what it finds. InlinePolicyWarnings drives the rest: it sorts the policy names,
 * asks PolicyNameWarning and EffectWarnings about each policy, and adds up PolicyCharacters of the
 * rendered documents for a final size check. The helpers share no state, so each can also be
 * called alone. Names and effects from the input pass through Quoted or OneLine before they enter
 * a message.
 */
#include "synth/iam/limits.h"

#include <algorithm>
#include <string>

#include "synth/excerpt.h"
#include "synth/json.h"
#include "synth/json_writer.h"
#include "synth/name_order.h"
#include "synth/text.h"

namespace synth::iam {
namespace {

// Plain ASCII ranges, so the bytes of a UTF-8 letter such as ö (C3 B6) fail one by one.
bool IsPolicyNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("+=,.@_-").find(c) != std::string_view::npos;
}

// Characters (code points) of UTF-8 text, whitespace left out.
size_t CharactersWithoutWhitespace(std::string_view utf8) {
  // Bytes of the form 10xxxxxx continue a character and are skipped, so ö (C3 B6) counts once, by
  // its first byte.
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte & 0xC0) != 0x80 && c != ' ' && c != '\t' && c != '\n' && c != '\r';
  }));
}

// The Effect as a warning quotes it: a short escaped excerpt, as refusals quote input (the
// toolkit prints warnings on the user's terminal).
std::string EffectExcerpt(const Json& effect) {
  if (effect.is_string()) return Quoted(effect.get_ref<const std::string&>());
  return OneLine(WriteJson(effect, 0), kExcerptChars);
}

}  // namespace

std::optional<DeployWarning> PolicyNameWarning(std::string_view name) {
  // size() counts bytes, which equals characters for a name that passes, since the character test
  // admits ASCII alone.
  const bool valid = !name.empty() && name.size() <= kMaxPolicyNameLength &&
                     std::all_of(name.begin(), name.end(), IsPolicyNameCharacter);
  if (valid) return std::nullopt;
  return DeployWarning{"Inline policy name " + Quoted(name) +
                           " is one IAM refuses: a policy name is 1 to 128 characters of letters, digits and "
                           "+=,.@_- (this one has " + std::to_string(JsLength(name)) + " characters).",
                       kPolicyNameId};
}

std::vector<DeployWarning> EffectWarnings(std::string_view name, const PolicyDocument& document) {
  std::vector<DeployWarning> warnings;
  const auto& statements = document.Statements();
  for (size_t i = 0; i < statements.size(); ++i) {
    const Json& effect = statements[i].Effect();
    // A number or a list does not equal a text, so such effects are reported too.
    if (effect == "Allow" || effect == "Deny") continue;
    warnings.push_back(DeployWarning{"Inline policy " + Quoted(name) + ", statement " + std::to_string(i + 1) +
                                         ": IAM refuses the Effect " + EffectExcerpt(effect) +
                                         "; a statement's Effect is \"Allow\" or \"Deny\".",
                                     kStatementEffectId});
  }
  return warnings;
}

size_t PolicyCharacters(const Json& rendered) { return CharactersWithoutWhitespace(WriteJson(rendered, 0)); }

std::vector<DeployWarning> InlinePolicyWarnings(const PolicyDocumentSet& policies, bool minimize) {
  std::vector<std::string> names;
  for (const auto& [name, document] : policies) names.push_back(name);
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return NameLess(a, b); });

  std::vector<DeployWarning> warnings;
  size_t characters = 0;
  for (const std::string& name : names) {
    const PolicyDocument& document = policies.at(name);
    if (auto w = PolicyNameWarning(name)) warnings.push_back(std::move(*w));
    for (DeployWarning& w : EffectWarnings(name, document)) warnings.push_back(std::move(w));
    // Pass the flag the template is rendered with: merged statements can take far fewer
    // characters.
    characters += PolicyCharacters(document.Render(minimize));
  }
  // Exactly 10240 characters pass; 10241 give the warning.
  if (characters > kMaxRoleInlinePolicyCharacters) {
    warnings.push_back(DeployWarning{"The role's inline policies take " + std::to_string(characters) +
                                         " characters without whitespace; IAM refuses more than " +
                                         std::to_string(kMaxRoleInlinePolicyCharacters) +
                                         " for one role's inline policies together.",
                                     kInlinePoliciesSizeId});
  }
  return warnings;
}

}  // namespace synth::iam
