/*
 * Turns policy JSON into statements, checks them, and writes them back in the form a template
 * holds. PolicyDocument::FromJson passes each statement to PolicyStatement::FromJson, which fills
 * the statement's lists without repeats. PolicyDocument::Render keeps one result per mode and
 * leaves the work to RenderAnew, which copies the statements, merges them when minimising, renders
 * each and drops equal ones. Between these steps a null Json means "nothing to write". Repeats and
 * set comparisons both rest on the texts that KeyOf makes.
 */
#include "synth/iam/policy.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/json_writer.h"
#include "synth/name_order.h"

namespace synth::iam {
namespace {

// JavaScript holds every number as a double: 1.0 is 1 and large integers lose digits.
Json NumbersAsDoubles(const Json& value) { return DeepCopy(value, {.numbers_as_doubles = true}); }

// `object` with its keys, and those of every object inside it, in name order.
Json KeysInNameOrder(const Json& value) { return DeepCopy(value, {.keys_in_name_order = true}); }

bool Falsy(const Json& value) { return !Truthy(&value); }

// A member that must be a text or a list of texts; an absent one gives nothing. Present with any
// other value, null included, it is refused.
std::vector<std::string> TextList(const Json& object, const char* key) {
  // An empty list gives the same result as an absent member, so "NotAction": [] beside an Action
  // raises no conflict later.
  const auto it = object.find(key);
  if (it == object.end()) return {};
  const Json& value = *it;
  if (value.is_string()) return {value.get<std::string>()};
  if (!value.is_array()) throw Error("Fields must be either a string or an array of strings");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    // One item of another type refuses the whole list; nothing is skipped silently.
    if (!item.is_string()) throw Error("Fields must be either a string or an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// What identifies a value when repeats are dropped and lists compared as sets: a text itself, a
// value (a reference, a principal list) its JSON text.
const std::string& KeyOf(const std::string& text) { return text; }
std::string KeyOf(const Json& value) { return WriteJson(value, 0); }
// The key covers a kind together with its whole list, so in a set comparison ["a","b"] and
// ["b","a"] under one kind differ. The zero byte marks where the kind ends and the JSON text
// begins.
std::string KeyOf(const std::pair<std::string, std::vector<Json>>& principals) {
  return principals.first + '\0' + WriteJson(Json(principals.second), 0);
}

template <typename T>
std::unordered_set<std::string> KeysOf(const std::vector<T>& values) {
  // Repeats collapse here, so the result's size is the number of distinct values, which SameSet
  // relies on.
  std::unordered_set<std::string> keys;
  keys.reserve(values.size());
  for (const T& v : values) keys.insert(KeyOf(v));
  return keys;
}

// Appends the values that `to` does not hold yet, the first occurrence of each. Linear: a
// statement may list a hundred thousand resources.
template <typename T>
void AddUnique(std::vector<T>& to, const std::vector<T>& values) {
  // Starting from what `to` already holds lets one set catch both kinds of repeat: adding [b, a,
  // b] to [a] gives [a, b].
  std::unordered_set<std::string> seen = KeysOf(to);
  for (const T& v : values) {
    if (seen.insert(KeyOf(v)).second) to.push_back(v);
  }
}

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "*" alone, or a service namespace (letters, digits, "-"), a colon and an action name
// (letters, digits, "*"). Checked by hand: std::regex recurses once per character and
// overflows the stack on an action of some ten thousand characters.
bool IsValidAction(std::string_view action) {
  // Has no colon, so it must be accepted before the split below.
  if (action == "*") return true;
  const size_t colon = action.find(':');
  // Refuses ":GetObject" and "s3:". The explicit test is needed because all_of is true for an
  // empty part.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == action.size()) return false;
  // The split is at the first colon, so a second one lands in the name and fails there:
  // "s3:Get:Object" is refused, "s3:Get*" passes. A wildcard in the service, as in "s3*:Get", is
  // refused too.
  const std::string_view service = action.substr(0, colon), name = action.substr(colon + 1);
  return std::all_of(service.begin(), service.end(), [](char c) { return IsAsciiAlnum(c) || c == '-'; }) &&
         std::all_of(name.begin(), name.end(), [](char c) { return IsAsciiAlnum(c) || c == '*'; });
}

void CheckActions(const std::vector<std::string>& actions) {
  for (const std::string& action : actions) {
    if (!IsValidAction(action)) {
      throw Error("Action '" + Escaped(action) +
                  "' is invalid. An action string consists of a service namespace, a colon, and the name of an "
                  "action. Action names can include wildcards.");
    }
  }
}

// A list as a policy writes it: nothing when empty, the bare value when single.
Json Normalized(std::vector<Json> values) {
  // Render's `put` leaves out a null value, so an empty list writes no member at all.
  if (values.empty()) return nullptr;
  if (values.size() == 1) return std::move(values[0]);
  return Json(std::move(values));
}

std::vector<Json> AsJson(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

// `values` sorted by the UTF-16 code units of `key(value)`, each key made once.
template <typename T, typename Key>
std::vector<T> SortedBy(const std::vector<T>& values, Key key) {
  // Holds pointers into `values` so that sorting moves no elements; each is copied once, at the
  // end.
  std::vector<std::pair<std::string, const T*>> keyed;
  keyed.reserve(values.size());
  for (const T& v : values) keyed.emplace_back(key(v), &v);
  // UTF-16 order is not byte order: U+10000 starts with the unit D800 and sorts before U+FF61,
  // though its UTF-8 bytes (F0...) sort after (EF...). Equal keys keep their given order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return Utf16Less(a.first, b.first); });
  std::vector<T> out;
  out.reserve(values.size());
  for (const auto& [k, v] : keyed) out.push_back(*v);
  return out;
}

// The closing quote takes part in the comparison, so this differs from sorting the bare texts:
// "a!" comes before "a", because ! (0x21) is less than the quote (0x22).
std::vector<Json> SortedByJsonText(const std::vector<Json>& values) {
  return SortedBy(values, [](const Json& v) { return WriteJson(v, 0); });
}

std::vector<std::string> SortedUtf16(const std::vector<std::string>& texts) {
  return SortedBy(texts, [](const std::string& t) { return t; });
}

// Texts in the order of their code units, then references in the order of their JSON texts.
std::vector<Json> SortedResources(const std::vector<Json>& values) {
  // The prefix decides before the content does: a text "z" becomes \x01z and sorts before
  // {"Ref":"a"}, which becomes \x02 and its JSON.
  return SortedBy(values, [](const Json& v) { return v.is_string() ? "\x01" + v.get<std::string>() : "\x02" + WriteJson(v, 0); });
}

template <typename T>
bool SameSet(const std::vector<T>& a, const std::vector<T>& b) {
  // Order and repeats do not matter: [a, b, a] equals [b, a]. With equal sizes, finding each key
  // of one set in the other proves them equal, so one direction is enough.
  const std::unordered_set<std::string> in_a = KeysOf(a), in_b = KeysOf(b);
  if (in_a.size() != in_b.size()) return false;
  for (const std::string& key : in_a) {
    if (in_b.count(key) == 0) return false;
  }
  return true;
}

}  // namespace

void PolicyStatement::AddActions(const std::vector<std::string>& actions) {
  // Checks the whole list before adding anything, so a refused action leaves the statement as it
  // was.
  CheckActions(actions);
  AddUnique(actions_, actions);
}

void PolicyStatement::AddResources(const std::vector<Json>& resources) { AddUnique(resources_, resources); }

void PolicyStatement::AddCondition(const std::string& op, const Json& block) {
  // Tested before condition_[op] creates an entry, so a refused block leaves the condition
  // unchanged.
  if (!block.is_object()) throw Error("A Condition should be represented as a map of operator to value");
  Json& existing = condition_[op];
  if (existing.is_null()) existing = Json::object();
  // A second block for the same operator is merged into the first; a key present in both takes the
  // new value.
  for (const auto& [key, value] : block.items()) existing[key] = value;
  // MergeFrom compares conditions by their JSON text, so the keys must be in one order however
  // they were added. This copies the whole condition on each call.
  condition_ = KeysInNameOrder(condition_);
}

// Adds to the kinds already in `to`: {"AWS": "a"} followed by {"AWS": ["a", "b"]} leaves one kind
// with a and b. `value` must be an object from kind to a value or a list.
void PolicyStatement::AddPrincipals(Principals& to, const Json& value) {
  for (const auto& item : value.items()) {
    // Named, not bound: clang 14 (the fuzz build) cannot capture structured bindings.
    const std::string& kind = item.key();
    const Json& values = item.value();
    auto it = std::find_if(to.begin(), to.end(), [&](const auto& p) { return p.first == kind; });
    // insert may move the vector's elements, so `it` is taken from its result. A kind whose list
    // is empty is recorded all the same, and Render leaves it out.
    if (it == to.end()) it = to.insert(to.end(), {kind, {}});
    const auto add = [&](const Json& v) {
      if (std::find(it->second.begin(), it->second.end(), v) == it->second.end()) it->second.push_back(v);
    };
    if (values.is_array()) {
      for (const Json& v : values) add(v);
    } else {
      add(values);
    }
  }
  std::stable_sort(to.begin(), to.end(), [](const auto& a, const auto& b) { return NameLess(a.first, b.first); });
}

void PolicyStatement::AddPrincipal(const std::string& kind, const Json& value) {
  AddPrincipals(principals_, Json{{kind, value}});
}

PolicyStatement PolicyStatement::FromJson(const Json& input) {
  // Input that is not an object is read as one without members, so it ends at the missing action
  // error below. Static because `object` may refer to it.
  static const Json kNone = Json::object();
  const Json& object = input.is_object() ? input : kNone;

  // Read every member first: the type checks come before any content check.
  const std::vector<std::string> actions = TextList(object, "Action");
  const std::vector<std::string> resources = TextList(object, "Resource");
  const std::vector<std::string> not_actions = TextList(object, "NotAction");
  const std::vector<std::string> not_resources = TextList(object, "NotResource");

  // Absent, "", false and 0 mean no principal; null is a value like any other, and refused.
  const auto principal = [&](const char* key) -> Json {
    const auto it = object.find(key);
    if (it == object.end() || (!it->is_null() && Falsy(*it))) return nullptr;
    const Json& value = *it;
    // Stored under an empty kind, which Render recognises: "*" becomes {"": ["*"]} here and is
    // written as "*" again.
    if (value.is_string()) return Json{{"", Json::array({value})}};  // a literal principal such as "*"
    if (!value.is_object()) {
      throw Error("JSON IAM principal should be an object, got " + OneLine(WriteJson(value, 0), kExcerptChars));
    }
    return NumbersAsDoubles(value);
  };
  const Json principals = principal("Principal");
  const Json not_principals = principal("NotPrincipal");

  PolicyStatement s;
  // An empty text is kept as a Sid, unlike null; MergeFrom then leaves the statement unmerged.
  if (object.contains("Sid") && !object["Sid"].is_null()) s.sid_ = NumbersAsDoubles(object["Sid"]);
  // A falsy Effect leaves the member's default in place.
  if (object.contains("Effect") && !Falsy(object["Effect"])) s.effect_ = NumbersAsDoubles(object["Effect"]);

  s.AddActions(actions);
  if (!not_actions.empty()) {
    // Relies on the actions having been added just before; the principal and resource checks below
    // depend on the same order.
    if (!s.actions_.empty()) throw Error("Cannot add 'NotActions' to policy statement if 'Actions' have been added");
    CheckActions(not_actions);
    AddUnique(s.not_actions_, not_actions);
  }
  if (!principals.is_null()) AddPrincipals(s.principals_, principals);
  if (!not_principals.is_null()) {
    if (!s.principals_.empty()) {
      throw Error("Cannot add 'NotPrincipals' to policy statement if 'Principals' have been added");
    }
    AddPrincipals(s.not_principals_, not_principals);
  }
  s.AddResources(AsJson(resources));
  if (!not_resources.empty()) {
    if (!s.resources_.empty()) {
      throw Error("Cannot add 'NotResources' to policy statement if 'Resources' have been added");
    }
    AddUnique(s.not_resources_, AsJson(not_resources));
  }
  if (object.contains("Condition") && !Falsy(object["Condition"])) {
    const Json& condition = object["Condition"];
    if (!condition.is_object()) throw Error("A Condition should be represented as a map of operator to value");
    // Checks each block up front, since the copy below would take a block of any type.
    for (const auto& [op, block] : condition.items()) {
      if (!block.is_object()) throw Error("A Condition should be represented as a map of operator to value");
    }
    // One copy, linear in its size: a condition may hold a hundred thousand keys.
    s.condition_ = DeepCopy(condition, {.numbers_as_doubles = true, .keys_in_name_order = true});
  }
  // Comes last, so an input with several mistakes reports its type or conflict error first.
  if (!s.HasActions()) {
    throw Error("Incorrect Policy Statement: A PolicyStatement must specify at least one 'action' or 'notAction'.");
  }
  return s;
}

// `sorted` orders actions, resources and principals, so that statements declared in a different
// order give the same text. Stored lists are not changed.
Json PolicyStatement::Render(bool sorted) const {
  const auto list = [&](const std::vector<Json>& values, bool sort) {
    return Normalized(sort ? SortedByJsonText(values) : values);
  };
  const auto principal_object = [&](const Principals& principals) -> Json {
    if (principals.empty()) return nullptr;
    Principals ordered = principals;
    if (sorted) {
      std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return Utf16Less(a.first, b.first); });
    }
    // A literal principal alone is written as itself.
    if (ordered.size() == 1 && ordered[0].first.empty()) return Normalized(ordered[0].second);
    Json out = Json::object();
    for (const auto& [kind, values] : ordered) {
      Json v = Normalized(sorted ? SortedByJsonText(values) : values);
      // A kind without values is dropped; if no kind remains, the null below leaves out the whole
      // member.
      if (!v.is_null()) out[kind] = v;
    }
    return out.empty() ? Json(nullptr) : out;
  };

  Json out = Json::object();
  const auto put = [&](const char* key, Json value) {
    if (!value.is_null()) out[key] = std::move(value);
  };
  put("Action", list(AsJson(actions_), sorted));
  // NotAction and NotResource keep their declared order even when `sorted` is set.
  put("NotAction", list(AsJson(not_actions_), false));
  put("Condition", condition_.empty() ? Json(nullptr) : DeepCopy(condition_));
  put("Effect", effect_);
  put("Principal", principal_object(principals_));
  put("NotPrincipal", principal_object(not_principals_));
  put("Resource", list(resources_, sorted));
  put("NotResource", list(not_resources_, false));
  put("Sid", sid_);
  return out;
}

// Folds `other` into this statement and returns true, or returns false with both unchanged. The
// caller must then drop `other`, whose content is now held here.
bool PolicyStatement::MergeFrom(const PolicyStatement& other) {
  if (effect_ != other.effect_ || !sid_.is_null() || !other.sid_.is_null()) return false;
  if (WriteJson(condition_, 0) != WriteJson(other.condition_, 0)) return false;
  // The Not lists must match because joining them would change the meaning: NotAction [a] and
  // NotAction [b] together cover more than NotAction [a, b] does.
  if (!SameSet(not_actions_, other.not_actions_) || !SameSet(not_resources_, other.not_resources_) ||
      !SameSet(not_principals_, other.not_principals_)) {
    return false;
  }
  // A statement applies its actions to its resources in every combination, so just one of the
  // three lists may differ. Get on A and Put on B differ in two; merged, they would also grant Get
  // on B. Get on A and Put on A differ in one and merge.
  const int equal = static_cast<int>(SameSet(actions_, other.actions_)) +
                    static_cast<int>(SameSet(resources_, other.resources_)) +
                    static_cast<int>(SameSet(principals_, other.principals_));
  if (equal < 2) return false;
  AddUnique(actions_, other.actions_);
  AddUnique(resources_, other.resources_);
  // Sorting makes the merged lists independent of which statement came first.
  actions_ = SortedUtf16(actions_);
  resources_ = SortedResources(resources_);
  for (const auto& [kind, values] : other.principals_) {
    Json v = Json::array();
    for (const Json& x : values) v.push_back(x);
    AddPrincipals(principals_, Json{{kind, v}});
  }
  return true;
}

// Reads nothing but "Statement"; a single statement outside an array is refused. An error in one
// statement refuses the whole document.
PolicyDocument PolicyDocument::FromJson(const Json& object) {
  if (!object.is_object() || !object.contains("Statement")) {
    throw Error("Unable to build a policy document: it has no \"Statement\"");
  }
  const Json& statements = object["Statement"];
  if (!statements.is_array()) throw Error("Statement must be an array");
  PolicyDocument doc;
  for (const Json& statement : statements) doc.AddStatement(PolicyStatement::FromJson(statement));
  if (doc.Empty()) {
    // CloudFormation refuses an inline policy without statements when the stack deploys.
    throw Error("Unable to build a policy document: \"Statement\" is empty, and IAM does not accept a policy without statements");
  }
  return doc;
}

// Builds each mode's result at the first call and returns a reference into this document, so the
// reference must not outlive it.
const Json& PolicyDocument::Render(bool minimize) const {
  std::optional<Json>& rendered = rendered_[minimize ? 1 : 0];
  if (!rendered) rendered = RenderAnew(minimize);
  return *rendered;
}

Json PolicyDocument::RenderAnew(bool minimize) const {
  // Merging changes this copy alone; the declared statements stay available to the other mode and
  // to IdentityPolicyProblems.
  std::vector<PolicyStatement> statements = statements_;
  if (minimize) {
    // One merge can make another possible, so passes repeat until one merges nothing. With Get and
    // Put on A, Get on B, Put on B, the first pass joins the last two, and the second joins the
    // result with the first. Each merge removes a statement, so the loop ends.
    for (bool merged = true; merged;) {
      merged = false;
      for (size_t i = 0; i < statements.size(); ++i) {
        for (size_t j = i + 1; j < statements.size();) {
          if (statements[i].MergeFrom(statements[j])) {
            // The next statement moves into position j, so j is advanced only when nothing was
            // merged.
            statements.erase(statements.begin() + static_cast<std::ptrdiff_t>(j));
            merged = true;
          } else {
            ++j;
          }
        }
      }
    }
  }
  Json rendered = Json::array();
  std::unordered_set<std::string> seen;
  for (const PolicyStatement& s : statements) {
    Json r = s.Render(minimize);
    // Statements with the same text are written once, in either mode, at the place of the first.
    // Two that differ in their Sid both stay.
    if (seen.insert(WriteJson(r, 0)).second) rendered.push_back(std::move(r));
  }
  // The version is fixed here; one given in the input to FromJson is not read.
  return Json{{"Statement", rendered}, {"Version", "2012-10-17"}};
}

// Returns the problems instead of throwing, so the caller sees them together. A statement can add
// several, and the same message appears again for each statement it applies to.
std::vector<std::string> PolicyDocument::IdentityPolicyProblems() const {
  std::vector<std::string> problems;
  for (const PolicyStatement& s : statements_) {
    if (!s.HasActions()) problems.push_back("A PolicyStatement must specify at least one 'action' or 'notAction'.");
    if (s.HasPrincipals()) {
      problems.push_back("A PolicyStatement used in an identity-based policy cannot specify any IAM principals.");
    }
    if (!s.HasResources()) {
      problems.push_back("A PolicyStatement used in an identity-based policy must specify at least one resource.");
    }
  }
  return problems;
}

}  // namespace synth::iam
