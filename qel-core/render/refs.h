#pragma once
// `ref(name)` puts another relation into the SQL being rendered: a lookup
// (inlined as a VALUES subquery or loaded by the source into a temporary
// table, once per binding) or the single statement of another .sql file,
// rendered and wrapped in parentheses. `dispatch(name, package)` picks the
// macro that implements an operation for the binding's source type.
//
//   {{ ref('regions') }}      -> (select * from (values ...) as t(code, label))
//   {{ dispatch('trunc')() }} -> the output of postgres__trunc or default__trunc

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jinja/jinja.h"
#include "qel-core/render/functions.h"

namespace qel_core::render {

/// The macro that `dispatch()` chose; calling it renders the macro.
class Dispatched : public jinja::Object {
 public:
  Dispatched(std::string template_name, std::string name)
      : template_(std::move(template_name)), name_(std::move(name)) {}
  Shape shape() const override { return Shape::Map; }
  std::optional<jinja::Value> get_attr(std::string_view) const override { return std::nullopt; }
  std::optional<jinja::Value> get_item(const jinja::Value&) const override { return std::nullopt; }
  jinja::Expected<jinja::Value> call(jinja::State& state, const jinja::Args& args) const override;
  std::optional<jinja::ValueList> iterate() const override { return std::nullopt; }
  bool is_true() const override { return true; }

  const std::string& template_name() const { return template_; }
  const std::string& name() const { return name_; }

 private:
  std::string template_;
  std::string name_;
};

/// Registers `ref` over the macro import header that each referenced file
/// gets too, the lookup state, and the map from file stem to project-relative
/// path of every .sql file (shared read-only by every binding of a run).
void add_ref(jinja::Environment& env, std::filesystem::path root, std::string header, std::shared_ptr<Lookups> lookups,
             std::shared_ptr<const std::map<std::string, std::filesystem::path>> sql);

struct DispatchSetup {
  std::string project_name;
  std::string source_type;
  std::map<std::string, std::vector<std::string>> dispatch;  // namespace -> search order
  std::map<std::string, std::string> package_templates;      // package name -> its macro template
  bool project_macros = false;                               // "__qel_macros__" exists
};

void add_dispatch(jinja::Environment& env, DispatchSetup setup);

}  // namespace qel_core::render
