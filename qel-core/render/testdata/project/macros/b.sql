{% macro default__trunc(c) %}trunc({{ c }}){% endmacro %}
{% macro fails() %}
  {{ var('missing') }}
{% endmacro %}
{# {% macro commented() %} #}
