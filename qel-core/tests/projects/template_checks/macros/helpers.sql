{% macro used() %}
  {{ var('first_definition_var') }}
{% endmacro %}
{% macro unused() %}
  {{ var('never_checked') }}
{% endmacro %}

{% macro used() %}
  {{ var('macro_var') }} {{ inner() }}
{% endmacro %}
{% macro inner() %}{{ var('inner_var', 'd') }}
{{ var('inner_missing') }}{% endmacro %}
