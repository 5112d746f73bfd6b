/*
 * Builds CloudWatch Logs filter patterns as text, and constructs that render log groups and metric
 * filters. Each construct keeps its props and creates one child resource, to which it gives a
 * callback that builds the JSON body from those props. The callbacks read through `this`, so a
 * construct must outlive every call to them.
 */
#include "synth/logs/logs.h"

#include "synth/error.h"

namespace synth::logs {
namespace {

// A term of a filter pattern in double quotes, as CloudWatch Logs reads it: a quote or a
// backslash in it escaped by a backslash. Not a message excerpt: the term goes into the template.
std::string PatternTerm(const std::string& term) {
  // For example, the term say "hi" becomes "say \"hi\"", outer quotes included.
  std::string out = "\"";
  for (char c : term) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace

FilterPattern FilterPattern::AnyTermGroup(const std::vector<std::vector<std::string>>& groups) {
  if (groups.empty()) throw Error("Empty term groups are not allowed");
  std::vector<std::string> texts;
  for (const auto& group : groups) {
    if (group.empty()) throw Error("Empty term groups are not allowed");
    std::string text;
    for (const std::string& term : group) {
      if (!text.empty()) text.push_back(' ');
      text += PatternTerm(term);
    }
    texts.push_back(text);
  }
  // A lone group needs no question mark: {"ERROR", "mail"} gives "ERROR" "mail", its terms side by
  // side.
  if (texts.size() == 1) return FilterPattern{texts[0]};
  std::string pattern;
  for (const std::string& text : texts) {
    if (!pattern.empty()) pattern.push_back(' ');
    // The mark stands before a group's first term only, so {"a b", "c"} and {"d"} give ?"a b" "c"
    // ?"d".
    pattern += "?" + text;
  }
  return FilterPattern{pattern};
}

LogGroup::LogGroup(Construct& scope, std::string_view id, LogGroupProps props)
    : Construct(scope, id), props_(std::move(props)) {
  resource_ = new CfnResource(*this, "Resource", "AWS::Logs::LogGroup");
  resource_->SetRemovalPolicy("Retain", "Retain");
  TagManager& tags = resource_->EnableTags();
  // The tag manager is captured by reference, so tags are read when the callback runs, not when
  // the group is constructed.
  resource_->SetProperties([this, &tags] {
    Json p = Json::object();
    if (!props_.log_group_name.empty()) p["LogGroupName"] = props_.log_group_name;
    // The enumerators are the day counts themselves: kTwoWeeks is written as 14.
    p["RetentionInDays"] = static_cast<int>(props_.retention);
    p["Tags"] = tags.RenderList();
    return p;
  });
}

MetricFilter::MetricFilter(Construct& scope, std::string_view id, MetricFilterProps props)
    : Construct(scope, id), props_(std::move(props)) {
  auto* resource = new CfnResource(*this, "Resource", "AWS::Logs::MetricFilter");
  resource->SetProperties([this] {
    Json transformation = Json::object();
    transformation["DefaultValue"] = props_.default_value;
    transformation["MetricName"] = props_.metric_name;
    transformation["MetricNamespace"] = props_.metric_namespace;
    transformation["MetricValue"] = props_.metric_value;
    Json p = Json::object();
    if (!props_.filter_name.empty()) p["FilterName"] = props_.filter_name;
    p["FilterPattern"] = props_.filter_pattern.text;
    // The group pointer is dereferenced here, inside the callback, so it must be non-null and
    // still valid when the body is built.
    p["LogGroupName"] = props_.log_group->Name();
    // The explicit array keeps the single transformation wrapped in a list.
    p["MetricTransformations"] = Json::array({transformation});
    return p;
  });
}

}  // namespace synth::logs
