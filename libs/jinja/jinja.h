#pragma once
// The template engine's public header: environments and templates, values
// and host objects, typed host functions, errors.

#include "jinja/args.h"
#include "jinja/environment.h"
#include "jinja/error.h"
#include "jinja/render.h"
#include "jinja/value.h"
