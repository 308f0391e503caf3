#pragma once
// The date values as template objects and the date functions and filters
// of a render, on the template engine's host interface. The logic lives in
// date_values.h and functions.h; this is the glue.
//
//   jinja::Environment env;
//   register_functions(env, cal, run_date);  // period(), date(), as_date, ...
//   env.add_global("today", to_template(Date{run_date, cal}));
//   env.render_str("{{ period('last_month') }} {{ today.add(days=1) }}");

#include "jinja/jinja.h"
#include "qel-core/dates/conversions.h"
#include "qel-core/dates/date_values.h"

namespace qel_core::dates {

/// The template value of an attribute or function result: integers and
/// texts as themselves, dates as objects that carry their calendar.
jinja::Value to_template(const Value& v);

/// What a template passed, as the conversions read it. Undefined and error
/// values fail as the engine's own errors.
jinja::Expected<Arg> to_arg(const jinja::Value& v);

/// Adds, in this order, `period`, `date`, `datetime`, the filters `as_date`
/// and `as_datetime`, then `date_range`, `month_of`, `quarter_of`,
/// `year_of` and `week_of`. Each keeps `cal` and `run_date` for the life of
/// the environment.
void register_functions(jinja::Environment& env, const Calendar& cal, Day run_date);

}  // namespace qel_core::dates
