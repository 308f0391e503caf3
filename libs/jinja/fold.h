#pragma once
// Compile-time evaluation of constant expressions: `2 * 100`, `'a'|upper`,
// `[3, 1]|sort|last` become constants once, when a template is compiled,
// instead of on every render. Only operators and the engine's own side-effect
// free filters are folded; anything that fails is left for the render to
// report at its line.

#include "jinja/ast.h"

namespace jinja {
class Environment;
}

namespace jinja::fold {

void fold_constants(ast::Body& body, const Environment& env);

}  // namespace jinja::fold
