{# Money amounts as reports show them: two decimals, no null. #}
{% macro money(expression) -%}
round(coalesce({{ expression }}, 0), 2)
{%- endmacro %}
