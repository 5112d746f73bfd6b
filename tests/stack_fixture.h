// A stack to declare constructs in, inside a test: an application root over a temporary output
// directory and one stack in account 123456789012, region eu-west-1. What a service construct
// renders is read back from the resources it made.
//
//   testing_support::StackFixture f;
//   auto* group = new synth::logs::LogGroup(f.stack, "Logs", {"/aws/lambda/x", synth::logs::kTwoWeeks});
//   f.Body(*group);  // {"LogGroupName":"/aws/lambda/x","RetentionInDays":14}
#pragma once

#include <string>
#include <vector>

#include "synth/app.h"
#include "synth/cfn.h"
#include "synth/json_writer.h"
#include "synth/stack.h"
#include "tests/support.h"

namespace testing_support {

struct StackFixture {
  TempDir outdir;
  synth::App app{synth::AppOptions{.outdir = outdir.path()}};
  synth::Stack& stack = *new synth::Stack(app, "S", {.env = synth::Environment{"123456789012", "eu-west-1"}});

  /// The resource a construct made as its "Resource" child.
  static synth::CfnResource& ResourceOf(const synth::Construct& construct) {
    auto* resource = dynamic_cast<synth::CfnResource*>(construct.FindChild("Resource"));
    if (resource == nullptr) throw std::runtime_error(construct.Path() + " has no resource");
    return *resource;
  }
  /// The properties of that resource as the template holds them (absent values left out), as
  /// compact JSON.
  static std::string Body(const synth::Construct& construct) {
    return synth::WriteJson(ResourceOf(construct).Render()["Properties"], 0);
  }
  /// The whole template entry of that resource (type, properties, policies), as compact JSON.
  static std::string Entry(const synth::Construct& construct) { return synth::WriteJson(ResourceOf(construct).Render(), 0); }
  /// "message [id]" of each warning on `construct`.
  static std::vector<std::string> Warnings(const synth::Construct& construct) {
    std::vector<std::string> out;
    for (const synth::MetadataEntry& m : construct.Metadata()) {
      if (m.type == "aws:cdk:warning") out.push_back(m.data.get<std::string>());
    }
    return out;
  }
};

}  // namespace testing_support
