// Policy files: the bytes of one file of the policy directory, through what loading and
// rendering an inline policy does: the loader's decoding of one file (cdkutils::DecodePolicy:
// reading the JSON, the object check, building the document), rendering it as written and
// minimised, and the identity-policy checks of synthesis.
//
// cdkutils::FatalError (not a JSON object) and synth::Error (the library refusing the file) are
// expected outcomes. A crash, a sanitizer report, another exception escaping, or a broken
// invariant below (abort) is a finding.
//
// Invariants, for every document the library builds:
//   - the rendered form is {"Statement": [...], "Version": "2012-10-17"} with at least one
//     statement and no more than were built; every statement has an "Effect", exactly one of
//     "Action" and "NotAction", and no member whose value is null (absent values are left out);
//   - a document that passes the identity-policy checks (and so reaches the template) reads
//     back from its rendered form to the same rendered form: the template says what was meant.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cdkutils/cdkutils.h"
#include "synth/error.h"
#include "synth/iam/policy.h"
#include "synth/json.h"
#include "synth/json_writer.h"

namespace {

void Require(bool ok, const char* what, const synth::Json& rendered) {
  if (ok) return;
  std::fprintf(stderr, "policy invariant broken: %s\nrendered: %s\n", what, synth::WriteJson(rendered, 1).c_str());
  std::abort();
}

void CheckRendered(const synth::Json& rendered, size_t built) {
  Require(rendered.is_object() && rendered.size() == 2, "two members", rendered);
  Require(rendered.begin().key() == "Statement", "\"Statement\" first", rendered);
  Require(rendered.contains("Version") && rendered["Version"] == "2012-10-17", "\"Version\" 2012-10-17", rendered);
  const synth::Json& statements = rendered["Statement"];
  Require(statements.is_array() && !statements.empty() && statements.size() <= built, "statement count", rendered);
  for (const synth::Json& s : statements) {
    Require(s.is_object() && s.contains("Effect"), "every statement has an Effect", rendered);
    Require(s.contains("Action") != s.contains("NotAction"), "exactly one of Action and NotAction", rendered);
    for (const auto& [key, value] : s.items()) Require(!value.is_null(), "no null member", rendered);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  synth::iam::PolicyDocument doc;
  try {
    doc = cdkutils::DecodePolicy(text, "policy.json");
  } catch (const cdkutils::FatalError&) {
    return 0;  // the loader's fatal stop: not a JSON object
  } catch (const synth::Error&) {
    return 0;  // refused while the policies are loaded: status 2
  }
  const bool reaches_template = doc.IdentityPolicyProblems().empty();
  for (const bool minimize : {false, true}) {
    const synth::Json rendered = doc.Render(minimize);
    CheckRendered(rendered, doc.Statements().size());
    (void)synth::WriteJson(rendered, 1);
    if (reaches_template) {
      synth::Json again;
      try {
        again = synth::iam::PolicyDocument::FromJson(rendered).Render(minimize);
      } catch (const synth::Error& e) {
        std::fprintf(stderr, "the rendered policy is refused when read back: %s\n", e.what());
        Require(false, "rendered form reads back", rendered);
      }
      Require(again == rendered, "rendered form reads back to itself", rendered);
    }
  }
  return 0;
}
