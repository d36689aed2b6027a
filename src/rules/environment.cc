/*
 * Holds the opaque type names, constants and functions that rules are compiled against. Adding a
 * second entry under the same name replaces the first. Lookups return a pointer into the map, or
 * null when the name is absent.
 */
#include "rules/environment.h"

namespace rv::rules {

Type Environment::AddOpaqueType(std::string name) {
  opaque_names_.push_back(std::move(name));
  // A type's index is its position in opaque_names_: the first declared type is 0, the next is 1.
  return Type{Kind::kOpaque, static_cast<uint16_t>(opaque_names_.size() - 1)};
}

void Environment::AddConstant(std::string name, Value value) {
  constants_.insert_or_assign(std::move(name), std::move(value));
}

void Environment::AddFunction(FunctionDecl decl) {
  // The key is a copy, so the stored declaration keeps its own name.
  std::string name = decl.name;
  functions_.insert_or_assign(std::move(name), std::move(decl));
}

const Value* Environment::FindConstant(std::string_view name) const {
  auto it = constants_.find(name);
  return it == constants_.end() ? nullptr : &it->second;
}

const FunctionDecl* Environment::FindFunction(std::string_view name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : &it->second;
}

std::string Environment::TypeName(Type type) const {
  switch (type.kind) {
    case Kind::kNone: return "no value";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kText: return "text";
    case Kind::kTime: return "time";
    case Kind::kAny: return "any";
    case Kind::kOpaque:
      // An index that was never declared here prints as "opaque".
      return type.opaque < opaque_names_.size() ? opaque_names_[type.opaque] : "opaque";
  }
  return "?";
}

std::vector<std::string> Environment::FunctionNames() const {
  std::vector<std::string> names;
  names.reserve(functions_.size());
  for (const auto& [name, decl] : functions_) names.push_back(name);
  return names;
}

}  // namespace rv::rules
