// The rule language: the input is one rule, compiled in the pair and in the
// single-review environment; what compiles runs over a fixed pair of
// reviews. A run must yield a value of the rule's static type.
#include <google/protobuf/text_format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "engine/environments.h"
#include "engine/rule_context.h"
#include "fuzz_support.h"
#include "rules/program.h"

namespace {

using rv::engine::EnvironmentMode;

// A triaged review and an untriaged one of the same warning, moved by a few
// lines, with the fields the functions of both environments read.
constexpr const char* kSource = R"pb(
  invariant: "77453f3f41ef8fde10e4821b564052a3676ecd12"
  id: 1001
  review_data {
    status: "Confirmed"
    severity: "Major"
    action: "Fix required"
    create_ts { seconds: 1727860445 }
    created_by: "akoval"
    created_by_id: "7"
  }
  comments {
    text: "malloc can fail"
    createdBy: "akoval"
    review_id: 1001
    create_ts { seconds: 1727860445 }
  }
  locations {
    warnClass: "NULL_DEREF.RETURN"
    file: "src/net/socket.c"
    line: 58
    mtid: "ret"
    details: "Pointer returned by 'malloc' is dereferenced"
    function: "eval_open"
    tool: "interproc"
    lang: "CXX"
    content_hash: "\001\002"
    trace_hash: "\003"
  }
  locations {
    warnClass: "NULL_DEREF.RETURN"
    file: "example.com/mod@v1.2.0/pkg/a.go"
    line: 12
    function: "pkg.Open"
    tool: "go"
    lang: "GO"
  }
)pb";

constexpr const char* kTarget = R"pb(
  invariant: "19aeedc77aa6773de2a8f6b45e8751e0d2b50f12"
  id: 2001
  review_data { status: "Undecided" severity: "Unspecified" action: "Undecided" }
  locations {
    warnClass: "NULL_DEREF.RETURN"
    file: "src/net/socket.c"
    line: 61
    mtid: "ret"
    details: "Pointer returned by 'malloc' is dereferenced"
    function: "cf_open"
    tool: "interproc"
    lang: "CXX"
    content_hash: "\001\002"
  }
  locations {
    warnClass: "NULL_DEREF.RETURN"
    file: "example.com/mod@v1.3.0/pkg/a.go"
    line: 12
    function: "pkg.Open"
    tool: "go"
    lang: "GO"
  }
)pb";

proto::Review Review(const char* text) {
  proto::Review r;
  rv::fuzz::Check(google::protobuf::TextFormat::ParseFromString(text, &r), "fixed review");
  return r;
}

void CompileAndRun(std::string_view text, EnvironmentMode mode) {
  static const proto::Review source = Review(kSource);
  static const proto::Review target = Review(kTarget);
  // A fresh context per input, so that nothing (recorded errors, cached
  // expressions) carries over from one input to the next.
  rv::engine::RuleContext context(rv::NewLogger({}, {}));
  const rv::rules::Environment env = rv::engine::NewEnvironment(mode, &context);
  rv::Result<rv::rules::Program> program = rv::rules::Compile(text, env);
  if (!program) {
    rv::fuzz::CheckQuotesExcerpts(program.error());
    return;
  }
  proto::Review first = source;
  proto::Review second = target;
  context.SetPair(&first, mode == EnvironmentMode::kPair ? &second : nullptr);
  const rv::rules::Value value = program->Run();
  const rv::rules::Type type = program->ResultType();
  rv::fuzz::Check(value.kind == type.kind, "the value's kind is not the rule's type");
  if (type.kind == rv::rules::Kind::kOpaque) {
    rv::fuzz::Check(value.opaque_type == type.opaque, "the value's opaque type is not the rule's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CompileAndRun(text, EnvironmentMode::kPair);
  CompileAndRun(text, EnvironmentMode::kSingle);
  return 0;
}
